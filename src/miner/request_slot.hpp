#pragma once
// The mining task's inbox. Only the newest pool request matters, so it holds one: a newer
// request replaces an older one not yet taken, and a stop outlasts everything after it.
// Putting never waits, so the pool client can never be held up by a busy mining task.

#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "miner/miner_request.hpp"

namespace tazmer::miner {

class RequestSlot {
  public:
    // False once the slot is closed: the request is dropped.
    bool put(MinerRequest request) {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        if (std::holds_alternative<request::Stop>(request)) {
            stop_ = true;
        } else {
            if (pending_) ++replaced_;
            pending_ = std::move(request);
        }
        return true;
    }

    // A stop before anything else; otherwise the newest request, once.
    std::optional<MinerRequest> take() {
        std::lock_guard lock(mutex_);
        if (stop_) {
            stop_ = false;
            pending_.reset();
            return MinerRequest{request::Stop{}};
        }
        return std::exchange(pending_, std::nullopt);
    }

    // Refuses every later request and drops what waits.
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        stop_ = false;
        pending_.reset();
    }

    // Requests overtaken by a newer one before the mining task took them.
    std::uint64_t replaced() const {
        std::lock_guard lock(mutex_);
        return replaced_;
    }

  private:
    mutable std::mutex mutex_;
    std::optional<MinerRequest> pending_;
    bool stop_ = false;
    bool closed_ = false;
    std::uint64_t replaced_ = 0;
};

}  // namespace tazmer::miner
