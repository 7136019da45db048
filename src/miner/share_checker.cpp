#include "miner/share_checker.hpp"

#include <pthread.h>

#include <utility>

#include "miner/share_check.hpp"

namespace tazmer::miner {

ShareChecker::ShareChecker(std::uint64_t capacity, Verdict verdict)
    : capacity_(capacity), verdict_(std::move(verdict)), thread_([this] { run(); }) {}

ShareChecker::~ShareChecker() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    ready_.notify_one();
    thread_.join();
}

void ShareChecker::push(CheckBatch batch) {
    {
        std::lock_guard lock(mutex_);
        const std::uint64_t room = capacity_ - waiting_;
        if (batch.nonces.size() > room) {
            dropped_ += batch.nonces.size() - room;
            batch.nonces.resize(room);
        }
        if (batch.nonces.empty()) return;
        waiting_ += batch.nonces.size();
        queue_.push_back(std::move(batch));
    }
    ready_.notify_one();
}

std::uint64_t ShareChecker::take_dropped() {
    std::lock_guard lock(mutex_);
    return std::exchange(dropped_, 0);
}

void ShareChecker::run() {
    pthread_setname_np(pthread_self(), "share check");
    for (;;) {
        CheckBatch batch;
        {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;
            batch = std::move(queue_.front());
            queue_.pop_front();
            waiting_ -= batch.nonces.size();
        }
        std::vector<std::uint64_t> passed;
        std::vector<std::uint64_t> failed;
        for (const std::uint64_t nonce : batch.nonces) {
            const bool good =
                meets_target(share_digest(batch.job->header, nonce), batch.job->target);
            (good ? passed : failed).push_back(nonce);
        }
        verdict_(batch, std::move(passed), std::move(failed));
    }
}

}  // namespace tazmer::miner
