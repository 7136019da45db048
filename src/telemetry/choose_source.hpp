#pragma once
// Which source a program reads: NVML for the CUDA program, the amdgpu files for the AMD
// program. Without one the figures stay absent and the program logs the reason once.

#include <memory>
#include <string>

#include "telemetry/telemetry_source.hpp"

namespace tazmer::telemetry {

enum class GpuVendor { nvidia, amd };

struct SourceChoice {
    std::unique_ptr<TelemetrySource> source;  // null when there is none
    // When null, the whole INFO line to log once, e.g.
    // "no NVML: libnvidia-ml.so.1: cannot open shared object file: No such file or directory".
    std::string reason;
};

// Opens the vendor's source from the environment's locations (nvml_library_path(),
// sysfs_root()). Never throws.
SourceChoice choose_source(GpuVendor vendor);

}  // namespace tazmer::telemetry
