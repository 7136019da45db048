/*
 * Reads AMD GPU figures from the amdgpu driver's sysfs tree, starting from a configurable root.
 * find_amdgpu_devices walks the numbered drm card entries and resolves each device link. It keeps
 * those whose vendor file matches kAmdVendorId, keyed by normal PCI address. read_amdgpu_device
 * gathers temperature, junction temperature, fan, power and core clock from the device folder and
 * its numbered hwmon folders, leaving empty any figure it cannot read. SysfsSource repeats the
 * card search at every read and matches the requested addresses against it.
 */
#include "telemetry/sysfs_source.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "telemetry/pci_address.hpp"

namespace tazmer::telemetry {
namespace fs = std::filesystem;
namespace {

// The whole file, or empty when it cannot be read. Sysfs files can exist and still fail
// to read (a sensor the card lacks answers with an error), which is an absent figure too.
std::optional<std::string> read_text(const fs::path& file) {
    std::ifstream in(file);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    // An empty file yields an empty string rather than nothing; read_number then rejects it.
    if (in.bad()) return std::nullopt;
    return text.str();
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
        text.remove_prefix(1);
    }
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
        text.remove_suffix(1);
    }
    return text;
}

// A file holding one whole number (sysfs values end with a newline).
std::optional<std::int64_t> read_number(const fs::path& file) {
    auto text = read_text(file);
    if (!text) return std::nullopt;
    std::string_view digits = trim(*text);
    std::int64_t value = 0;
    // Trimming first lets the trailing newline pass, and from_chars must consume every remaining
    // character: "42\n" gives 42, but "42 W" gives nothing.
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size()) {
        return std::nullopt;
    }
    return value;
}

// Entries of `folder` whose name is `prefix` followed by digits, in numeric order.
std::vector<fs::path> numbered_entries(const fs::path& folder, std::string_view prefix) {
    std::vector<std::pair<unsigned long, fs::path>> found;
    std::error_code error;
    // An error opening or advancing the iterator ends the walk quietly, so a missing folder yields
    // an empty list.
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        std::string name = it->path().filename().string();
        // The name must be longer than the prefix, so a bare "card" or "hwmon" is skipped.
        if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
        std::string_view digits = std::string_view(name).substr(prefix.size());
        // Entries such as "card0-DP-1" fail this all-digits check and are skipped.
        if (!std::all_of(digits.begin(), digits.end(),
                         [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
            continue;
        }
        found.emplace_back(std::strtoul(std::string(digits).c_str(), nullptr, 10), it->path());
    }
    // Sorting on the parsed number puts card10 after card2, unlike name order; equal numbers fall
    // back to path order.
    std::sort(found.begin(), found.end());
    std::vector<fs::path> paths;
    for (auto& entry : found) paths.push_back(std::move(entry.second));
    return paths;
}

// The first of the hwmon folders that has `file` as a number.
std::optional<std::int64_t> hwmon_number(const std::vector<fs::path>& hwmons,
                                         const std::string& file) {
    for (const fs::path& hwmon : hwmons) {
        // The first hwmon folder that yields a number wins; later folders are tried only when the
        // file is absent there or does not parse.
        if (auto value = read_number(hwmon / file)) return value;
    }
    return std::nullopt;
}

std::optional<double> junction_celsius(const std::vector<fs::path>& hwmons) {
    for (const fs::path& hwmon : hwmons) {
        // Sensors temp1 to temp8 are searched for the label "junction". A labelled sensor without
        // a readable input moves on to the next one; 85500 millidegrees becomes 85.5.
        for (int sensor = 1; sensor <= 8; ++sensor) {
            auto label = read_text(hwmon / fmt::format("temp{}_label", sensor));
            if (!label || trim(*label) != "junction") continue;
            if (auto millidegrees = read_number(hwmon / fmt::format("temp{}_input", sensor))) {
                return *millidegrees / 1000.0;
            }
        }
    }
    return std::nullopt;
}

std::optional<double> fan_percent(const std::vector<fs::path>& hwmons) {
    for (const fs::path& hwmon : hwmons) {
        auto rpm = read_number(hwmon / "fan1_input");
        auto max_rpm = read_number(hwmon / "fan1_max");
        // RPM against its maximum is preferred when both exist: 1500 of 3000 gives 50%, and
        // results outside 0 to 100 are clamped.
        if (rpm && max_rpm && *max_rpm > 0) {
            return std::clamp(100.0 * static_cast<double>(*rpm) / static_cast<double>(*max_rpm),
                              0.0, 100.0);
        }
        // The hwmon convention is a duty cycle of 0 to 255 where the driver names no maximum.
        if (auto pwm = read_number(hwmon / "pwm1")) {
            // A missing pwm1_max means 255, so a pwm1 of 128 gives about 50.2%.
            std::int64_t max_pwm = read_number(hwmon / "pwm1_max").value_or(255);
            if (max_pwm > 0) {
                return std::clamp(100.0 * static_cast<double>(*pwm) / static_cast<double>(max_pwm),
                                  0.0, 100.0);
            }
        }
    }
    return std::nullopt;
}

}  // namespace

fs::path sysfs_root() {
    const char* configured = std::getenv("TAZMER_SYSFS_ROOT");
    // An unset variable and an empty one both mean "/".
    return configured != nullptr && *configured != '\0' ? fs::path(configured) : fs::path("/");
}

std::optional<std::uint64_t> parse_dpm_current_hertz(std::string_view listing) {
    while (!listing.empty()) {
        std::size_t newline = listing.find('\n');
        // Each line is trimmed first, so a trailing space after the star does not hide it.
        std::string_view line = trim(listing.substr(0, newline));
        listing =
            newline == std::string_view::npos ? std::string_view{} : listing.substr(newline + 1);
        // "1: 2100Mhz *": index, colon, frequency with its unit, the star on the current one.
        if (line.empty() || line.back() != '*') continue;
        std::size_t colon = line.find(':');
        // Only the first starred line counts: if it lacks a colon or fails to parse, the result is
        // empty even when later lines are starred.
        if (colon == std::string_view::npos) return std::nullopt;
        // Takes the text between the colon and the star: "1: 2100Mhz *" gives "2100Mhz" after
        // trimming.
        std::string_view frequency = trim(line.substr(colon + 1, line.size() - colon - 2));
        std::uint64_t megahertz = 0;
        auto [end, error] =
            std::from_chars(frequency.data(), frequency.data() + frequency.size(), megahertz);
        std::string unit(end, frequency.data() + frequency.size());
        std::transform(unit.begin(), unit.end(), unit.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        // The unit is compared case-insensitively, so "Mhz" and "MHz" both pass, and 2100 MHz
        // yields 2100000000 Hz.
        if (error != std::errc{} || end == frequency.data() || unit != "mhz") return std::nullopt;
        return megahertz * 1'000'000u;
    }
    return std::nullopt;
}

std::map<std::string, fs::path> find_amdgpu_devices(const fs::path& root) {
    std::map<std::string, fs::path> devices;
    for (const fs::path& card : numbered_entries(root / "sys/class/drm", "card")) {
        std::error_code error;
        // canonical follows the cardN/device link to the PCI folder, whose name is the address; a
        // card whose link does not resolve is skipped.
        fs::path device = fs::canonical(card / "device", error);
        if (error) continue;
        auto address = parse_pci_address(device.filename().string());
        if (!address) continue;
        auto vendor = read_text(device / "vendor");
        if (!vendor || trim(*vendor) != kAmdVendorId) continue;
        // emplace keeps the first folder for an address, so two cards resolving to one device give
        // a single entry.
        devices.emplace(address->to_string(), device);
    }
    return devices;
}

GpuReading read_amdgpu_device(const fs::path& device_folder) {
    GpuReading reading;
    std::vector<fs::path> hwmons = numbered_entries(device_folder / "hwmon", "hwmon");

    if (auto millidegrees = hwmon_number(hwmons, "temp1_input")) {
        reading.temperature_celsius = *millidegrees / 1000.0;
    }
    reading.junction_temperature_celsius = junction_celsius(hwmons);
    reading.fan_percent = fan_percent(hwmons);
    auto microwatts = hwmon_number(hwmons, "power1_average");
    // power1_average is preferred, and power1_input is read only when no hwmon folder has the
    // average. Microwatts become watts: 150000000 gives 150.0.
    if (!microwatts) microwatts = hwmon_number(hwmons, "power1_input");
    if (microwatts) reading.power_watts = *microwatts / 1e6;

    if (auto levels = read_text(device_folder / "pp_dpm_sclk")) {
        reading.core_clock_hertz = parse_dpm_current_hertz(*levels);
    }
    // When pp_dpm_sclk is missing or has no usable starred level, freq1_input is taken as hertz; a
    // negative value is ignored.
    if (!reading.core_clock_hertz) {
        if (auto hertz = hwmon_number(hwmons, "freq1_input"); hertz && *hertz >= 0) {
            reading.core_clock_hertz = static_cast<std::uint64_t>(*hertz);
        }
    }
    return reading;
}

SysfsSource::Opened SysfsSource::open(const fs::path& root) {
    fs::path drm = root / "sys/class/drm";
    std::error_code error;
    // A missing drm folder and a folder without amdgpu cards give different reasons.
    if (!fs::is_directory(drm, error)) return {nullptr, fmt::format("{} not found", drm.string())};
    // A root with no amdgpu card at open yields no source at all.
    if (find_amdgpu_devices(root).empty()) {
        return {nullptr, fmt::format("no amdgpu card under {}", drm.string())};
    }
    return {std::unique_ptr<SysfsSource>(new SysfsSource(root)), {}};
}

std::vector<GpuReading> SysfsSource::read(const std::vector<std::string>& pci_addresses) {
    // The search is repeated at each read, so a card renumbered since the last read is still found
    // by its address.
    std::map<std::string, fs::path> devices = find_amdgpu_devices(root_);
    std::vector<GpuReading> readings;
    readings.reserve(pci_addresses.size());
    for (const std::string& text : pci_addresses) {
        auto address = parse_pci_address(text);
        // An empty or malformed address, or one without a matching card, gets an empty reading in
        // its slot, keeping the output aligned with the input.
        auto found = address ? devices.find(address->to_string()) : devices.end();
        readings.push_back(found != devices.end() ? read_amdgpu_device(found->second)
                                                  : GpuReading{});
    }
    return readings;
}

}  // namespace tazmer::telemetry
