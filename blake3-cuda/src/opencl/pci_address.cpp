/*
 * Reads a device's PCI address, asking first for the cl_khr_pci_bus_info record and, when the
 * driver refuses that query, for AMD's topology record, which counts only when it describes a PCIe
 * device. Addresses also format as text for display.
 */
#include "opencl/pci_address.hpp"

#include <CL/cl_ext.h>

#include <cstdio>

namespace tazmer::opencl {
namespace {

std::optional<PciAddress> khr_bus_info(cl_device_id device, const ClApi& api) {
    cl_device_pci_bus_info_khr info{};
    if (api.get_device_info(device, CL_DEVICE_PCI_BUS_INFO_KHR, sizeof info, &info, nullptr) !=
        CL_SUCCESS) {
        return std::nullopt;
    }
    return PciAddress{info.pci_domain, info.pci_bus, info.pci_device, info.pci_function};
}

// AMD's record carries no domain (taken as 0) and keeps the numbers in signed chars:
// buses from 0x80 up would read negative without the cast.
std::optional<PciAddress> amd_topology(cl_device_id device, const ClApi& api) {
    cl_device_topology_amd topology{};
    if (api.get_device_info(device, CL_DEVICE_TOPOLOGY_AMD, sizeof topology, &topology, nullptr) !=
            CL_SUCCESS ||
        topology.raw.type != CL_DEVICE_TOPOLOGY_TYPE_PCIE_AMD) {
        return std::nullopt;
    }
    const auto byte = [](cl_char value) {
        return std::uint32_t{static_cast<unsigned char>(value)};
    };
    return PciAddress{0, byte(topology.pcie.bus), byte(topology.pcie.device),
                      byte(topology.pcie.function)};
}

}  // namespace

std::string format_pci_address(const PciAddress& address) {
    char text[32];
    std::snprintf(text, sizeof text, "%04x:%02x:%02x.%x", address.domain, address.bus,
                  address.device, address.function);
    return text;
}

std::optional<PciAddress> query_pci_address(cl_device_id device, const ClApi& api) {
    // An answer to the KHR query is used as it stands, even on drivers that also answer the AMD
    // query.
    if (auto address = khr_bus_info(device, api)) return address;
    return amd_topology(device, api);
}

}  // namespace tazmer::opencl
