/*
 * Checks parse_pool_address against tables of inputs. Accepted text must give the expected
 * PoolAddress: host, port, a flag that is true in just the cases whose host is a literal IPv4 or
 * IPv6 address, and the scheme. It must also give the expected display text, and that display must
 * parse back to the same pool. Rejected text must give a PoolAddressError that quotes the input
 * and contains a reason. A last test checks how a prefix and the caller's default decide uses_tls.
 */
#include "stratum/stratum_client/pool_address.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tazmer::stratum {
namespace {

using Scheme = PoolAddress::Scheme;

TEST(PoolAddressTest, ParsesEveryFormOfHostAndPrefix) {
    const struct {
        std::string text;
        PoolAddress expected;
        std::string display;
    } cases[] = {
        {"pool.example.com:3333",
         {"pool.example.com", 3333, false, Scheme::kUnspecified},
         "pool.example.com:3333"},
        {"tls://pool.example.com:443",
         {"pool.example.com", 443, false, Scheme::kTls},
         "pool.example.com:443"},
        {"TCP://localhost:1", {"localhost", 1, false, Scheme::kTcp}, "localhost:1"},
        {"tcp://127.0.0.1:65535", {"127.0.0.1", 65535, true, Scheme::kTcp}, "127.0.0.1:65535"},
        {"[::1]:80", {"::1", 80, true, Scheme::kUnspecified}, "[::1]:80"},
        {"tls://[2001:db8::7]:3333",
         {"2001:db8::7", 3333, true, Scheme::kTls},
         "[2001:db8::7]:3333"},
        // A fully qualified name keeps its dot; a leading zero in the port is decimal.
        {"rig_pool-2.example.:03333",
         {"rig_pool-2.example.", 3333, false, Scheme::kUnspecified},
         "rig_pool-2.example.:3333"},
        // Digits alone make a name only when they are not dotted like an address.
        {"1e100.net:80", {"1e100.net", 80, false, Scheme::kUnspecified}, "1e100.net:80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = parse_pool_address(c.text);
        // ASSERT rather than EXPECT, since std::get below would throw on an error; the streamed
        // text shows why parsing failed.
        ASSERT_TRUE(std::holds_alternative<PoolAddress>(parsed))
            << std::get<PoolAddressError>(parsed).text;
        const auto& pool = std::get<PoolAddress>(parsed);
        EXPECT_EQ(pool, c.expected);
        EXPECT_EQ(pool.display(), c.display);
        // What the log shows reads back as the same pool.
        auto again = std::get<PoolAddress>(parse_pool_address(pool.display()));
        again.scheme = pool.scheme;
        EXPECT_EQ(again, pool);
    }
}

// Each reason is matched as a substring, so a case may name only part of the message; "no port"
// also covers the longer hint with the expected form.
TEST(PoolAddressTest, RejectsMalformedAddressesSayingWhy) {
    const struct {
        std::string text;
        std::string reason;
    } cases[] = {
        {"", "no port"},
        {"pool.example.com", "no port (expected [tcp://|tls://]HOST:PORT)"},
        {"pool.example.com:", "no port"},
        {"tls://:3333", "no host"},
        {"pool:0", "the port 0 is not from 1 to 65535"},
        {"pool:65536", "the port 65536 is not from 1 to 65535"},
        {"pool:99999999999999999999", "is not from 1 to 65535"},
        {"pool:-1", "the port \"-1\" is not a decimal number"},
        {"pool:+1", "not a decimal number"},
        {"pool: 1", "not a decimal number"},
        {"tls://pool:3333/", "not a decimal number"},
        {"stratum+tcp://pool:3333", "unknown prefix \"stratum+tcp://\""},
        {"ssl://pool:3333", "unknown prefix"},
        {"::1:3333", "an IPv6 address goes in brackets"},
        {"[::1:3333", "no matching ']'"},
        {"[::1]3333", "no port after the IPv6 address"},
        {"[::1]", "no port after the IPv6 address"},
        {"[127.0.0.1]:80", "\"127.0.0.1\" is not an IPv6 address"},
        {"127.1:80", "\"127.1\" is not an IPv4 address"},
        {"256.0.0.1:80", "is not an IPv4 address"},
        {"pool example:1", "contains ' '"},
        {"pool..example:1", "empty label"},
        {".pool:1", "empty label"},
        {std::string(64, 'a') + ".example:1", "over 63 characters"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = parse_pool_address(c.text);
        ASSERT_TRUE(std::holds_alternative<PoolAddressError>(parsed));
        const auto& text = std::get<PoolAddressError>(parsed).text;
        // Every error starts with the quoted input, even the empty one, which gives "\"\" is not a
        // pool address: ".
        EXPECT_THAT(text, ::testing::StartsWith("\"" + c.text + "\" is not a pool address: "));
        EXPECT_THAT(text, ::testing::HasSubstr(c.reason));
    }
}

TEST(PoolAddressTest, PrefixOverridesTheDefault) {
    const auto pool = [](std::string text) {
        return std::get<PoolAddress>(parse_pool_address(text));
    };
    EXPECT_TRUE(pool("tls://p:1").uses_tls(false));
    EXPECT_FALSE(pool("tcp://p:1").uses_tls(true));
    EXPECT_TRUE(pool("p:1").uses_tls(true));
    EXPECT_FALSE(pool("p:1").uses_tls(false));
}

}  // namespace
}  // namespace tazmer::stratum
