#pragma once
// Where a device sits on the PCI bus, as far as its OpenCL driver tells: through
// cl_khr_pci_bus_info, or AMD's topology query on drivers that predate it.

#include <CL/cl.h>

#include <compare>
#include <cstdint>
#include <optional>
#include <string>

#include "opencl/cl_api.hpp"

namespace tazmer::opencl {

struct PciAddress {
    std::uint32_t domain = 0;
    std::uint32_t bus = 0;
    std::uint32_t device = 0;
    std::uint32_t function = 0;

    // Domain, bus, device, function: the order of the slots on the machine.
    auto operator<=>(const PciAddress&) const = default;
};

// "dddd:bb:dd.f" in lower-case hexadecimal, the form sysfs and NVML use.
std::string format_pci_address(const PciAddress& address);

// The device's address; empty when its driver reports none (PoCL's CPU device).
std::optional<PciAddress> query_pci_address(cl_device_id device, const ClApi& api = real_cl_api());

}  // namespace tazmer::opencl
