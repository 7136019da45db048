#pragma once
// The few NVML calls the miner uses, declared from NVML's public documentation: every
// call returns a status (0 success) and devices are opaque pointers. Both the NVML source
// and the stand-in library use these declarations, so they cannot drift apart.

namespace tazmer::telemetry::nvml {

using Return = int;
using Device = struct OpaqueDevice*;

inline constexpr Return kSuccess = 0;
inline constexpr Return kInvalidArgument = 2;
inline constexpr Return kNotSupported = 3;
inline constexpr Return kNotFound = 6;
inline constexpr Return kDriverNotLoaded = 9;
inline constexpr Return kUnknown = 999;

inline constexpr unsigned kTemperatureGpu = 0;  // the sensor type of the GPU die
inline constexpr unsigned kClockGraphics = 0;   // the clock type of the graphics domain

using InitFn = Return();
using ShutdownFn = Return();
using ErrorStringFn = const char*(Return);
using HandleByPciBusIdFn = Return(const char* bus_id, Device* device);
using TemperatureFn = Return(Device device, unsigned sensor, unsigned* celsius);
using FanSpeedFn = Return(Device device, unsigned* percent);
using PowerUsageFn = Return(Device device, unsigned* milliwatts);
using ClockInfoFn = Return(Device device, unsigned clock, unsigned* megahertz);

}  // namespace tazmer::telemetry::nvml
