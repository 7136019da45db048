#pragma once
// Where the figures come from: NVML for NVIDIA cards, the amdgpu driver's files for AMD.

#include <string>
#include <string_view>
#include <vector>

#include "telemetry/gpu_reading.hpp"

namespace tazmer::telemetry {

class TelemetrySource {
  public:
    virtual ~TelemetrySource() = default;

    // "NVML", "amdgpu sysfs": for log lines.
    virtual std::string_view name() const = 0;

    // One reading per address, in the same order. An address that is empty, malformed or
    // unknown to the source gets an empty reading. Never throws; one caller at a time.
    virtual std::vector<GpuReading> read(const std::vector<std::string>& pci_addresses) = 0;
};

}  // namespace tazmer::telemetry
