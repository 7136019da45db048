#pragma once
// Number of CPUs the process may use: a control-group CPU quota when one applies,
// otherwise the affinity mask, otherwise the online CPUs; always at least 1.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace tazmer {

// CPUs allowed by a quota of `quota` per `period` (microseconds), rounded up, at least 1.
// Empty when either is not a positive decimal number (cgroup v1 writes -1 for "no limit").
std::optional<std::uint64_t> cpus_for_quota(std::string_view quota, std::string_view period);

// Parses a cgroup v2 "cpu.max" ("<quota> <period>" or "max <period>").
std::optional<std::uint64_t> cpus_for_cpu_max(std::string_view cpu_max);

// The CPU quota of the process's control group, read from the texts of
// /proc/self/cgroup and /proc/self/mountinfo; `fs_root` is prefixed to every mount
// point (the real root in production, a fixture folder in tests). The smallest quota
// of the group and its ancestors below the mount point applies. cgroup v2 is preferred;
// v1's cpu controller is the fallback.
std::optional<std::uint64_t> cgroup_cpu_limit(std::string_view self_cgroup,
                                              std::string_view mountinfo,
                                              const std::filesystem::path& fs_root);

// The count for this process, as described at the top.
std::uint64_t available_cpus();

}  // namespace tazmer
