#include "main/cli.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "main/utf8.hpp"

namespace tazmer {
namespace {

using ::testing::HasSubstr;

constexpr std::uint64_t kDefaultThreads = 7;

struct Parsed {
    CliParseResult result;
    std::string out;
    std::string err;
};

Parsed parse(const std::vector<std::string>& args) {
    std::vector<const char*> argv{"tazmer_oremill"};
    for (const auto& arg : args) argv.push_back(arg.c_str());
    std::ostringstream out;
    std::ostringstream err;
    auto result = parse_cli(argv, kDefaultThreads, out, err);
    return {std::move(result), out.str(), err.str()};
}

Cli with_defaults(std::string pool, std::string address) {
    return Cli{
        std::move(pool), std::move(address), "tazmer miner", kDefaultThreads, 573440000, 0, false};
}

struct AcceptedCase {
    std::string name;
    std::vector<std::string> args;
    Cli expected;
};

TEST(CliParse, AcceptsValidCommandLines) {
    const std::vector<AcceptedCase> cases = {
        {"defaults", {"--pool", "pool:1", "--address", "addr"}, with_defaults("pool:1", "addr")},
        {"equals syntax and any order",
         {"--address=addr", "--pool=pool:1"},
         with_defaults("pool:1", "addr")},
        {"every option",
         {"--pool", "p", "--address", "a", "--worker_name", "rig 1", "--threads", "3",
          "--batch_size", "42", "--verbosity", "3", "--tls", "--exit_on_gpu_down"},
         Cli{"p", "a", "rig 1", 3, 42, 3, true, true}},
        // A one-digit value must be a number, not the character code of the digit.
        {"single-digit verbosity",
         {"--pool", "p", "--address", "a", "--verbosity", "5"},
         [] {
             auto cli = with_defaults("p", "a");
             cli.verbosity = 5;
             return cli;
         }()},
        {"zero threads and batch size",
         {"--pool", "p", "--address", "a", "--threads", "0", "--batch_size", "0"},
         [] {
             auto cli = with_defaults("p", "a");
             cli.threads_count = 0;
             cli.batch_size = 0;
             return cli;
         }()},
        // Leading zeros are decimal, never octal.
        {"limits and leading zeros",
         {"--pool", "p", "--address", "a", "--verbosity", "255", "--threads",
          "18446744073709551615", "--batch_size", "010"},
         [] {
             auto cli = with_defaults("p", "a");
             cli.verbosity = 255;
             cli.threads_count = 18446744073709551615ULL;
             cli.batch_size = 10;
             return cli;
         }()},
        {"UTF-8 text",
         {"--pool", "p", "--address", "a", "--worker_name", "mineur \xC3\xA9"},
         [] {
             auto cli = with_defaults("p", "a");
             cli.worker_name = "mineur \xC3\xA9";
             return cli;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = parse(c.args);
        ASSERT_TRUE(parsed.result.cli.has_value()) << parsed.err;
        EXPECT_EQ(*parsed.result.cli, c.expected) << debug_render(*parsed.result.cli);
        EXPECT_EQ(parsed.err, "");
        EXPECT_EQ(parsed.out, "");
    }
}

struct RejectedCase {
    std::string name;
    std::vector<std::string> args;
    std::string message;  // part of the error text
};

TEST(CliParse, RejectsBadCommandLinesWithStatus2AndUsage) {
    const std::vector<std::string> base = {"--pool", "p", "--address", "a"};
    const auto with = [&](std::vector<std::string> extra) {
        auto args = base;
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    };
    const std::vector<RejectedCase> cases = {
        {"no options", {}, "--pool and --address are required"},
        {"no address", {"--pool", "p"}, "--address is required"},
        {"verbosity above 255", with({"--verbosity", "256"}), "--verbosity"},
        {"hexadecimal verbosity", with({"--verbosity", "0x10"}), "--verbosity"},
        {"negative threads", with({"--threads=-1"}), "--threads"},
        {"threads not a number", with({"--threads", "x"}), "--threads"},
        {"threads beyond 64 bits", with({"--threads", "18446744073709551616"}), "--threads"},
        {"batch size with sign", with({"--batch_size", "+5"}), "--batch_size"},
        {"empty batch size", with({"--batch_size="}), "--batch_size"},
        {"tls with a stray value", with({"--tls", "true"}), "true"},
        {"tls=false", with({"--tls=false"}), "--tls takes no value"},
        {"tls=true", with({"--tls=true"}), "--tls takes no value"},
        {"exit_on_gpu_down=true", with({"--exit_on_gpu_down=true"}),
         "--exit_on_gpu_down takes no value"},
        {"exit_on_gpu_down with a stray value", with({"--exit_on_gpu_down", "1"}), "1"},
        {"hyphenated flag name", with({"--exit-on-gpu-down"}), "--exit-on-gpu-down"},
        {"hyphenated option name", with({"--worker-name", "x"}), "--worker-name"},
        {"one-letter form", with({"-t", "3"}), "-t"},
        {"value missing", {"--address", "a", "--pool"}, "--pool"},
        {"repeated option", with({"--pool", "q"}), "--pool"},
        {"not UTF-8", with({"--worker_name", "bad\xFF"}), "argument 6 is not valid UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = parse(c.args);
        EXPECT_FALSE(parsed.result.cli.has_value());
        EXPECT_EQ(parsed.result.exit_status, 2);
        EXPECT_THAT(parsed.err, HasSubstr(c.message));
        EXPECT_THAT(parsed.err, HasSubstr("Usage: tazmer_oremill"));
        EXPECT_EQ(parsed.out, "");
    }
}

TEST(CliParse, HelpListsEveryOptionOnStdout) {
    for (const std::string flag : {"--help", "-h"}) {
        SCOPED_TRACE(flag);
        const auto parsed = parse({flag});
        EXPECT_FALSE(parsed.result.cli.has_value());
        EXPECT_EQ(parsed.result.exit_status, 0);
        EXPECT_EQ(parsed.err, "");
        for (const char* text : {
                 "--pool POOL",
                 "Specify the domain name/IP address and port of pool to connect to",
                 "--address ADDRESS",
                 "Specify your mining reward address",
                 "--worker_name WORKER_NAME",
                 "Specify your worker name [default: tazmer miner]",
                 "--threads THREADS_COUNT",
                 "Specify your worker thread count, deprecated [default: 7]",
                 "--batch_size BATCH_SIZE",
                 "Specify batch size, deprecated [default: 573440000]",
                 "--verbosity VERBOSITY",
                 "Specify the verbosity [options: 0, 1, 2, 3] [default: 0]",
                 "Connect to server over tls [default: false]",
                 "--exit_on_gpu_down",
                 "Exit with status 3 as soon as any GPU is down, not only when all are "
                 "[default: false]",
                 "-V,--version",
                 "Cli:",
             }) {
            EXPECT_THAT(parsed.out, HasSubstr(text));
        }
        // The flag takes no value, so help must not show it with one.
        EXPECT_THAT(parsed.out, ::testing::Not(HasSubstr("--tls=")));
        EXPECT_THAT(parsed.out, ::testing::Not(HasSubstr("--exit_on_gpu_down=")));
    }
}

TEST(CliParse, VersionPrintsNameAndVersion) {
    for (const std::string flag : {"--version", "-V"}) {
        const auto parsed = parse({flag});
        EXPECT_EQ(parsed.result.exit_status, 0);
        EXPECT_FALSE(parsed.result.cli.has_value());
        EXPECT_EQ(parsed.out, "tazmer_oremill 0.1.8\n");
    }
}

TEST(DebugRender, MatchesTheLoggedLayout) {
    const Cli cli{"pool.example:3333", "addr", "tazmer miner", 2, 573440000, 1, false};
    EXPECT_EQ(debug_render(cli),
              "Cli { pool: \"pool.example:3333\", address: \"addr\", worker_name: \"tazmer "
              "miner\", threads_count: 2, batch_size: 573440000, verbosity: 1, tls: false, "
              "exit_on_gpu_down: false }");
    Cli max = cli;
    max.verbosity = 255;
    max.tls = true;
    max.exit_on_gpu_down = true;
    EXPECT_THAT(debug_render(max),
                HasSubstr("verbosity: 255, tls: true, exit_on_gpu_down: true }"));
}

TEST(DebugRender, EscapesTextThatCouldForgeOutput) {
    const struct {
        std::string raw;
        std::string rendered;
    } cases[] = {
        {"a\"b", "\"a\\\"b\""},
        {"a\\b", "\"a\\\\b\""},
        {"line\nINFO fake", "\"line\\nINFO fake\""},
        {"\t\r", "\"\\t\\r\""},
        {std::string("nul\0x", 5), "\"nul\\0x\""},
        {"\x1b[31m", "\"\\u{1b}[31m\""},
        {"\xC2\x9B"
         "1m",
         "\"\\u{9b}1m\""},
        {"caf\xC3\xA9 \xE2\x82\xAC", "\"caf\xC3\xA9 \xE2\x82\xAC\""},
    };
    for (const auto& c : cases) {
        Cli cli{"p", "a", c.raw, 0, 0, 0, false};
        EXPECT_THAT(debug_render(cli), HasSubstr("worker_name: " + c.rendered + ", threads_count"))
            << c.raw;
    }
}

TEST(Utf8, AcceptsWellFormedAndRejectsMalformedText) {
    const struct {
        std::string text;
        bool valid;
    } cases[] = {
        {"", true},
        {"ascii", true},
        {"\xC3\xA9", true},           // U+00E9
        {"\xE2\x82\xAC", true},       // U+20AC
        {"\xF0\x9D\x84\x9E", true},   // U+1D11E
        {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
        {"\x80", false},              // lone continuation byte
        {"\xC0\xAF", false},          // overlong '/'
        {"\xE0\x80\xAF", false},      // overlong, three bytes
        {"\xED\xA0\x80", false},      // surrogate U+D800
        {"\xF4\x90\x80\x80", false},  // above U+10FFFF
        {"\xF5\x80\x80\x80", false},  // invalid lead byte
        {"\xE2\x82", false},          // truncated
        {"a\xC3", false},             // truncated at the end
        {"\xC3\x28", false},          // bad continuation
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid_utf8(c.text), c.valid) << ::testing::PrintToString(c.text);
    }
}

}  // namespace
}  // namespace tazmer
