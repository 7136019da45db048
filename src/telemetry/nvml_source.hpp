#pragma once
// NVIDIA figures through NVML, loaded at run time: the miner never links it, so it starts
// on machines without the driver's library.

#include <map>
#include <memory>
#include <string>

#include "telemetry/dynamic_library.hpp"
#include "telemetry/nvml_api.hpp"
#include "telemetry/telemetry_source.hpp"

namespace tazmer::telemetry {

inline constexpr const char* kNvmlLibrary = "libnvidia-ml.so.1";

// The library to load: TAZMER_NVML_LIBRARY where set (tests point it at the stand-in),
// otherwise kNvmlLibrary.
std::string nvml_library_path();

class NvmlSource final : public TelemetrySource {
  public:
    struct Opened {
        std::unique_ptr<NvmlSource> source;  // null on failure
        std::string reason;                  // why there is none, when null
    };

    // Loads `library`, resolves the calls and initialises NVML. Never throws.
    static Opened open(const std::string& library);
    ~NvmlSource() override;

    std::string_view name() const override { return "NVML"; }
    std::vector<GpuReading> read(const std::vector<std::string>& pci_addresses) override;

  private:
    struct Calls {
        nvml::InitFn* init = nullptr;
        nvml::ShutdownFn* shutdown = nullptr;
        nvml::ErrorStringFn* error_string = nullptr;
        nvml::HandleByPciBusIdFn* handle_by_pci_bus_id = nullptr;
        nvml::TemperatureFn* temperature = nullptr;
        nvml::FanSpeedFn* fan_speed = nullptr;
        nvml::PowerUsageFn* power_usage = nullptr;
        nvml::ClockInfoFn* clock_info = nullptr;
    };

    NvmlSource(std::unique_ptr<DynamicLibrary> library, const Calls& calls);
    GpuReading read_one(const std::string& pci_address);
    nvml::Device device_for(const std::string& normal_address);

    // Declared first so it is closed last, after nvmlShutdown.
    std::unique_ptr<DynamicLibrary> library_;
    Calls calls_;
    // Handles found so far; a failed look-up is tried again at the next read.
    std::map<std::string, nvml::Device> devices_;
};

}  // namespace tazmer::telemetry
