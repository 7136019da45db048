#include "common/search_lifecycle.hpp"

#include <glog/logging.h>

#include <exception>
#include <thread>
#include <tuple>
#include <utility>

namespace tazmer::engine {
namespace {

// The failure as SearchEnd and text; only called inside a catch block.
std::pair<SearchEnd, std::string> current_failure() {
    try {
        throw;
    } catch (const StickyDeviceError& error) {
        return {SearchEnd::kDeviceLost, error.what()};
    } catch (const std::exception& error) {
        return {SearchEnd::kFailed, error.what()};
    } catch (...) {
        return {SearchEnd::kFailed, "unknown error"};
    }
}

}  // namespace

SearchLifecycle::SearchLifecycle(std::string device_label)
    : device_label(std::move(device_label)) {}

SearchLifecycle::~SearchLifecycle() {
    try {
        state_machine.stop();
    } catch (...) {
    }
}

void SearchLifecycle::begin(const std::function<void()>& prepare,
                            std::function<void()> launch_loop) {
    state_machine.start();
    {
        std::lock_guard lock(end_mutex);
        end_reason = SearchEnd::kNone;
        end_message.clear();
    }
    // Leftovers of a stopped search, its marker included, must never be fetched.
    results.clear();
    try {
        prepare();
        std::thread([this, loop = std::move(launch_loop)] { run(loop); }).detach();
    } catch (...) {
        // No search thread will end this search: end it here so that fetch, stop and the
        // next start return.
        auto [reason, message] = current_failure();
        end(reason, std::move(message));
        throw;
    }
}

void SearchLifecycle::run(const std::function<void()>& launch_loop) noexcept {
    SearchEnd reason = SearchEnd::kRangeEnd;
    std::string message;
    try {
        launch_loop();
        if (!running()) reason = SearchEnd::kStopped;
    } catch (...) {
        std::tie(reason, message) = current_failure();
        LOG(ERROR) << "Search on " << device_label << " failed. Error:" << message;
    }
    end(reason, std::move(message));
}

void SearchLifecycle::end(SearchEnd reason, std::string message) noexcept {
    {
        std::lock_guard lock(end_mutex);
        end_reason = reason;
        end_message = std::move(message);
    }
    try {
        results.push(CompletedJob{true, {}, 0});
    } catch (...) {
        LOG(ERROR) << "Search on " << device_label << " could not report its end";
    }
    // Last touch of this object: the caller may destroy it as soon as stop returns.
    state_machine.complete();
}

SearchEnd SearchLifecycle::last_end(std::string* message) const {
    std::lock_guard lock(end_mutex);
    if (message != nullptr) *message = end_message;
    return end_reason;
}

}  // namespace tazmer::engine
