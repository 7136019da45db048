#pragma once
// What the files of the pool client share and no one else sees: the live connection's
// state, the opened stream and the client's log helpers.

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "logging/logging.hpp"
#include "stratum/stratum_client/pool_connector.hpp"
#include "stratum/stratum_client/pool_session.hpp"
#include "stratum/stratum_client/repeat_log.hpp"
#include "stratum/stratum_client/stratum_client.hpp"

namespace tazmer::stratum {
namespace client_detail {

inline constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

inline spdlog::logger& log() {
    static spdlog::logger& logger = logging::get(logging::kStratumClientTarget);
    return logger;
}

inline void log_task_failure(const std::string& text) {
    log().error("{}", text);
}

inline void write(const LogLine& line) {
    log().log(line.level, "{}", line.text);
}

}  // namespace client_detail

// What stop() and the watchdog need of the live connection. Touched only on the client's
// strand.
struct StratumClient::LiveConnection {
    std::function<void()> close_stream;
    // Ends the connection: its reader and writer return, without reporting an error.
    void close() {
        closed = true;
        if (close_stream) close_stream();
    }
    bool closed = false;
    bool exit_requested = false;
    // When the line being written was handed to the socket; empty between writes.
    std::optional<std::chrono::steady_clock::time_point> write_started;
    // Until the pool accepts the subscription.
    std::optional<std::chrono::steady_clock::time_point> subscription_deadline;
    // The last line read from the pool, from the subscription on.
    std::optional<std::chrono::steady_clock::time_point> last_line;
    // Why the watchdog ended the connection.
    std::optional<std::string> ended_because;
    bool back_to_primary = false;
    // A probe of the primary is under way.
    bool probing = false;
};

// A connected stream ready for the subscription, or why there is none.
struct StratumClient::OpenedStream {
    std::variant<std::shared_ptr<PoolSession<TcpPoolStream>>,
                 std::shared_ptr<PoolSession<TlsPoolStream>>, ConnectError>
        value;
};

}  // namespace tazmer::stratum
