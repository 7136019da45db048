#pragma once
// Records what the front end logs so tests can assert on lines. One capture per test
// program, attached to every front-end target on first use and never detached: a
// logger's sink list must not change while other threads log, and detached worker
// threads may still log after a test. Header-only, on the front end's logging, which
// every user links already.

#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "logging/logging.hpp"

namespace tazmer::testing {

struct LogLine {
    spdlog::level::level_enum level;
    std::string target;
    std::string message;
    bool operator==(const LogLine&) const = default;
};

inline void PrintTo(const LogLine& line, std::ostream* out) {
    const auto level = spdlog::level::to_string_view(line.level);
    *out << std::string_view(level.data(), level.size()) << ' ' << line.target << " > "
         << line.message;
}

class LogCapture {
  public:
    static LogCapture& instance() {
        static LogCapture capture;
        return capture;
    }

    void clear() {
        std::lock_guard lock(sink_->mutex_for_tests());
        sink_->lines().clear();
    }

    std::vector<LogLine> lines() {
        std::lock_guard lock(sink_->mutex_for_tests());
        return sink_->lines();
    }

    // Lines whose message (not the whole line) contains `text`, in logging order.
    std::vector<LogLine> matching(std::string_view text) {
        std::vector<LogLine> found;
        for (LogLine& line : lines()) {
            if (line.message.find(text) != std::string::npos) found.push_back(std::move(line));
        }
        return found;
    }

    std::size_t count(std::string_view text) { return matching(text).size(); }

    // Waits (bounded) until `count` messages containing `text` have been logged.
    bool wait_for(std::string_view text, std::size_t count = 1,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(sink_->mutex_for_tests());
        return sink_->logged().wait_for(lock, timeout, [&] {
            std::size_t seen = 0;
            for (const LogLine& line : sink_->lines()) {
                if (line.message.find(text) != std::string::npos) ++seen;
            }
            return seen >= count;
        });
    }

  private:
    class Sink final : public spdlog::sinks::base_sink<std::mutex> {
      public:
        std::mutex& mutex_for_tests() { return mutex_; }
        std::vector<LogLine>& lines() { return lines_; }
        std::condition_variable& logged() { return logged_; }

      protected:
        void sink_it_(const spdlog::details::log_msg& msg) override {
            lines_.push_back({msg.level,
                              std::string(msg.logger_name.begin(), msg.logger_name.end()),
                              std::string(msg.payload.begin(), msg.payload.end())});
            logged_.notify_all();
        }
        void flush_() override {}

      private:
        std::vector<LogLine> lines_;
        std::condition_variable logged_;
    };

    LogCapture() : sink_(std::make_shared<Sink>()) {
        for (std::string_view target :
             {logging::kRootTarget, logging::kStratumClientTarget, logging::kMinerTarget,
              logging::kMeterTarget, logging::kGpuMiningTarget}) {
            spdlog::logger& logger = logging::get(target);
            // Keep the terminal quiet; the capture sees every level.
            for (const spdlog::sink_ptr& sink : logger.sinks())
                sink->set_level(spdlog::level::warn);
            logger.sinks().push_back(sink_);
            logger.set_level(spdlog::level::trace);
        }
    }

    std::shared_ptr<Sink> sink_;
};

}  // namespace tazmer::testing
