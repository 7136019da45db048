/*
 * Parses and prints PCI addresses so that differently written forms compare equal as strings.
 * parse_pci_address splits on colons and checks each hexadecimal field against its width and
 * range. to_string prints the fixed lower-case form that both sources use as a lookup key.
 */
#include "telemetry/pci_address.hpp"

#include <fmt/format.h>

#include <charconv>
#include <vector>

namespace tazmer::telemetry {
namespace {

// A hexadecimal field of 1 to max_digits digits, no sign, no prefix.
std::optional<std::uint32_t> hex_field(std::string_view text, std::size_t max_digits,
                                       std::uint32_t max_value) {
    // Width is checked first; a "0x" prefix stops from_chars at the x and then fails the end check
    // below.
    if (text.empty() || text.size() > max_digits) return std::nullopt;
    std::uint32_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (error != std::errc{} || end != text.data() + text.size() || value > max_value) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

std::string PciAddress::to_string() const {
    // Domain 0, bus 0x0a, device 0, function 1 prints as "0000:0a:00.1"; a domain above 0xffff
    // simply prints with more digits.
    return fmt::format("{:04x}:{:02x}:{:02x}.{:x}", domain, bus, device, function);
}

std::optional<PciAddress> parse_pci_address(std::string_view text) {
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        std::size_t colon = text.find(':', start);
        // When no colon is left, colon - start wraps and substr takes the rest. Every piece, empty
        // ones included, is kept: "01:00.0" gives two parts and "::" gives three empty ones.
        parts.push_back(text.substr(start, colon - start));
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    // Two parts mean the short form with domain 0; three carry a domain.
    if (parts.size() != 2 && parts.size() != 3) return std::nullopt;
    std::string_view last = parts.back();
    std::size_t dot = last.find('.');
    if (dot == std::string_view::npos) return std::nullopt;

    PciAddress address;
    if (parts.size() == 3) {
        auto domain = hex_field(parts[0], 8, 0xffffffffu);
        if (!domain) return std::nullopt;
        address.domain = *domain;
    }
    auto bus = hex_field(parts[parts.size() - 2], 2, 0xff);
    // Device numbers stop at 0x1f and functions at 7, so "01:20.0" and "01:00.8" are both
    // rejected.
    auto device = hex_field(last.substr(0, dot), 2, 0x1f);
    auto function = hex_field(last.substr(dot + 1), 1, 7);
    if (!bus || !device || !function) return std::nullopt;
    address.bus = *bus;
    address.device = *device;
    address.function = *function;
    return address;
}

}  // namespace tazmer::telemetry
