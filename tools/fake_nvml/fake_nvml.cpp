// A stand-in NVML for tests. Device K answers to the PCI address 0000:KK:00.0 (KK being K
// in hexadecimal) and reads its figures from whole numbers in files under
// $TAZMER_SIM_TELEMETRY_DIR/K/: temperature (°C), fan (%), power (W) and clock (MHz). A
// test rewrites them while a program runs; a missing file answers "not supported". Without
// TAZMER_SIM_TELEMETRY_DIR, initialisation fails as it does on a machine without the driver.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "telemetry/nvml_api.hpp"

namespace nvml = tazmer::telemetry::nvml;

namespace {

const char* telemetry_dir() {
    const char* dir = std::getenv("TAZMER_SIM_TELEMETRY_DIR");
    return dir != nullptr && *dir != '\0' ? dir : nullptr;
}

nvml::Device device_handle(unsigned index) {
    return reinterpret_cast<nvml::Device>(static_cast<std::uintptr_t>(index) + 1);
}

unsigned device_index(nvml::Device device) {
    return static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(device) - 1);
}

// The figure in `name` for the device: kNotSupported when the file is missing, kUnknown
// when it does not hold a whole number.
nvml::Return read_figure(nvml::Device device, const char* name, unsigned* value) {
    if (device == nullptr || value == nullptr) return nvml::kInvalidArgument;
    const char* dir = telemetry_dir();
    if (dir == nullptr) return nvml::kUnknown;
    std::ifstream in(std::string(dir) + "/" + std::to_string(device_index(device)) + "/" + name);
    if (!in) return nvml::kNotSupported;
    unsigned long long number = 0;
    std::string rest;
    if (!(in >> number) || number > 0xffffffffull || (in >> rest)) return nvml::kUnknown;
    *value = static_cast<unsigned>(number);
    return nvml::kSuccess;
}

}  // namespace

#define FAKE_NVML_EXPORT extern "C" __attribute__((visibility("default")))

FAKE_NVML_EXPORT nvml::Return nvmlInit_v2() {
    return telemetry_dir() != nullptr ? nvml::kSuccess : nvml::kDriverNotLoaded;
}

FAKE_NVML_EXPORT nvml::Return nvmlShutdown() {
    return nvml::kSuccess;
}

FAKE_NVML_EXPORT const char* nvmlErrorString(nvml::Return status) {
    switch (status) {
        case nvml::kSuccess:
            return "Success";
        case nvml::kInvalidArgument:
            return "Invalid Argument";
        case nvml::kNotSupported:
            return "Not Supported";
        case nvml::kNotFound:
            return "Not Found";
        case nvml::kDriverNotLoaded:
            return "Driver Not Loaded";
        default:
            return "Unknown Error";
    }
}

FAKE_NVML_EXPORT nvml::Return nvmlDeviceGetHandleByPciBusId_v2(const char* bus_id,
                                                               nvml::Device* device) {
    if (bus_id == nullptr || device == nullptr) return nvml::kInvalidArgument;
    unsigned domain = 0, bus = 0, slot = 0, function = 0;
    char tail = 0;
    if (std::sscanf(bus_id, "%x:%x:%x.%x%c", &domain, &bus, &slot, &function, &tail) != 4) {
        return nvml::kInvalidArgument;
    }
    if (domain != 0 || bus > 0xff || slot != 0 || function != 0) return nvml::kNotFound;
    *device = device_handle(bus);
    return nvml::kSuccess;
}

FAKE_NVML_EXPORT nvml::Return nvmlDeviceGetTemperature(nvml::Device device, unsigned sensor,
                                                       unsigned* celsius) {
    if (sensor != nvml::kTemperatureGpu) return nvml::kInvalidArgument;
    return read_figure(device, "temperature", celsius);
}

FAKE_NVML_EXPORT nvml::Return nvmlDeviceGetFanSpeed(nvml::Device device, unsigned* percent) {
    return read_figure(device, "fan", percent);
}

FAKE_NVML_EXPORT nvml::Return nvmlDeviceGetPowerUsage(nvml::Device device, unsigned* milliwatts) {
    if (milliwatts == nullptr) return nvml::kInvalidArgument;
    unsigned watts = 0;
    nvml::Return status = read_figure(device, "power", &watts);
    if (status != nvml::kSuccess) return status;
    if (watts > 0xffffffffu / 1000u) return nvml::kUnknown;
    *milliwatts = watts * 1000u;
    return nvml::kSuccess;
}

FAKE_NVML_EXPORT nvml::Return nvmlDeviceGetClockInfo(nvml::Device device, unsigned clock,
                                                     unsigned* megahertz) {
    if (clock != nvml::kClockGraphics) return nvml::kNotSupported;
    return read_figure(device, "clock", megahertz);
}
