/*
 * Checks that parse_pci_address accepts the address spellings the drivers write and prints each
 * one as domain:bus:device.function, with a four-digit domain and lower-case hex. It also checks
 * that malformed addresses are refused.
 */
#include "telemetry/pci_address.hpp"

#include <gtest/gtest.h>

namespace tazmer::telemetry {
namespace {

TEST(PciAddressTest, ReadsTheDriversFormsIntoOneNormalForm) {
    struct Case {
        const char* text;
        const char* normal;  // null: refused
    };
    // A missing domain becomes 0000. The refused forms break a field's width, a field's range or
    // the separators, and a trailing space is refused too.
    const Case cases[] = {
        {"0000:01:00.0", "0000:01:00.0"},
        {"0000:0A:1f.7", "0000:0a:1f.7"},      // CUDA writes upper case
        {"00000000:65:00.0", "0000:65:00.0"},  // NVML's eight-digit domain
        {"0001:03:00.1", "0001:03:00.1"},
        {"03:00.0", "0000:03:00.0"},
        {"", nullptr},
        {"0000:01:00", nullptr},
        {"0000:100:00.0", nullptr},
        {"0000:01:20.0", nullptr},  // device numbers end at 0x1f
        {"0000:01:00.8", nullptr},  // functions end at 7
        {"0000:01:00.0 ", nullptr},
        {"0000:-1:00.0", nullptr},
        {"a:b:c:d.0", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto address = parse_pci_address(c.text);
        if (c.normal == nullptr) {
            EXPECT_FALSE(address);
        } else {
            ASSERT_TRUE(address);
            EXPECT_EQ(address->to_string(), c.normal);
        }
    }
}

}  // namespace
}  // namespace tazmer::telemetry
