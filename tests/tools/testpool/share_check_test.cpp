#include "share_check.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <numeric>

#include "support/process.hpp"

namespace tazmer::testpool {
namespace {

using namespace std::chrono_literals;

std::vector<std::uint8_t> pattern(std::size_t length) {
    std::vector<std::uint8_t> bytes(length);
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(i % 251);
    return bytes;
}

// The 180 bytes of the pattern i % 251 already have the layout of a mined header, so the
// share of nonce 0x0001020304050607 with graffiti bytes 148..179 of the pattern is the
// hash of the plain pattern: the reference value below, and whatever b3sum says.
TEST(ShareCheckTest, DigestMatchesReferenceVectorAndB3sum) {
    const auto header = pattern(kMinHeaderLength);
    const std::string graffiti(header.begin() + kGraffitiOffset, header.end());
    const auto digest = share_digest(header, graffiti, 0x0001020304050607ULL);
    ASSERT_TRUE(digest);
    EXPECT_EQ(encode_hex(*digest),
              "0147415f175cc3336f70466c43558133769c06815ddcaf30a55d11158efe90b9");

    const auto file = std::filesystem::temp_directory_path() /
                      ("share_check_test_" + std::to_string(::getpid()) + ".bin");
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(header.data()),
               static_cast<std::streamsize>(header.size()));
    const auto b3sum =
        tazmer::testing::run_process("/usr/bin/b3sum", {"--no-names", file.string()});
    std::filesystem::remove(file);
    ASSERT_EQ(b3sum.exit_status, 0) << b3sum.err;
    EXPECT_EQ(b3sum.out, encode_hex(*digest) + "\n");
}

TEST(ShareCheckTest, NonceAndGraffitiLandWhereTheMinerPutsThem) {
    auto header = pattern(200);  // the miner hashes every byte of a longer header
    const auto base = share_digest(header, "g", 7);
    ASSERT_TRUE(base);

    auto changed_nonce_field = header;  // overwritten by the nonce
    changed_nonce_field[3] ^= 1;
    auto changed_graffiti_field = header;  // overwritten by the padded graffiti
    changed_graffiti_field[179] ^= 1;
    EXPECT_EQ(share_digest(changed_nonce_field, "g", 7), base);
    EXPECT_EQ(share_digest(changed_graffiti_field, "g", 7), base);

    EXPECT_NE(share_digest(header, "g", 8), base);
    EXPECT_NE(share_digest(header, "h", 7), base);
    for (const std::size_t byte : {100, 180, 199}) {
        auto changed_body = header;
        changed_body[byte] ^= 1;
        EXPECT_NE(share_digest(changed_body, "g", 7), base) << byte;
    }

    EXPECT_FALSE(share_digest(pattern(179), "g", 7));
}

TEST(ShareCheckTest, ParsesRandomnessStrictly) {
    const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
        {"00000000075bcd15", 123456789},
        {"ffffffffffffffff", 0xffffffffffffffffULL},
        {"00000000075BCD15", std::nullopt},
        {"0000000075bcd15", std::nullopt},
        {"000000000075bcd15", std::nullopt},
        {"00000000075bcdxz", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(parse_randomness(text), expected) << text;
    }
}

TEST(ShareCheckTest, TargetIsAnInclusiveBigEndianBound) {
    const auto target = parse_target("00ff" + std::string(60, '0'));
    ASSERT_TRUE(target);
    Digest digest = *target;
    EXPECT_TRUE(meets_target(digest, *target));
    digest[31] = 1;  // one more in the least significant byte
    EXPECT_FALSE(meets_target(digest, *target));
    digest = Digest{};
    digest[1] = 0xfe;
    digest[31] = 0xff;  // smaller, though larger in its last byte
    EXPECT_TRUE(meets_target(digest, *target));

    EXPECT_FALSE(parse_target(std::string(63, 'f')));
    EXPECT_FALSE(parse_target(std::string(62, 'f') + "zz"));
}

}  // namespace
}  // namespace tazmer::testpool
