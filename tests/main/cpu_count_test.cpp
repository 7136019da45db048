/*
 * Tests the CPU limit helpers. `cpus_for_quota` and `cpus_for_cpu_max` turn raw quota and period
 * text into a whole CPU count. `cgroup_cpu_limit` combines `/proc/self/cgroup` text, mountinfo
 * text and a filesystem root into the effective limit. The fixture tests write a fake cgroup tree
 * under a temporary root and pass the cgroup and mount lines as strings, so the results depend
 * only on the files each test writes.
 */
#include "main/cpu_count.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

namespace tazmer {
namespace {

namespace fs = std::filesystem;

// The quota over the period is rounded up, so 150000/100000 = 1.5 gives 2. Trailing newlines are
// accepted. A quota of -1, max or 0, a zero period and non-integer text like 1e5 all give nullopt.
TEST(CpuQuota, RoundsUpAndRejectsNoLimitOrGarbage) {
    const struct {
        std::string quota, period;
        std::optional<std::uint64_t> cpus;
    } cases[] = {
        {"100000", "100000", 1},         {"150000", "100000", 2},
        {"50000\n", "100000\n", 1},  // fractions round up to at least one CPU
        {"400000", "100000", 4},         {"-1", "100000", std::nullopt},  // cgroup v1: no limit
        {"max", "100000", std::nullopt}, {"0", "100000", std::nullopt},
        {"100000", "0", std::nullopt},   {"1e5", "100000", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cpus_for_quota(c.quota, c.period), c.cpus) << c.quota << " / " << c.period;
    }
    // The `cpu.max` text holds quota and period on one line, so 250000 over 100000 is 2.5, rounded
    // up to 3; a lone field is rejected.
    EXPECT_EQ(cpus_for_cpu_max("250000 100000\n"), 3u);
    EXPECT_EQ(cpus_for_cpu_max("max 100000\n"), std::nullopt);
    EXPECT_EQ(cpus_for_cpu_max("250000"), std::nullopt);
}

// A fake root with the cgroup files of one case.
class CgroupFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        // The pid and the test name keep concurrent runs and different tests from sharing a
        // directory.
        root_ = fs::temp_directory_path() /
                ("cpu_count_test_" + std::to_string(::getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears leftovers from an earlier run that did not reach TearDown.
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }

    void write(const std::string& relative, const std::string& text) {
        const fs::path path = root_ / relative;
        fs::create_directories(path.parent_path());
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before the code under test reads it.
        std::ofstream(path) << text;
    }

    fs::path root_;
};

constexpr const char* kUnifiedMount =
    "30 23 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec shared:4 - cgroup2 cgroup2 "
    "rw,nsdelegate\n";
// Hybrid layout: tmpfs at the top, cgroup2 under `unified`, and each v1 hierarchy in a directory
// named after its controllers.
constexpr const char* kHybridMounts =
    "22 21 0:20 / /sys/fs/cgroup ro shared:1 - tmpfs tmpfs ro,mode=755\n"
    "23 22 0:21 / /sys/fs/cgroup/unified rw shared:2 - cgroup2 cgroup2 rw,nsdelegate\n"
    "27 22 0:25 / /sys/fs/cgroup/cpu,cpuacct rw shared:6 - cgroup cgroup rw,cpu,cpuacct\n"
    "28 22 0:26 / /sys/fs/cgroup/cpuset rw shared:7 - cgroup cgroup rw,cpuset\n";

TEST_F(CgroupFixture, V2QuotaOfTheGroupOrAnAncestorApplies) {
    write("sys/fs/cgroup/user.slice/cpu.max", "150000 100000\n");
    write("sys/fs/cgroup/user.slice/app.scope/cpu.max", "max 100000\n");
    // `app.scope` itself has no limit, so the parent's 150000/100000 applies and rounds up to 2.
    EXPECT_EQ(cgroup_cpu_limit("0::/user.slice/app.scope\n", kUnifiedMount, root_), 2u);

    // The tighter of group and ancestor wins.
    write("sys/fs/cgroup/user.slice/app.scope/cpu.max", "50000 100000\n");
    EXPECT_EQ(cgroup_cpu_limit("0::/user.slice/app.scope\n", kUnifiedMount, root_), 1u);
}

TEST_F(CgroupFixture, V2WithoutAnyQuotaGivesNothing) {
    write("sys/fs/cgroup/user.slice/cpu.max", "max 100000\n");
    EXPECT_EQ(cgroup_cpu_limit("0::/user.slice\n", kUnifiedMount, root_), std::nullopt);
}

TEST_F(CgroupFixture, ContainerMountShowsOnlyItsSubtree) {
    // Without a cgroup namespace the process sees its full path, but the mount's root is
    // the container's group: the file sits at the mount point itself.
    const std::string mountinfo =
        "500 400 0:30 /docker/abc /sys/fs/cgroup ro - cgroup2 cgroup2 rw\n";
    write("sys/fs/cgroup/cpu.max", "300000 100000\n");
    // The process path `/docker/abc` minus the mount root `/docker/abc` is empty, so `cpu.max` is
    // read directly under the mount point.
    EXPECT_EQ(cgroup_cpu_limit("0::/docker/abc\n", mountinfo, root_), 3u);
    // A group outside the mount's subtree is not read through it.
    EXPECT_EQ(cgroup_cpu_limit("0::/docker/abcdef\n", mountinfo, root_), std::nullopt);
}

TEST_F(CgroupFixture, HybridHierarchyFallsBackToV1CpuController) {
    const std::string self = "4:cpu,cpuacct:/build\n1:cpuset:/\n0::/build\n";
    write("sys/fs/cgroup/cpu,cpuacct/build/cpu.cfs_quota_us", "250000\n");
    write("sys/fs/cgroup/cpu,cpuacct/build/cpu.cfs_period_us", "100000\n");
    // No `cpu.max` is written under the unified mount, so the answer of 3 comes from the v1 `cfs`
    // files named by the `4:cpu,cpuacct:/build` line.
    EXPECT_EQ(cgroup_cpu_limit(self, kHybridMounts, root_), 3u);

    write("sys/fs/cgroup/cpu,cpuacct/build/cpu.cfs_quota_us", "-1\n");
    EXPECT_EQ(cgroup_cpu_limit(self, kHybridMounts, root_), std::nullopt);
}

TEST_F(CgroupFixture, MountPointWithEscapedSpace) {
    // Mountinfo writes a space as `\040`, and the file lives under "cg root", so the limit is only
    // found if the mount point is unescaped.
    const std::string mountinfo = "30 23 0:26 / /cg\\040root rw - cgroup2 cgroup2 rw\n";
    write("cg root/job/cpu.max", "100000 100000\n");
    EXPECT_EQ(cgroup_cpu_limit("0::/job\n", mountinfo, root_), 1u);
}

TEST_F(CgroupFixture, MalformedInputsGiveNothing) {
    write("sys/fs/cgroup/job/cpu.max", "100000 100000\n");
    // Empty cgroup text, empty mountinfo and unparsable lines each give nullopt rather than an
    // error.
    EXPECT_EQ(cgroup_cpu_limit("", kUnifiedMount, root_), std::nullopt);
    EXPECT_EQ(cgroup_cpu_limit("0::/job\n", "", root_), std::nullopt);
    EXPECT_EQ(cgroup_cpu_limit("garbage", "garbage - x", root_), std::nullopt);
    // A path that climbs out of the hierarchy is never followed.
    write("sys/job/cpu.max", "100000 100000\n");
    // `/sys/fs/cgroup/../../job` would land on `sys/job`, where a valid file now exists, so
    // nullopt here comes from refusing the path, not from a missing file.
    EXPECT_EQ(cgroup_cpu_limit("0::/../../job\n", kUnifiedMount, root_), std::nullopt);
}

}  // namespace
}  // namespace tazmer
