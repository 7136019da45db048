#include "runtime/started.hpp"

#include "logging/logging.hpp"

namespace tazmer {

Started& Started::operator=(Started&& other) noexcept {
    if (this != &other) {
        if (channel_) channel_->close();
        channel_ = std::move(other.channel_);
    }
    return *this;
}

Started::~Started() {
    if (channel_) channel_->close();
}

void Started::notify() {
    if (!channel_) return;
    channel_->try_send(asio::error_code{}, std::monostate{});
    channel_.reset();
}

namespace detail {

void log_task_failure(const std::string& text) {
    static spdlog::logger& log = logging::get(logging::kRootTarget);
    log.error("{}", text);
}

}  // namespace detail
}  // namespace tazmer
