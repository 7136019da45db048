#pragma once
// AMD figures from the amdgpu driver's files: /sys/class/drm/cardN/device links to the
// PCI device folder (named by its address), which holds the clock levels and hwmon/.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "telemetry/telemetry_source.hpp"

namespace tazmer::telemetry {

inline constexpr std::string_view kAmdVendorId = "0x1002";

// The folder the sysfs paths start from: TAZMER_SYSFS_ROOT where set (tests lay out a
// fake tree there), otherwise "/".
std::filesystem::path sysfs_root();

// The current level of a pp_dpm_sclk listing ("0: 500Mhz\n1: 2100Mhz *\n") in hertz;
// empty when no level is starred or the starred one does not parse.
std::optional<std::uint64_t> parse_dpm_current_hertz(std::string_view listing);

// The amdgpu cards under `root`, by normal PCI address: their device folders.
std::map<std::string, std::filesystem::path> find_amdgpu_devices(const std::filesystem::path& root);

// The figures of one amdgpu device folder: whatever of them exists.
GpuReading read_amdgpu_device(const std::filesystem::path& device_folder);

class SysfsSource final : public TelemetrySource {
  public:
    struct Opened {
        std::unique_ptr<SysfsSource> source;  // null when no amdgpu card is there
        std::string reason;                   // why there is none, when null
    };

    static Opened open(const std::filesystem::path& root);

    std::string_view name() const override { return "amdgpu sysfs"; }
    // Looks the cards up again at every read: a driver reload renumbers them.
    std::vector<GpuReading> read(const std::vector<std::string>& pci_addresses) override;

  private:
    explicit SysfsSource(std::filesystem::path root) : root_(std::move(root)) {}
    std::filesystem::path root_;
};

}  // namespace tazmer::telemetry
