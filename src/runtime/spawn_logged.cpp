#include "runtime/spawn_logged.hpp"

#include <fmt/format.h>

namespace tazmer {

std::string task_failure_text(std::string_view what, std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return fmt::format("{} failed: {}", what, e.what());
    } catch (...) {
        return fmt::format("{} failed with an unknown exception", what);
    }
}

}  // namespace tazmer
