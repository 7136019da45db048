/*
 * Drives the NVML telemetry source through choose_source, using the library named by
 * TAZMER_NVML_LIBRARY, which takes its figures from per-device folders under
 * TAZMER_SIM_TELEMETRY_DIR. The fixture sets both variables for each test and clears them
 * afterwards. set_figure writes one file per device and figure, and each read of the source sees
 * the files as they are at that moment. The tests cover how PCI addresses map to devices, absent
 * or unparsable figures, and the reason given for each way opening can fail.
 */
#include "telemetry/nvml_source.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "telemetry/choose_source.hpp"
#include "temp_folder.hpp"

namespace tazmer::telemetry {
namespace {

using testing::TempFolder;
using testing::write_file;

// The stand-in NVML with its figure folder; the environment is put back afterwards.
class NvmlSourceTest : public ::testing::Test {
  protected:
    // Both variables are overwritten for every test, so a value left by an earlier test never
    // leaks in. The library path comes from the TAZMER_FAKE_NVML_PATH macro.
    NvmlSourceTest() : figures_("tazmer_nvml_") {
        ::setenv("TAZMER_SIM_TELEMETRY_DIR", figures_.path().c_str(), 1);
        ::setenv("TAZMER_NVML_LIBRARY", TAZMER_FAKE_NVML_PATH, 1);
    }
    ~NvmlSourceTest() override {
        ::unsetenv("TAZMER_SIM_TELEMETRY_DIR");
        ::unsetenv("TAZMER_NVML_LIBRARY");
    }

    // Files land at <folder>/<device>/<name> with the device in decimal. write_file renames each
    // file into place, so a read never sees half a file.
    void set_figure(unsigned device, const std::string& name, const std::string& value) {
        write_file(figures_.path() / std::to_string(device) / name, value);
    }

    TempFolder figures_;
};

TEST_F(NvmlSourceTest, ReadsTheFiguresAsTheyChange) {
    set_figure(0, "temperature", "62\n");
    set_figure(0, "fan", "70");
    set_figure(0, "power", "180");
    set_figure(0, "clock", "1800");
    set_figure(1, "temperature", "85");  // and nothing else: no fan, power or clock
    set_figure(10, "power", "95");       // device 10 is bus 0x0a

    SourceChoice choice = choose_source(GpuVendor::nvidia);
    ASSERT_TRUE(choice.source) << choice.reason;
    EXPECT_EQ(choice.source->name(), "NVML");
    // Devices are found by bus number: 00 is device 0, 01 is device 1, and upper-case 0A is device
    // 10. Bus 02 has no folder. Readings come back in the order of the addresses, one per address.
    const std::vector<std::string> addresses = {"0000:00:00.0", "0000:01:00.0", "0000:0A:00.0",
                                                "0000:02:00.0", ""};
    std::vector<GpuReading> readings = choice.source->read(addresses);
    ASSERT_EQ(readings.size(), 5u);

    GpuReading full;
    full.temperature_celsius = 62.0;
    full.fan_percent = 70.0;
    full.power_watts = 180.0;
    full.core_clock_hertz = 1'800'000'000u;
    EXPECT_EQ(readings[0], full);
    GpuReading hot;
    hot.temperature_celsius = 85.0;
    EXPECT_EQ(readings[1], hot);
    EXPECT_EQ(readings[2].power_watts, 95.0);
    EXPECT_TRUE(readings[3].empty()) << "no files: every figure absent";
    EXPECT_TRUE(readings[4].empty()) << "no address";

    // A test rewrites the files while the reader runs: the next read sees them.
    set_figure(1, "temperature", "60");
    // An unparsable fan value leaves only that figure absent; the same device's power still reads
    // 180.
    set_figure(0, "fan", "not a number");
    readings = choice.source->read(addresses);
    EXPECT_EQ(readings[1].temperature_celsius, 60.0);
    EXPECT_FALSE(readings[0].fan_percent);
    EXPECT_EQ(readings[0].power_watts, 180.0);
}

TEST_F(NvmlSourceTest, EveryFailureToOpenIsAReason) {
    struct Case {
        const char* name;
        std::string library;
        bool figures_dir;
        std::string reason_start;
    };
    // The last case unsets the figure folder, so the library loads but its initialisation reports
    // failure. Each expected reason is only the start of the real one.
    const std::vector<Case> cases = {
        {"no library", "/nonexistent/libnvidia-ml.so.1", true,
         "no NVML: /nonexistent/libnvidia-ml.so.1: cannot open shared object file"},
        {"a library without the calls", "libc.so.6", true, "no NVML: libc.so.6 has no nvmlInit_v2"},
        {"initialisation fails", TAZMER_FAKE_NVML_PATH, false,
         "no NVML: nvmlInit_v2 failed: Driver Not Loaded (9)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::setenv("TAZMER_NVML_LIBRARY", c.library.c_str(), 1);
        if (!c.figures_dir) ::unsetenv("TAZMER_SIM_TELEMETRY_DIR");
        SourceChoice choice = choose_source(GpuVendor::nvidia);
        EXPECT_FALSE(choice.source);
        // rfind with position 0 returns 0 only when the reason begins with reason_start, so this
        // is a prefix match.
        EXPECT_EQ(choice.reason.rfind(c.reason_start, 0), 0u) << choice.reason;
    }
}

// Runs without the fixture and changes the process environment, so it unsets the variable at the
// end and later tests see the default again.
TEST(NvmlLibraryPathTest, IsTheDriversLibraryUnlessTheEnvironmentNamesAnother) {
    ::unsetenv("TAZMER_NVML_LIBRARY");
    EXPECT_EQ(nvml_library_path(), "libnvidia-ml.so.1");
    ::setenv("TAZMER_NVML_LIBRARY", "/opt/test/libfake.so", 1);
    EXPECT_EQ(nvml_library_path(), "/opt/test/libfake.so");
    ::unsetenv("TAZMER_NVML_LIBRARY");
}

}  // namespace
}  // namespace tazmer::telemetry
