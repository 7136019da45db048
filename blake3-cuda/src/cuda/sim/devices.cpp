#include "cuda/sim/devices.hpp"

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
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string_view env_or(const char* name, std::string_view fallback) {
    const char* value = std::getenv(name);
    return value ? std::string_view(value) : fallback;
}

}  // namespace

std::variant<std::vector<SimDevice>, std::string> devices_from_environment() {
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
    const auto minor = dot == std::string_view::npos ? std::optional<int>()
                                                     : parse_int(compute_text.substr(dot + 1));
    if (!major || !minor || *major < 1 || *minor < 0)
        return "TAZMER_SIM_COMPUTE must look like 8.6, not '" + std::string(compute_text) + "'";

    const MultiprocessorLimits limits = multiprocessor_limits(*major, *minor);
    std::vector<SimDevice> devices(static_cast<std::size_t>(*count));
    for (std::size_t i = 0; i < devices.size(); ++i) {
        cudaDeviceProp& p = devices[i].properties;
        std::snprintf(p.name, sizeof p.name, "Simulated GPU %zu (sm_%d%d)", i, *major, *minor);
        p.major = *major;
        p.minor = *minor;
        p.multiProcessorCount = *sms;
        p.maxThreadsPerBlock = 1024;
        p.maxThreadsPerMultiProcessor = limits.max_threads;
        p.warpSize = 32;
        p.canMapHostMemory = 1;
        devices[i].max_blocks_per_multiprocessor = limits.max_blocks;
    }
    return devices;
}

int resident_blocks(const SimDevice& device, int block_size) {
    const cudaDeviceProp& p = device.properties;
    if (block_size <= 0 || block_size > p.maxThreadsPerBlock) return 0;
    const int warps = (block_size + p.warpSize - 1) / p.warpSize;
    const int by_threads = p.maxThreadsPerMultiProcessor / (warps * p.warpSize);
    return by_threads < device.max_blocks_per_multiprocessor ? by_threads
                                                             : device.max_blocks_per_multiprocessor;
}

}  // namespace tazmer::cuda_sim
