#pragma once
// PCI addresses as the drivers write them (domain:bus:device.function, hexadecimal).
// CUDA writes upper-case digits, sysfs lower-case; both sources compare the normal form.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tazmer::telemetry {

struct PciAddress {
    std::uint32_t domain = 0;
    std::uint32_t bus = 0;
    std::uint32_t device = 0;
    std::uint32_t function = 0;

    // "0000:01:00.0": four-digit domain, lower-case hexadecimal.
    std::string to_string() const;
    friend bool operator==(const PciAddress&, const PciAddress&) = default;
};

// Reads "DDDD:BB:DD.F" (any case, a domain of up to 8 digits) or the short "BB:DD.F"
// (domain 0). Empty for anything else, including out-of-range parts.
std::optional<PciAddress> parse_pci_address(std::string_view text);

}  // namespace tazmer::telemetry
