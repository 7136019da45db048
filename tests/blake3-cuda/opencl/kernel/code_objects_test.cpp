// The embedded AMDGPU code objects, read back out of the program's own table and
// inspected with llvm-readelf: the kernel, its interface and the limits the loaders rely on.

#include "opencl/kernel/code_objects.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace tazmer::opencl {
namespace {

// readelf's YAML metadata with every run of white space collapsed to one space.
std::string metadata_notes(const CodeObject& object) {
    // mkstemp rewrites the trailing XXXXXX of path in place, so path names the created file
    // afterwards; readelf is given that file, holding a copy of the embedded image.
    char path[] = "/tmp/tazmer-code-object-XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, object.image, object.length), static_cast<ssize_t>(object.length));
    close(fd);
    // TAZMER_LLVM_READELF overrides the tool, otherwise llvm-readelf-16 is looked up on PATH; the
    // 2>&1 folds readelf's own errors into the captured text, so they appear in the notes the
    // failed expectations print.
    const char* readelf = std::getenv("TAZMER_LLVM_READELF");
    const std::string command =
        std::string(readelf ? readelf : "llvm-readelf-16") + " --notes " + path + " 2>&1";
    std::string out;
    // If popen fails, out stays empty and every has() check in the test below fails instead of the
    // test crashing.
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        while (std::fgets(buffer, sizeof(buffer), pipe)) out += buffer;
        pclose(pipe);
    }
    std::remove(path);
    // Collapsing white space lets the tests match YAML keys and values as one-line substrings such
    // as "amdhsa.version: - 1 - 1 ", whatever the indentation and line breaks.
    return std::regex_replace(out, std::regex("\\s+"), " ");
}

TEST(AmdgpuCodeObjects, TableListsEveryDeviceInLookupOrder) {
    const std::vector<std::string_view> expected = {
        "gfx1030", "gfx1031", "gfx1032", "gfx1011", "gfx1012", "gfx90c", "gfx906",
        "gfx900",  "gfx1034", "gfx1035", "gfx1100", "gfx1101", "gfx1102"};
    ASSERT_EQ(kCodeObjectCount, expected.size());
    for (std::size_t i = 0; i < kCodeObjectCount; ++i) {
        EXPECT_EQ(kCodeObjects[i].device_name, expected[i]);
    }
    // Spot checks tie table entries to the generated arrays by pointer and length, so a
    // mislabelled entry fails even when its name is right.
    EXPECT_EQ(kCodeObjects[0].image, gfx1030_blake3_bin);
    EXPECT_EQ(kCodeObjects[0].length, gfx1030_blake3_bin_len);
    EXPECT_EQ(kCodeObjects[7].image, gfx900_blake3_bin);
    EXPECT_EQ(kCodeObjects[12].length, gfx1102_blake3_bin_len);
}

TEST(AmdgpuCodeObjects, EachHoldsTheKernelForItsDevice) {
    for (std::size_t i = 0; i < kCodeObjectCount; ++i) {
        const CodeObject& object = kCodeObjects[i];
        const std::string device = object.device_name;
        SCOPED_TRACE(device);
        // The length check keeps the four-byte ELF magic read below in bounds.
        ASSERT_GT(object.length, 4u);
        EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(object.image), 4),
                  "\x7f"
                  "ELF");
        const std::string notes = metadata_notes(object);
        const auto has = [&](const std::string& text) {
            return notes.find(text) != std::string::npos;
        };
        // The trailing space makes the target end right after the device name, so anything
        // appended to that name does not match.
        EXPECT_TRUE(has("amdhsa.target: amdgcn-amd-amdhsa--" + device + " ")) << notes;
        EXPECT_TRUE(has("amdhsa.version: - 1 - 1 ")) << "code object v4";
        EXPECT_TRUE(has(".symbol: d_find_nonce_opencl.kd "));
        EXPECT_TRUE(has(".max_flat_workgroup_size: 256 "));
        // Device names beginning gfx9 (gfx90c, gfx906, gfx900) expect 64-lane wavefronts; every
        // other entry expects 32.
        EXPECT_TRUE(
            has(".wavefront_size: " + std::string(device.starts_with("gfx9") ? "64" : "32")));
        // The state stays in registers: no private (scratch) memory, no vector spills.
        EXPECT_TRUE(has(".private_segment_fixed_size: 0 "));
        EXPECT_TRUE(has(".vgpr_spill_count: 0 "));

        // The seven kernel arguments, in order.
        const std::regex type_name(R"(\.type_name: '?([a-z]+\*?)'?)");
        std::vector<std::string> types;
        for (std::sregex_iterator it(notes.begin(), notes.end(), type_name), end; it != end; ++it) {
            types.push_back((*it)[1]);
        }
        EXPECT_EQ(types, (std::vector<std::string>{"ulong*", "uint*", "uint", "ulong", "uint",
                                                   "uint*", "uchar*"}));
    }
}

}  // namespace
}  // namespace tazmer::opencl
