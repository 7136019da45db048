/*
 * Reads NVIDIA GPU figures through a library loaded at run time. open loads the library, resolves
 * eight entry points into a Calls table and runs the init call. Only when all of that succeeds
 * does it build a source, which owns both the library and the table. Each read normalises every
 * address, finds the device handle through a per-source cache, and queries temperature, fan, power
 * and graphics clock separately, so one failing query leaves only that figure empty. The
 * destructor runs the shutdown call before the library member is released.
 */
#include "telemetry/nvml_source.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <optional>

#include "telemetry/pci_address.hpp"

namespace tazmer::telemetry {
namespace {

template <class Fn>
bool resolve(const DynamicLibrary& library, const char* name, Fn*& out, std::string& missing) {
    out = reinterpret_cast<Fn*>(library.symbol(name));
    // Only the first missing name is kept, so the error names one symbol even when several are
    // absent, though every lookup still runs.
    if (out == nullptr && missing.empty()) missing = name;
    return out != nullptr;
}

}  // namespace

std::string nvml_library_path() {
    const char* configured = std::getenv("TAZMER_NVML_LIBRARY");
    // An unset variable and an empty one both fall back to kNvmlLibrary.
    return configured != nullptr && *configured != '\0' ? configured : kNvmlLibrary;
}

NvmlSource::Opened NvmlSource::open(const std::string& library_path) {
    auto library = std::make_unique<DynamicLibrary>(library_path);
    if (!library->is_open()) return {nullptr, library->error()};

    Calls calls;
    std::string missing;
    resolve(*library, "nvmlInit_v2", calls.init, missing);
    resolve(*library, "nvmlShutdown", calls.shutdown, missing);
    resolve(*library, "nvmlErrorString", calls.error_string, missing);
    resolve(*library, "nvmlDeviceGetHandleByPciBusId_v2", calls.handle_by_pci_bus_id, missing);
    resolve(*library, "nvmlDeviceGetTemperature", calls.temperature, missing);
    resolve(*library, "nvmlDeviceGetFanSpeed", calls.fan_speed, missing);
    resolve(*library, "nvmlDeviceGetPowerUsage", calls.power_usage, missing);
    resolve(*library, "nvmlDeviceGetClockInfo", calls.clock_info, missing);
    // There is no partial table: a library lacking any one entry point yields no source, with a
    // reason such as "libx.so has no nvmlDeviceGetClockInfo".
    if (!missing.empty()) return {nullptr, fmt::format("{} has no {}", library_path, missing)};

    nvml::Return status = calls.init();
    if (status != nvml::kSuccess) {
        // error_string is resolved by now, so it can describe the failure; a null text falls back
        // to a fixed phrase.
        const char* text = calls.error_string(status);
        return {nullptr, fmt::format("nvmlInit_v2 failed: {} ({})",
                                     text != nullptr ? text : "unknown error", status)};
    }
    // The constructor is private, hence new rather than make_unique.
    return {std::unique_ptr<NvmlSource>(new NvmlSource(std::move(library), calls)), {}};
}

NvmlSource::NvmlSource(std::unique_ptr<DynamicLibrary> library, const Calls& calls)
    : library_(std::move(library)), calls_(calls) {}

NvmlSource::~NvmlSource() {
    calls_.shutdown();
}

std::vector<GpuReading> NvmlSource::read(const std::vector<std::string>& pci_addresses) {
    std::vector<GpuReading> readings;
    readings.reserve(pci_addresses.size());
    for (const std::string& address : pci_addresses) readings.push_back(read_one(address));
    return readings;
}

nvml::Device NvmlSource::device_for(const std::string& normal_address) {
    // Only successful look-ups are stored, so an address with no handle yet is asked again at
    // every read.
    if (auto found = devices_.find(normal_address); found != devices_.end()) return found->second;
    nvml::Device device = nullptr;
    if (calls_.handle_by_pci_bus_id(normal_address.c_str(), &device) != nvml::kSuccess) {
        return nullptr;
    }
    devices_.emplace(normal_address, device);
    return device;
}

GpuReading NvmlSource::read_one(const std::string& pci_address) {
    GpuReading reading;
    std::optional<PciAddress> address = parse_pci_address(pci_address);
    if (!address) return reading;
    // The key is the normal lower-case form, so "0000:0A:00.0" and "0a:00.0" share one cache entry
    // and one handle look-up.
    nvml::Device device = device_for(address->to_string());
    if (device == nullptr) return reading;

    // One variable is reused across the queries, but each figure is stored only when its own call
    // reports success.
    unsigned value = 0;
    if (calls_.temperature(device, nvml::kTemperatureGpu, &value) == nvml::kSuccess) {
        reading.temperature_celsius = value;
    }
    if (calls_.fan_speed(device, &value) == nvml::kSuccess) reading.fan_percent = value;
    if (calls_.power_usage(device, &value) == nvml::kSuccess) {
        // Power arrives in milliwatts: 150000 becomes 150.0 W.
        reading.power_watts = value / 1000.0;
    }
    if (calls_.clock_info(device, nvml::kClockGraphics, &value) == nvml::kSuccess) {
        // The value is widened to 64 bits before scaling MHz to Hz, because a clock above 4294 MHz
        // would overflow 32 bits. For example, 2100 MHz becomes 2100000000 Hz.
        reading.core_clock_hertz = std::uint64_t{value} * 1'000'000u;
    }
    return reading;
}

}  // namespace tazmer::telemetry
