#include "common/process_exit.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

namespace tazmer::engine {
namespace {

// Standard output into a pipe is fully buffered: without the flush the engine's last
// diagnostic line, the one that says why the process ends, would be lost.
TEST(EndProcessDeathTest, FlushesBufferedOutputAndExitsWithTheStatus) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            std::printf("Error: the reason, still buffered");
            end_process(1);
        },
        ::testing::ExitedWithCode(1), "Error: the reason, still buffered");
    EXPECT_EXIT(end_process(3), ::testing::ExitedWithCode(3), "");
}

}  // namespace
}  // namespace tazmer::engine
