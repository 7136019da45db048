#include "cuda/sim/devices.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace tazmer::cuda_sim {
namespace {

struct MultiprocessorLimits {
    int max_threads;
    int max_blocks;
};

// Per-multiprocessor limits of the NVIDIA device classes that matter here; other classes
// get the common 2048 threads and 32 blocks.
MultiprocessorLimits multiprocessor_limits(int major, int minor) {
    if (major == 7 && minor == 5) return {1024, 16};
    if (major == 8 && (minor == 6 || minor == 7)) return {1536, 16};
    if (major == 8 && minor == 9) return {1536, 24};
    return {2048, 32};
}

std::optional<int> parse_int(std::string_view text) {
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Trailing or leading characters fail, so "3x" or " 3" is rejected, and an empty text fails as
    // well.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Splits "INDEX:VALUE[,INDEX:VALUE...]" and hands each existing device and its value text
// to `apply`, which says whether the value is good. False on any malformed item.
template <typename Apply>
bool for_each_device_item(std::string_view text, std::vector<SimDevice>& devices, Apply apply) {
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        const std::string_view item = text.substr(0, comma);
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        // A trailing comma leaves an empty remainder, which is rejected: "0:1," fails while "0:1"
        // ends the loop normally.
        if (comma != std::string_view::npos && text.empty()) return false;
        const std::size_t colon = item.find(':');
        if (colon == std::string_view::npos) return false;
        const auto index = parse_int(item.substr(0, colon));
        // The index must name an existing device; a negative or out-of-range index makes the whole
        // text malformed.
        if (!index || *index < 0 || static_cast<std::size_t>(*index) >= devices.size())
            return false;
        // Items are applied as they are parsed, so a later bad item still leaves earlier devices
        // changed, and a repeated index keeps the last value.
        if (!apply(devices[static_cast<std::size_t>(*index)], item.substr(colon + 1))) return false;
    }
    return true;
}

// "INDEX:SECONDS[,INDEX:SECONDS...]" into the devices' loss times, an item "INDEX:Nl" into
// a loss after N launches; an error text if malformed.
std::optional<std::string> parse_losses(std::string_view text, std::vector<SimDevice>& devices) {
    // Every seconds value is measured from this one instant taken before parsing.
    const auto now = std::chrono::steady_clock::now();
    const bool good =
        for_each_device_item(text, devices, [&](SimDevice& device, std::string_view seconds_text) {
            // A trailing 'l' counts launches instead of time: "1:20l" sets lose_after to 20 on
            // device 1 and does not set lost_at.
            if (seconds_text.ends_with('l')) {
                const auto launches = parse_int(seconds_text.substr(0, seconds_text.size() - 1));
                if (!launches || *launches < 0) return false;
                device.lose_after = static_cast<std::uint64_t>(*launches);
                return true;
            }
            double seconds = -1;
            const auto [end, parse_error] = std::from_chars(
                seconds_text.data(), seconds_text.data() + seconds_text.size(), seconds);
            // The negated range test also rejects NaN and infinity, which from_chars accepts.
            if (parse_error != std::errc() || end != seconds_text.data() + seconds_text.size() ||
                !(seconds >= 0 && seconds < 1e9)) {
                return false;
            }
            device.lost_at = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                       std::chrono::duration<double>(seconds));
            return true;
        });
    if (good) return std::nullopt;
    return "TAZMER_SIM_LOSE_DEVICE must look like 1:3, 0:2.5,1:3 or 1:20l with existing devices, "
           "not '" +
           std::string(text) + "'";
}

// "N" for every device or "INDEX:N[,INDEX:N...]"; an error text if malformed.
std::optional<std::string> parse_corruption(std::string_view text,
                                            std::vector<SimDevice>& devices) {
    const auto set_every = [](SimDevice& device, std::string_view every_text) {
        const auto every = parse_int(every_text);
        if (!every || *every < 1) return false;
        device.corrupt_every = static_cast<std::uint64_t>(*every);
        return true;
    };
    // An unset variable arrives as empty text and changes nothing; parse_losses and parse_hangs
    // get the same result from a loop that never runs.
    if (text.empty()) return std::nullopt;
    // Without a colon, the single number applies to every device. The value_or test repeats the
    // check, because with zero devices all_of is vacuously true and "0" would otherwise pass.
    const bool good =
        text.find(':') == std::string_view::npos
            ? std::all_of(devices.begin(), devices.end(),
                          [&](SimDevice& device) { return set_every(device, text); }) &&
                  parse_int(text).value_or(0) >= 1
            : for_each_device_item(text, devices, set_every);
    if (good) return std::nullopt;
    return "TAZMER_SIM_CORRUPT must look like 3 or 0:3,1:5 with existing devices and N from 1, "
           "not '" +
           std::string(text) + "'";
}

// "INDEX:LAUNCHES[,INDEX:LAUNCHES...]"; an error text if malformed.
std::optional<std::string> parse_hangs(std::string_view text, std::vector<SimDevice>& devices) {
    const bool good =
        for_each_device_item(text, devices, [](SimDevice& device, std::string_view launches) {
            const auto count = parse_int(launches);
            // Zero is allowed here, unlike the corruption period, which starts at 1.
            if (!count || *count < 0) return false;
            device.hang_after = static_cast<std::uint64_t>(*count);
            return true;
        });
    if (good) return std::nullopt;
    return "TAZMER_SIM_HANG_DEVICE must look like 1:20 or 0:5,1:20 with existing devices, not '" +
           std::string(text) + "'";
}

std::string_view env_or(const char* name, std::string_view fallback) {
    const char* value = std::getenv(name);
    return value ? std::string_view(value) : fallback;
}

}  // namespace

std::variant<std::vector<SimDevice>, std::string> devices_from_environment() {
    // Unset variables default to one device of capability 8.6 with two multiprocessors.
    const std::string_view count_text = env_or("TAZMER_SIM_DEVICES", "1");
    const std::string_view compute_text = env_or("TAZMER_SIM_COMPUTE", "8.6");
    const std::string_view sms_text = env_or("TAZMER_SIM_SMS", "2");

    const auto count = parse_int(count_text);
    if (!count || *count < 0 || *count > 64)
        return "TAZMER_SIM_DEVICES must be a count from 0 to 64, not '" + std::string(count_text) +
               "'";
    const auto sms = parse_int(sms_text);
    if (!sms || *sms < 1 || *sms > 1024)
        return "TAZMER_SIM_SMS must be from 1 to 1024, not '" + std::string(sms_text) + "'";
    const auto dot = compute_text.find('.');
    const auto major = parse_int(compute_text.substr(0, dot));
    // A compute text without a dot has no minor and is rejected, so "8" fails while "8.0" passes.
    const auto minor = dot == std::string_view::npos ? std::optional<int>()
                                                     : parse_int(compute_text.substr(dot + 1));
    if (!major || !minor || *major < 1 || *minor < 0)
        return "TAZMER_SIM_COMPUTE must look like 8.6, not '" + std::string(compute_text) + "'";

    // For example, 8.6 gives 1536 threads and 16 blocks per multiprocessor.
    const MultiprocessorLimits limits = multiprocessor_limits(*major, *minor);
    std::vector<SimDevice> devices(static_cast<std::size_t>(*count));
    for (std::size_t i = 0; i < devices.size(); ++i) {
        cudaDeviceProp& p = devices[i].properties;
        // Device 1 at 8.6 is named "Simulated GPU 1 (sm_86)".
        std::snprintf(p.name, sizeof p.name, "Simulated GPU %zu (sm_%d%d)", i, *major, *minor);
        p.major = *major;
        p.minor = *minor;
        p.multiProcessorCount = *sms;
        p.maxThreadsPerBlock = 1024;
        p.maxThreadsPerMultiProcessor = limits.max_threads;
        p.warpSize = 32;
        p.totalGlobalMem = std::size_t{8} << 30;  // made up, as the name is
        p.canMapHostMemory = 1;
        devices[i].max_blocks_per_multiprocessor = limits.max_blocks;
    }
    // Fault settings are parsed only after the devices exist, because each item's index is checked
    // against the list; the first malformed variable returns its error and later ones are not
    // read.
    if (auto error = parse_losses(env_or("TAZMER_SIM_LOSE_DEVICE", ""), devices)) return *error;
    if (auto error = parse_corruption(env_or("TAZMER_SIM_CORRUPT", ""), devices)) return *error;
    if (auto error = parse_hangs(env_or("TAZMER_SIM_HANG_DEVICE", ""), devices)) return *error;
    return devices;
}

int resident_blocks(const SimDevice& device, int block_size) {
    const cudaDeviceProp& p = device.properties;
    // A size outside 1 to maxThreadsPerBlock fits no block and gives 0.
    if (block_size <= 0 || block_size > p.maxThreadsPerBlock) return 0;
    // Threads are allotted in whole warps: a block of 100 with warp 32 takes 128 threads, so at
    // 8.6 (1536 threads) that allows 12 blocks.
    const int warps = (block_size + p.warpSize - 1) / p.warpSize;
    const int by_threads = p.maxThreadsPerMultiProcessor / (warps * p.warpSize);
    // The smaller of the thread bound and the block cap wins: a block of 32 at 8.6 gives 48 by
    // threads, capped to 16.
    return by_threads < device.max_blocks_per_multiprocessor ? by_threads
                                                             : device.max_blocks_per_multiprocessor;
}

}  // namespace tazmer::cuda_sim
