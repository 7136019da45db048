/*
 * Builds sysfs trees under a temporary folder and checks SysfsSource against them. open() finds
 * cards under sys/class/drm whose vendor file holds add_card's default vendor. read() maps each
 * PCI address to a card's device folder and turns its hwmon files and pp_dpm_sclk into a
 * GpuReading. The cases cover unit conversions, which file wins when several give the same figure,
 * answering addresses in order with empty readings for unknown ones, the reasons open() gives when
 * it finds nothing, choose_source's use of TAZMER_SYSFS_ROOT, and parsing of the starred clock
 * level.
 */
#include "telemetry/sysfs_source.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "telemetry/choose_source.hpp"
#include "temp_folder.hpp"

namespace tazmer::telemetry {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;
using testing::write_file;

// A sysfs tree as the kernel lays it out: /sys/class/drm/cardN links to the card's folder
// under its PCI device, whose "device" links back to the device folder named by its address.
class FakeSysfs {
  public:
    FakeSysfs() : root_("tazmer_sysfs_") {}

    const fs::path& root() const { return root_.path(); }

    // Adds cardN for the device at `address` and returns the device folder.
    fs::path add_card(int n, const std::string& address, const std::string& vendor = "0x1002") {
        const std::string card_name = "card" + std::to_string(n);
        // The device folder is named by the address itself under one fixed PCI root, so this
        // folder name is what read() must match an address against.
        fs::path device = root() / "sys/devices/pci0000:00" / address;
        write_file(device / "vendor", vendor + "\n");
        fs::create_directories(device / "drm" / card_name);
        // From <device>/drm/cardN, three levels up is pci0000:00, so the device link resolves back
        // to the device folder.
        fs::create_symlink(fs::path("../../../") / address, device / "drm" / card_name / "device");
        fs::path drm = root() / "sys/class/drm";
        fs::create_directories(drm);
        // Seen from sys/class/drm, two levels up is sys, so sys/class/drm/cardN resolves to
        // <device>/drm/cardN, as the kernel's link does.
        fs::create_symlink(fs::path("../../devices/pci0000:00") / address / "drm" / card_name,
                           drm / card_name);
        // A connector beside the card, as real trees have: not a card.
        fs::create_directories(drm / (card_name + "-DP-1"));
        return device;
    }

  private:
    TempFolder root_;
};

// Opens a fresh source on every call, so the tree is read as it is at that moment. A failed open
// is recorded as a test failure and gives an empty reading.
GpuReading read_one(const fs::path& root, const std::string& address) {
    SysfsSource::Opened opened = SysfsSource::open(root);
    EXPECT_TRUE(opened.source) << opened.reason;
    if (!opened.source) return {};
    return opened.source->read({address}).at(0);
}

TEST(SysfsSourceTest, ReadsEveryFigureOfAFullCard) {
    FakeSysfs sysfs;
    fs::path device = sysfs.add_card(1, "0000:0a:00.0");
    fs::path hwmon = device / "hwmon/hwmon3";
    // hwmon temperatures are in millidegrees. The edge-labelled input gives the temperature (62000
    // is 62.0) and the junction-labelled one the junction figure (75500 is 75.5). The mem sensor
    // fills no field.
    write_file(hwmon / "temp1_label", "edge\n");
    write_file(hwmon / "temp1_input", "62000\n");
    write_file(hwmon / "temp2_label", "junction\n");
    write_file(hwmon / "temp2_input", "75500\n");
    write_file(hwmon / "temp3_label", "mem\n");
    write_file(hwmon / "temp3_input", "90000\n");
    // The fan percentage is fan1_input over fan1_max: 1500 of 3000 is 50%. pwm1 at 255 would read
    // 100% on its own, but it is not used.
    write_file(hwmon / "fan1_input", "1500\n");
    write_file(hwmon / "fan1_max", "3000\n");
    write_file(hwmon / "pwm1", "255\n");  // the RPM figures come first
    // Power is in microwatts, so 180250000 is 180.25 W.
    write_file(hwmon / "power1_average", "180250000\n");
    write_file(hwmon / "freq1_input", "1000000000\n");
    // The starred level, 2100 MHz, wins over freq1_input's 1 GHz.
    write_file(device / "pp_dpm_sclk", "0: 500Mhz\n1: 2100Mhz *\n2: 2500Mhz\n");

    GpuReading expected;
    expected.temperature_celsius = 62.0;
    expected.junction_temperature_celsius = 75.5;
    expected.fan_percent = 50.0;
    expected.power_watts = 180.25;
    expected.core_clock_hertz = 2'100'000'000u;
    // CUDA-style upper-case digits match the driver's lower-case folder name.
    EXPECT_EQ(read_one(sysfs.root(), "0000:0A:00.0"), expected);
}

TEST(SysfsSourceTest, FallsBackToTheOtherFileOfEachFigure) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> hwmon_files;
        const char* pp_dpm_sclk;  // null: no such file
        GpuReading expected;
    };
    auto reading = [](std::optional<double> fan, std::optional<double> power,
                      std::optional<std::uint64_t> clock) {
        GpuReading r;
        r.fan_percent = fan;
        r.power_watts = power;
        r.core_clock_hertz = clock;
        return r;
    };
    // Traces: 51 out of pwm1_max 204 is 25%, and 95000000 µW is 95 W. 102 out of the default 255
    // is 40%. 3300 out of 3000 is capped at 100%. With no starred level the clock comes from
    // freq1_input. When power1_average is empty, power1_input's 7000000 gives 7 W, and the n/a
    // temperature is absent.
    const std::vector<Case> cases = {
        {"pwm with its maximum, power1_input, freq1_input",
         {{"pwm1", "51"},
          {"pwm1_max", "204"},
          {"power1_input", "95000000"},
          {"freq1_input", "1800000000"}},
         nullptr,
         reading(25.0, 95.0, 1'800'000'000u)},
        {"fan1_input without fan1_max uses pwm (0 to 255 without pwm1_max)",
         {{"fan1_input", "2000"}, {"pwm1", "102"}},
         nullptr,
         reading(40.0, std::nullopt, std::nullopt)},
        {"no level starred: freq1_input",
         {{"freq1_input", "1200000000"}},
         "0: 500Mhz\n1: 2100Mhz\n",
         reading(std::nullopt, std::nullopt, 1'200'000'000u)},
        {"a fan above its maximum reads 100%",
         {{"fan1_input", "3300"}, {"fan1_max", "3000"}},
         nullptr,
         reading(100.0, std::nullopt, std::nullopt)},
        {"garbage in a file is an absent figure",
         {{"temp1_input", "n/a"}, {"power1_average", ""}, {"power1_input", "7000000"}},
         nullptr,
         reading(std::nullopt, 7.0, std::nullopt)},
    };
    // Each case builds its own tree, so one case's files never reach the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSysfs sysfs;
        fs::path device = sysfs.add_card(0, "0000:03:00.0");
        for (const auto& [file, text] : c.hwmon_files)
            write_file(device / "hwmon/hwmon0" / file, text);
        if (c.pp_dpm_sclk != nullptr) write_file(device / "pp_dpm_sclk", c.pp_dpm_sclk);
        EXPECT_EQ(read_one(sysfs.root(), "0000:03:00.0"), c.expected);
    }
}

TEST(SysfsSourceTest, AnswersEveryAddressInOrderAndSkipsOtherVendors) {
    FakeSysfs sysfs;
    fs::path first = sysfs.add_card(0, "0000:03:00.0");
    write_file(first / "hwmon/hwmon1/temp1_input", "55000");
    sysfs.add_card(1, "0000:04:00.0");  // no hwmon at all: every figure absent
    // This card has another vendor id. open() still succeeds through the other cards, and this
    // address reads empty even though a temperature file exists.
    fs::path nvidia = sysfs.add_card(2, "0000:05:00.0", "0x10de");
    write_file(nvidia / "hwmon/hwmon2/temp1_input", "70000");
    // Card number 10 is found by its address wherever its name sorts among the cards, and it
    // answers the first address.
    fs::path fourth = sysfs.add_card(10, "0000:06:00.0");
    write_file(fourth / "hwmon/hwmon0/temp1_input", "81000");

    SysfsSource::Opened opened = SysfsSource::open(sysfs.root());
    ASSERT_TRUE(opened.source) << opened.reason;
    EXPECT_EQ(opened.source->name(), "amdgpu sysfs");
    // There is one reading per address, in the order asked, including for the empty string and an
    // unparsable address.
    std::vector<GpuReading> readings = opened.source->read(
        {"0000:06:00.0", "", "0000:05:00.0", "0000:04:00.0", "not an address", "0000:03:00.0"});
    ASSERT_EQ(readings.size(), 6u);
    EXPECT_EQ(readings[0].temperature_celsius, 81.0);
    EXPECT_TRUE(readings[1].empty());
    EXPECT_TRUE(readings[2].empty()) << "a card of another vendor is not read";
    EXPECT_TRUE(readings[3].empty());
    EXPECT_TRUE(readings[4].empty());
    EXPECT_EQ(readings[5].temperature_celsius, 55.0);
}

TEST(SysfsSourceTest, SaysWhyThereIsNoSource) {
    // An empty root lacks sys/class/drm. A tree holding only a card of the other vendor gets a
    // different reason.
    TempFolder empty("tazmer_sysfs_empty_");
    SysfsSource::Opened none = SysfsSource::open(empty.path());
    EXPECT_FALSE(none.source);
    EXPECT_NE(none.reason.find("sys/class/drm not found"), std::string::npos) << none.reason;

    FakeSysfs nvidia_only;
    nvidia_only.add_card(0, "0000:01:00.0", "0x10de");
    SysfsSource::Opened other = SysfsSource::open(nvidia_only.root());
    EXPECT_FALSE(other.source);
    EXPECT_NE(other.reason.find("no amdgpu card under"), std::string::npos) << other.reason;

    ::setenv("TAZMER_SYSFS_ROOT", nvidia_only.root().c_str(), 1);
    // choose_source takes its root from TAZMER_SYSFS_ROOT and puts "no amdgpu telemetry: " before
    // open()'s reason.
    SourceChoice choice = choose_source(GpuVendor::amd);
    EXPECT_FALSE(choice.source);
    EXPECT_EQ(choice.reason.rfind("no amdgpu telemetry: no amdgpu card under ", 0), 0u)
        << choice.reason;

    FakeSysfs amd;
    amd.add_card(0, "0000:03:00.0");
    ::setenv("TAZMER_SYSFS_ROOT", amd.root().c_str(), 1);
    choice = choose_source(GpuVendor::amd);
    ASSERT_TRUE(choice.source) << choice.reason;
    EXPECT_EQ(choice.source->name(), "amdgpu sysfs");
    ::unsetenv("TAZMER_SYSFS_ROOT");
}

TEST(SysfsSourceTest, ParsesTheStarredClockLevel) {
    struct Case {
        const char* listing;
        std::optional<std::uint64_t> hertz;
    };
    // Only the line marked with * counts. Its number must end in Mhz or MHz and is multiplied by a
    // million. The level label need not be a number, as "S" shows, and the last line may lack a
    // newline. A non-numeric or unit-less value, or no star at all, gives no clock.
    const std::vector<Case> cases = {
        {"0: 500Mhz\n1: 2100Mhz *\n2: 2500Mhz\n", 2'100'000'000u},
        {"0: 500Mhz *\n1: 2100Mhz\n", 500'000'000u},
        {"S: 19Mhz *\n0: 500Mhz\n", 19'000'000u},  // the sleep level of newer cards
        {"0: 800MHz\n1: 1340MHz *", 1'340'000'000u},
        {"0: 500Mhz\n1: 2100Mhz\n", std::nullopt},
        {"1: fastMhz *\n", std::nullopt},
        {"1: 2100 *\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.listing);
        EXPECT_EQ(parse_dpm_current_hertz(c.listing), c.hertz);
    }
}

}  // namespace
}  // namespace tazmer::telemetry
