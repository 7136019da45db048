#include "runtime/runtime.hpp"

#include <algorithm>
#include <exception>

#include "logging/logging.hpp"

namespace tazmer {

Runtime::Runtime(std::size_t workers)
    : context_(static_cast<int>(std::clamp<std::size_t>(workers, 1, 1 << 16))),
      work_(context_.get_executor()) {
    workers = std::max<std::size_t>(workers, 1);
    workers_.reserve(workers);
    try {
        for (std::size_t i = 0; i < workers; ++i) {
            workers_.emplace_back([this] { run_worker(); });
        }
    } catch (...) {
        stop_and_join();
        throw;
    }
}

Runtime::~Runtime() {
    stop_and_join();
}

void Runtime::run_worker() noexcept {
    // A handler that throws must not take the whole process down with the worker.
    while (true) {
        try {
            context_.run();
            return;
        } catch (const std::exception& e) {
            logging::get(logging::kRootTarget).error("runtime worker: {}", e.what());
        } catch (...) {
            logging::get(logging::kRootTarget).error("runtime worker: unknown exception");
        }
    }
}

void Runtime::stop_and_join() noexcept {
    work_.reset();
    context_.stop();
    for (auto& worker : workers_) {
        if (worker.joinable()) worker.join();
    }
    workers_.clear();
}

}  // namespace tazmer
