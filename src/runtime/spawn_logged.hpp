#pragma once
// Spawning a task that runs on its own: an exception escaping it would otherwise end it
// without a trace, so its completion handler reports the failure.

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

namespace tazmer {

// "<what> failed: <exception text>", or "<what> failed with an unknown exception".
std::string task_failure_text(std::string_view what, std::exception_ptr error);

// Spawns `task` on `where` (an executor or an execution context). An exception escaping
// it is handed to `report` as task_failure_text(what, ...), once, when the task ends;
// `report` lives until then, so it may also hold what the task needs kept alive.
template <typename Where, typename Report>
void spawn_logged(Where&& where, asio::awaitable<void> task, std::string what, Report report) {
    asio::co_spawn(
        std::forward<Where>(where), std::move(task),
        [what = std::move(what), report = std::move(report)](std::exception_ptr error) mutable {
            if (error) report(task_failure_text(what, error));
        });
}

}  // namespace tazmer
