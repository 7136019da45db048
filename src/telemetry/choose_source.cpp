#include "telemetry/choose_source.hpp"

#include "telemetry/nvml_source.hpp"
#include "telemetry/sysfs_source.hpp"

namespace tazmer::telemetry {

SourceChoice choose_source(GpuVendor vendor) {
    try {
        if (vendor == GpuVendor::nvidia) {
            NvmlSource::Opened nvml = NvmlSource::open(nvml_library_path());
            if (nvml.source) return {std::move(nvml.source), {}};
            return {nullptr, "no NVML: " + nvml.reason};
        }
        SysfsSource::Opened sysfs = SysfsSource::open(sysfs_root());
        if (sysfs.source) return {std::move(sysfs.source), {}};
        return {nullptr, "no amdgpu telemetry: " + sysfs.reason};
    } catch (const std::exception& error) {
        return {nullptr, std::string("no telemetry: ") + error.what()};
    }
}

}  // namespace tazmer::telemetry
