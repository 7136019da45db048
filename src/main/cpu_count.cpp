/*
 * Works out how many CPUs the process may use: the cgroup CPU quota if one applies, otherwise the
 * scheduler affinity mask, otherwise the count of online CPUs, with a floor of 1. It finds the
 * process's group in /proc/self/cgroup and the hierarchy's mount in /proc/self/mountinfo. It then
 * reads the quota files in the group's directory and in each ancestor up to the mount point,
 * keeping the smallest limit. cgroup v2 is tried before v1. cgroup_cpu_limit takes both texts and
 * a filesystem root as arguments, so it can also work on copies of these files under another
 * directory.
 */
#include "main/cpu_count.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tazmer {
namespace {

// All-whitespace input gives an empty view; the kernel files read here end in a newline, which
// must go before the numbers are parsed.
std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\n\r");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\n\r");
    return text.substr(first, last - first + 1);
}

// from_chars must use up the whole text, so "max" and "-1" are rejected, and so is an overflowing
// value; 0 is rejected too, so the result can safely be used as a divisor.
std::optional<std::uint64_t> positive_decimal(std::string_view text) {
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value, 10);
    if (text.empty() || ec != std::errc{} || ptr != end || value == 0) return std::nullopt;
    return value;
}

// There is always at least one part: empty text gives one empty part, and "a,,b" gives "a", "" and
// "b", so callers skip empty parts themselves.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    while (true) {
        const auto at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

// nullopt only when the file cannot be opened; a file that opens but holds nothing gives an empty
// string.
std::optional<std::string> read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// mountinfo writes space, tab, newline and backslash in paths as octal escapes.
std::string unescape_mount_path(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Only a backslash followed by three octal digits is decoded, e.g. "a\040b" becomes "a b";
        // the size test keeps i + 3 in range, and any other backslash is copied as it is.
        if (text[i] == '\\' && text.size() - i > 3 &&
            std::all_of(text.begin() + i + 1, text.begin() + i + 4,
                        [](char c) { return c >= '0' && c <= '7'; })) {
            out += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 +
                                     (text[i + 3] - '0'));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

enum class CgroupVersion { v1, v2 };

struct CgroupMount {
    std::string root;  // the cgroup path the mount shows at its mount point
    std::string mount_point;
};

// A mountinfo line has its mount fields, optional tags, " - ", then the type, the source and the
// super options; field 3 is the root and field 4 the mount point. For v1, a mount counts only when
// its super options list the cpu controller.
std::vector<CgroupMount> find_mounts(std::string_view mountinfo, CgroupVersion version) {
    std::vector<CgroupMount> mounts;
    for (std::string_view line : split(mountinfo, '\n')) {
        const auto dash = line.find(" - ");
        if (dash == std::string_view::npos) continue;
        const auto before = split(line.substr(0, dash), ' ');
        const auto after = split(line.substr(dash + 3), ' ');
        if (before.size() < 5 || after.size() < 3) continue;
        if (version == CgroupVersion::v2) {
            if (after[0] != "cgroup2") continue;
        } else {
            if (after[0] != "cgroup") continue;
            const auto options = split(after[2], ',');
            if (std::find(options.begin(), options.end(), "cpu") == options.end()) continue;
        }
        mounts.push_back({unescape_mount_path(before[3]), unescape_mount_path(before[4])});
    }
    return mounts;
}

// Lines read id:controllers:path; the path is everything after the second colon, so colons inside
// it are kept. v2 is the line with id 0 and no controllers; v1 is the line whose comma-separated
// list holds cpu, e.g. "4:cpu,cpuacct:/x".
std::optional<std::string> find_group(std::string_view self_cgroup, CgroupVersion version) {
    for (std::string_view line : split(self_cgroup, '\n')) {
        const auto first = line.find(':');
        if (first == std::string_view::npos) continue;
        const auto second = line.find(':', first + 1);
        if (second == std::string_view::npos) continue;
        const auto id = line.substr(0, first);
        const auto controllers = line.substr(first + 1, second - first - 1);
        const auto path = line.substr(second + 1);
        if (version == CgroupVersion::v2) {
            if (id == "0" && controllers.empty()) return std::string(path);
        } else {
            const auto names = split(controllers, ',');
            if (std::find(names.begin(), names.end(), "cpu") != names.end()) {
                return std::string(path);
            }
        }
    }
    return std::nullopt;
}

// The mount point must be relative before it is appended, because appending an absolute path with
// operator/ would replace fs_root.
std::string_view without_leading_slashes(std::string_view path) {
    while (path.starts_with('/')) path.remove_prefix(1);
    return path;
}

// nullopt when the files are missing or set no quota: "max" in cpu.max and "-1" in
// cpu.cfs_quota_us both fail positive_decimal.
std::optional<std::uint64_t> quota_in(const std::filesystem::path& dir, CgroupVersion version) {
    if (version == CgroupVersion::v2) {
        const auto text = read_file(dir / "cpu.max");
        return text ? cpus_for_cpu_max(*text) : std::nullopt;
    }
    const auto quota = read_file(dir / "cpu.cfs_quota_us");
    const auto period = read_file(dir / "cpu.cfs_period_us");
    return quota && period ? cpus_for_quota(*quota, *period) : std::nullopt;
}

std::optional<std::uint64_t> limit_for(std::string_view self_cgroup, std::string_view mountinfo,
                                       const std::filesystem::path& fs_root,
                                       CgroupVersion version) {
    const auto group = find_group(self_cgroup, version);
    if (!group) return std::nullopt;
    for (const CgroupMount& mount : find_mounts(mountinfo, version)) {
        // The group's path is relative to the hierarchy's root; a mount shows the part of
        // the hierarchy below its own root (a container sees only its own subtree).
        std::string_view relative = *group;
        // A mount whose root is "/" shows the whole hierarchy. Otherwise the group must lie under
        // that root: for root /a, the group /ab matches the prefix but is rejected, because its
        // next character is not "/".
        if (mount.root != "/") {
            if (!relative.starts_with(mount.root)) continue;
            relative.remove_prefix(mount.root.size());
            if (!relative.empty() && relative.front() != '/') continue;
        }
        const auto top = fs_root / without_leading_slashes(mount.mount_point);
        auto dir = top;
        bool escapes = false;
        // A ".." part would lead outside what this mount shows, so the mount is skipped; "." and
        // empty parts are dropped.
        for (std::string_view part : split(relative, '/')) {
            if (part == "..") escapes = true;
            if (!part.empty() && part != ".") dir /= part;
        }
        if (escapes) continue;
        std::optional<std::uint64_t> limit;
        // A quota on any ancestor caps the group too.
        while (true) {
            // The smallest limit on the path wins; e.g. "400000 100000" in the group (4) and
            // "150000 100000" in its parent (2) give 2.
            if (auto cpus = quota_in(dir, version)) limit = std::min(limit.value_or(*cpus), *cpus);
            // The walk ends at the mount point, or at a root path, whose parent_path is itself and
            // would otherwise loop forever.
            if (dir == top || !dir.has_relative_path()) break;
            dir = dir.parent_path();
        }
        // The first mount that yields a limit decides the result; a mount without one lets the
        // next mount be tried.
        if (limit) return limit;
    }
    return std::nullopt;
}

// Starts at CPU_SETSIZE CPUs and doubles up to 1 << 20 only while the kernel answers EINVAL,
// meaning the mask is too small; errno is saved before CPU_FREE, and a count of 0 gives nullopt so
// the caller falls back.
std::optional<std::uint64_t> affinity_cpus() {
    // The mask may be wider than the fixed cpu_set_t on machines with many CPUs.
    for (int cpus = CPU_SETSIZE; cpus <= (1 << 20); cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (set == nullptr) return std::nullopt;
        const std::size_t size = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(size, set);
        const int rc = sched_getaffinity(0, size, set);
        const int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
        const int error = errno;
        CPU_FREE(set);
        if (rc == 0) return count > 0 ? std::optional<std::uint64_t>(count) : std::nullopt;
        if (error != EINVAL) return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

// Rounds up: quota 150000 over period 100000 gives 1 + 1 = 2, and 50000 gives 0 + 1 = 1; the max
// keeps the result at least 1.
std::optional<std::uint64_t> cpus_for_quota(std::string_view quota, std::string_view period) {
    const auto q = positive_decimal(trim(quota));
    const auto p = positive_decimal(trim(period));
    if (!q || !p) return std::nullopt;
    return std::max<std::uint64_t>(1, *q / *p + (*q % *p != 0 ? 1 : 0));
}

std::optional<std::uint64_t> cpus_for_cpu_max(std::string_view cpu_max) {
    const auto fields = split(trim(cpu_max), ' ');
    // cpu.max must hold exactly two fields; "max 100000" has two, but "max" then fails, meaning
    // there is no limit.
    if (fields.size() != 2) return std::nullopt;
    return cpus_for_quota(fields[0], fields[1]);
}

std::optional<std::uint64_t> cgroup_cpu_limit(std::string_view self_cgroup,
                                              std::string_view mountinfo,
                                              const std::filesystem::path& fs_root) {
    if (auto cpus = limit_for(self_cgroup, mountinfo, fs_root, CgroupVersion::v2)) return cpus;
    return limit_for(self_cgroup, mountinfo, fs_root, CgroupVersion::v1);
}

// Each source falls through to the next when it gives nothing; sysconf returns -1 on failure, so 1
// is the last resort.
std::uint64_t available_cpus() {
    const auto self_cgroup = read_file("/proc/self/cgroup");
    const auto mountinfo = read_file("/proc/self/mountinfo");
    if (self_cgroup && mountinfo) {
        if (auto cpus = cgroup_cpu_limit(*self_cgroup, *mountinfo, "/")) return *cpus;
    }
    if (auto cpus = affinity_cpus()) return *cpus;
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<std::uint64_t>(online) : 1;
}

}  // namespace tazmer
