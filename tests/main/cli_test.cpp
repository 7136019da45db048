/*
 * Tests the command-line parser and what is built from its result. parse_cli turns argv into a
 * Cli, or into an exit status with text on out or err. make_client_config resolves pool schemes
 * and TLS checks. debug_render prints a Cli with escaped text. A config file read through --config
 * must give the same Cli as the matching command line. The parse helper adds the program name and
 * a fixed default thread count. Expected values are built with with_defaults and defaults_but, and
 * argument lists with with. CaFiles and ConfigFiles make per-process temporary folders that their
 * destructors remove.
 */
#include "main/cli.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "main/utf8.hpp"

namespace tazmer {
namespace {

using ::testing::HasSubstr;

// Passed to parse_cli as the default thread count, so help must show [default: 7] and a reread
// config falls back to it.
constexpr std::uint64_t kDefaultThreads = 7;

// The result of one parse with stdout and stderr kept apart, so a test can require either stream
// to stay empty.
struct Parsed {
    CliParseResult result;
    std::string out;
    std::string err;
};

// argv[0] is the program name, which is why usage begins "Usage: tazmer_oremill". The c_str
// pointers stay valid because args lives for the whole call.
Parsed parse(const std::vector<std::string>& args) {
    std::vector<const char*> argv{"tazmer_oremill"};
    for (const auto& arg : args) argv.push_back(arg.c_str());
    std::ostringstream out;
    std::ostringstream err;
    auto result = parse_cli(argv, kDefaultThreads, out, err);
    return {std::move(result), out.str(), err.str()};
}

// The first seven fields; the newer ones keep their defaults.
Cli make_cli(std::string pool, std::string address, std::string worker_name,
             std::uint64_t threads_count, std::uint64_t batch_size, std::uint8_t verbosity,
             bool tls) {
    // Starts from a default Cli, so every field not passed here keeps the value a parse without
    // that option gives. The accepted cases rely on that match.
    Cli cli;
    cli.pool = std::move(pool);
    cli.address = std::move(address);
    cli.worker_name = std::move(worker_name);
    cli.threads_count = threads_count;
    cli.batch_size = batch_size;
    cli.verbosity = verbosity;
    cli.tls = tls;
    return cli;
}

Cli with_defaults(std::string pool, std::string address) {
    // The defaults the parser must apply when only pool and address are given: worker name "tazmer
    // miner", the test's thread count, batch size 573440000, verbosity 0 and no TLS. The help text
    // lists the same values.
    return make_cli(std::move(pool), std::move(address), "tazmer miner", kDefaultThreads, 573440000,
                    0, false);
}

// The defaults for --pool `pool` --address a, then `change`.
template <typename Change>
Cli defaults_but(Change change, std::string pool = "p:1") {
    Cli cli = with_defaults(std::move(pool), "a");
    change(cli);
    return cli;
}

// --pool `pool` --address a, then `extra`.
std::vector<std::string> with(const std::vector<std::string>& extra, std::string pool = "p:1") {
    // The two required options come first and extra follows them, so a --pool in extra is a repeat
    // and must be rejected.
    std::vector<std::string> args = {"--pool", std::move(pool), "--address", "a"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

// One table row: a name for SCOPED_TRACE, the arguments after the program name, and the Cli they
// must yield.
struct AcceptedCase {
    std::string name;
    std::vector<std::string> args;
    Cli expected;
};

// A case passes only if parsing yields a Cli equal to the expected one and prints nothing on
// either stream. On a mismatch, debug_render shows the whole parsed Cli.
void expect_accepted(const AcceptedCase& c) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse(c.args);
    // ASSERT stops the case before the empty optional would be dereferenced.
    ASSERT_TRUE(parsed.result.cli.has_value()) << parsed.err;
    EXPECT_EQ(*parsed.result.cli, c.expected) << debug_render(*parsed.result.cli);
    EXPECT_EQ(parsed.err, "");
    EXPECT_EQ(parsed.out, "");
}

struct RejectedCase {
    std::string name;
    std::vector<std::string> args;
    std::string message;  // part of the error text
};

// Runs a command line that must fail with status 2 and the usage, and hands back what it
// printed for checks of its own.
Parsed expect_rejected(const RejectedCase& c) {
    SCOPED_TRACE(c.name);
    auto parsed = parse(c.args);
    EXPECT_FALSE(parsed.result.cli.has_value());
    EXPECT_EQ(parsed.result.exit_status, 2);
    // The message is matched as a substring, so a case may give just the option name when the
    // exact wording is not the point.
    EXPECT_THAT(parsed.err, HasSubstr(c.message));
    EXPECT_THAT(parsed.err, HasSubstr("Usage: tazmer_oremill"));
    EXPECT_EQ(parsed.out, "");
    return parsed;
}

TEST(CliParse, AcceptsValidCommandLines) {
    const std::vector<AcceptedCase> cases = {
        {"defaults", {"--pool", "pool:1", "--address", "addr"}, with_defaults("pool:1", "addr")},
        {"equals syntax and any order",
         {"--address=addr", "--pool=pool:1"},
         with_defaults("pool:1", "addr")},
        {"every option",
         with({"--worker_name", "rig 1", "--threads", "3", "--batch_size", "42", "--verbosity", "3",
               "--tls", "--exit_on_gpu_down"}),
         [] {
             // Seven positional values fill pool to tls; exit_on_gpu_down is not among them, so it
             // is set apart.
             Cli cli = make_cli("p:1", "a", "rig 1", 3, 42, 3, true);
             cli.exit_on_gpu_down = true;
             return cli;
         }()},
        // A one-digit value must be a number, not the character code of the digit.
        {"single-digit verbosity", with({"--verbosity", "5"}),
         defaults_but([](Cli& cli) { cli.verbosity = 5; })},
        {"zero threads and batch size", with({"--threads", "0", "--batch_size", "0"}),
         defaults_but([](Cli& cli) {
             cli.threads_count = 0;
             cli.batch_size = 0;
         })},
        // Leading zeros are decimal, never octal.
        {"limits and leading zeros",
         with({"--verbosity", "255", "--threads", "18446744073709551615", "--batch_size", "010"}),
         defaults_but([](Cli& cli) {
             cli.verbosity = 255;
             // 2^64 - 1 is the largest thread count accepted; one more is rejected below as beyond
             // 64 bits.
             cli.threads_count = 18446744073709551615ULL;
             // "010" must read as ten; an octal reading would give 8.
             cli.batch_size = 10;
         })},
        {"UTF-8 text", with({"--worker_name", "mineur \xC3\xA9"}),
         defaults_but([](Cli& cli) { cli.worker_name = "mineur \xC3\xA9"; })},
    };
    for (const auto& c : cases) expect_accepted(c);
}

TEST(CliParse, RejectsBadCommandLinesWithStatus2AndUsage) {
    // Flag options reject both =value forms and a following stray word. Only the underscore
    // spelling of long names and the -h and -V short forms are known. Numbers must be plain
    // unsigned decimal that fits the field, so 256, 0x10, -1, +5 and the empty value all fail.
    const std::vector<RejectedCase> cases = {
        {"no options", {}, "--pool and --address are required"},
        {"no address", {"--pool", "p:1"}, "--address is required"},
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
        {"repeated option", with({"--pool", "q:2"}), "--pool"},
        {"not UTF-8", with({"--worker_name", "bad\xFF"}), "argument 6 is not valid UTF-8"},
    };
    for (const auto& c : cases) expect_rejected(c);
}

TEST(CliParse, HelpListsEveryOptionOnStdout) {
    // Both spellings must print help to stdout with status 0 and no Cli, so the caller stops
    // without mining.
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
                 "--backup_pool POOL",
                 "--work_timeout SECONDS",
                 "0 (off) or 10 to 86400 [default: 600]",
                 "--tls_verify",
                 "--tls_ca FILE",
                 "--tls_fingerprint HEX",
                 "-V,--version",
                 "Cli:",
             }) {
            // The thread default appears as 7 because parse passes kDefaultThreads, not a count
            // found on the machine.
            EXPECT_THAT(parsed.out, HasSubstr(text));
        }
        // The flag takes no value, so help must not show it with one.
        EXPECT_THAT(parsed.out, ::testing::Not(HasSubstr("--tls=")));
        EXPECT_THAT(parsed.out, ::testing::Not(HasSubstr("--exit_on_gpu_down=")));
        EXPECT_THAT(parsed.out, ::testing::Not(HasSubstr("--tls_verify=")));
    }
}

TEST(CliParse, VersionPrintsNameAndVersion) {
    for (const std::string flag : {"--version", "-V"}) {
        // Version handling ends the parse like help: status 0, no Cli, text on stdout.
        const auto parsed = parse({flag});
        EXPECT_EQ(parsed.result.exit_status, 0);
        EXPECT_FALSE(parsed.result.cli.has_value());
        // TAZMER_PROJECT_VERSION is joined to the literal at compile time, so the expected text
        // follows whatever version the build defines.
        EXPECT_EQ(parsed.out, "tazmer_oremill " TAZMER_PROJECT_VERSION "\n");
    }
}

// Files for --tls_ca: a PEM certificate, a file without one, and a folder.
class CaFiles {
  public:
    // The folder name carries the process id so separate test processes do not write into each
    // other's files.
    CaFiles()
        : dir_(std::filesystem::temp_directory_path() /
               ("cli_test_" + std::to_string(::getpid()))) {
        std::filesystem::create_directories(dir_);
        // The temporary ofstream closes at the end of the statement, so the file is complete
        // before any parse reads it.
        std::ofstream(pem()) << kCertificate;
        std::ofstream(not_pem()) << "just text\n";
    }
    // remove_all deletes the folder and everything in it when the test's CaFiles leaves scope.
    ~CaFiles() { std::filesystem::remove_all(dir_); }
    std::string pem() const { return (dir_ / "ca.pem").string(); }
    std::string not_pem() const { return (dir_ / "notes.txt").string(); }
    std::string folder() const { return dir_.string(); }
    // A path inside the folder that is never written, for the cannot-read case.
    std::string missing() const { return (dir_ / "missing.pem").string(); }

  private:
    // A throwaway self-signed certificate; only its form matters here.
    static constexpr const char* kCertificate =
        "-----BEGIN CERTIFICATE-----\n"
        "MIIBbDCCAROgAwIBAgIUAvjfsGutJdEE1gCsikgtZwHoNXIwCgYIKoZIzj0EAwIw\n"
        "DDEKMAgGA1UEAwwBdDAeFw0yNjEyMTMwMDAwNDNaFw0yNjEyMTQwMDAwNDNaMAwx\n"
        "CjAIBgNVBAMMAXQwWTATBgcqhkjOPQIBBggqhkjOPQMBBwNCAASbPl0BmV4Xg43g\n"
        "lr6/LwwNqO6XCWOu+awO3U6exVrVWEw6ndFJHVPf/OWM6RDV4H9s3jXjcOr203vU\n"
        "JCtMZVKto1MwUTAdBgNVHQ4EFgQUssxIkRHrkTeBwBlEzorWium7mQIwHwYDVR0j\n"
        "BBgwFoAUssxIkRHrkTeBwBlEzorWium7mQIwDwYDVR0TAQH/BAUwAwEB/zAKBggq\n"
        "hkjOPQQDAgNHADBEAiB3wmLhrSacGDWL50sABaKL2xaLOvWnmzIBpy8a7j4q5wIg\n"
        "Wya7uBR75OT/yqaFNBWbbCILdp6C/OY9F9sAJ4rXcCc=\n"
        "-----END CERTIFICATE-----\n";
    std::filesystem::path dir_;
};

// One fingerprint in two forms: bare lower-case hex, and upper-case colon-separated pairs. Both
// must be accepted, and the colon form is what format_certificate_fingerprint gives back.
const std::string kFingerprint = "f39eeb6562f18c482dcb31b0c702c38c56bc87cbf5ff961e955198150a02eb88";
const std::string kFingerprintWithColons =
    "F3:9E:EB:65:62:F1:8C:48:2D:CB:31:B0:C7:02:C3:8C:56:BC:87:CB:F5:FF:96:1E:95:51:98:15:0A:02:"
    "EB:88";

TEST(CliParse, AcceptsBackupPoolsTimeoutsAndTlsChecks) {
    // Created first so its files exist while the table below takes their paths.
    const CaFiles files;
    const auto with_tls = [](const std::vector<std::string>& extra) {
        return with(extra, "tls://p:1");
    };
    const auto expected = [](auto change) { return defaults_but(change, "tls://p:1"); };
    const std::vector<AcceptedCase> cases = {
        {"backups in order, each with its own prefix",
         with_tls({"--backup_pool", "b:2", "--backup_pool=tcp://[::1]:3", "--backup_pool", "c:4"}),
         expected([](Cli& cli) {
             // Backups keep the order given and each keeps its own prefix, whether written with a
             // space or with =.
             cli.backup_pools = {"b:2", "tcp://[::1]:3", "c:4"};
         })},
        {"work timeout off", with_tls({"--work_timeout", "0"}),
         expected([](Cli& cli) { cli.work_timeout = 0; })},
        {"work timeout limits", with_tls({"--work_timeout", "10"}),
         expected([](Cli& cli) { cli.work_timeout = 10; })},
        {"work timeout a day", with_tls({"--work_timeout", "86400"}),
         expected([](Cli& cli) { cli.work_timeout = 86400; })},
        {"every TLS check",
         with_tls({"--tls_verify", "--tls_ca", files.pem(), "--tls_fingerprint", kFingerprint}),
         expected([&](Cli& cli) {
             cli.tls_verify = true;
             cli.tls_ca = files.pem();
             cli.tls_fingerprint = kFingerprint;
         })},
        {"fingerprint as openssl prints it",
         with_tls({"--tls_fingerprint", kFingerprintWithColons}),
         expected([](Cli& cli) { cli.tls_fingerprint = kFingerprintWithColons; })},
    };
    for (const auto& c : cases) expect_accepted(c);
    // With no --work_timeout the value is 600 seconds, as help states.
    EXPECT_EQ(parse(with_tls({})).result.cli->work_timeout, 600u);
}

TEST(CliParse, RejectsBadPoolsTimeoutsAndTlsChecksInOneLine) {
    const CaFiles files;
    // Each option takes one value, so a second word after one --backup_pool is stray.
    // --work_timeout accepts 0 or 10 to 86400 in plain decimal. A fingerprint is 64 hex digits,
    // bare or in colon pairs; 62 digits, a g, a lone colon or misplaced colons all fail.
    const std::vector<RejectedCase> cases = {
        {"pool without port", with({}, "pool.example"),
         "--pool: \"pool.example\" is not a pool address: no port"},
        {"pool with an unknown prefix", with({}, "stratum+tcp://p:1"),
         "unknown prefix \"stratum+tcp://\""},
        {"second backup malformed", with({"--backup_pool", "b:2", "--backup_pool", "c:0"}),
         "--backup_pool: \"c:0\" is not a pool address: the port 0 is not from 1 to 65535"},
        {"two backups after one option", with({"--backup_pool", "b:2", "c:3"}), "c:3"},
        {"work timeout under 10 s", with({"--work_timeout", "9"}),
         "--work_timeout: \"9\" is neither 0 (off) nor a decimal number of seconds from 10 to "
         "86400"},
        {"work timeout over a day", with({"--work_timeout", "86401"}), "--work_timeout"},
        {"negative work timeout", with({"--work_timeout=-1"}), "--work_timeout"},
        {"work timeout with exponent", with({"--work_timeout", "1e3"}), "--work_timeout"},
        {"tls_verify=true", with({"--tls_verify=true"}), "--tls_verify takes no value"},
        {"tls_verify with a stray value", with({"--tls_verify", "yes"}), "yes"},
        {"CA file missing", with({"--tls_ca", files.missing()}),
         "--tls_ca: cannot read \"" + files.missing() + "\": No such file or directory"},
        {"CA file is a folder", with({"--tls_ca", files.folder()}), "it is a directory"},
        {"CA file without a certificate", with({"--tls_ca", files.not_pem()}),
         "holds no PEM certificate"},
        {"fingerprint too short", with({"--tls_fingerprint", kFingerprint.substr(2)}),
         "--tls_fingerprint: \"" + kFingerprint.substr(2) + "\" is not a SHA-256 fingerprint"},
        {"fingerprint not hex", with({"--tls_fingerprint", "g" + kFingerprint.substr(1)}),
         "is not a SHA-256 fingerprint"},
        {"fingerprint with a stray colon",
         with({"--tls_fingerprint", kFingerprint.substr(0, 63) + ":0"}),
         "is not a SHA-256 fingerprint"},
        {"fingerprint with colons misplaced",
         with({"--tls_fingerprint", "F39:E" + kFingerprintWithColons.substr(5)}),
         "is not a SHA-256 fingerprint"},
        {"repeated work timeout", with({"--work_timeout", "10", "--work_timeout", "20"}),
         "--work_timeout"},
    };
    for (const auto& c : cases) {
        const Parsed parsed = expect_rejected(c);
        // The reason is one line; the usage follows after a blank line.
        EXPECT_THAT(parsed.err, ::testing::StartsWith("error: ")) << c.name;
        // Equal positions mean the first newline in stderr opens the blank line before the usage,
        // so the reason itself is a single line.
        EXPECT_EQ(parsed.err.find('\n'), parsed.err.find("\n\nUsage: tazmer_oremill")) << c.name;
    }
}

TEST(ClientConfig, ResolvesPrefixesAndWhatTheTlsOptionsImply) {
    const CaFiles files;
    using Scheme = stratum::PoolAddress::Scheme;
    // Each row gives the schemes of the primary and then of each backup in order, plus whether
    // verification and a pin are expected.
    const struct {
        std::string name;
        std::vector<std::string> args;
        std::vector<Scheme> schemes;  // primary first
        bool verify;
        bool pinned;
    } cases[] = {
        {"plain TCP", {"--backup_pool", "b:2"}, {Scheme::kTcp, Scheme::kTcp}, false, false},
        {"--tls", {"--tls", "--backup_pool", "b:2"}, {Scheme::kTls, Scheme::kTls}, false, false},
        {"prefixes win over --tls",
         {"--tls", "--backup_pool", "tcp://b:2", "--backup_pool", "tls://c:3"},
         {Scheme::kTls, Scheme::kTcp, Scheme::kTls},
         false,
         false},
        {"--tls_verify implies TLS",
         {"--tls_verify", "--backup_pool", "tcp://b:2"},
         {Scheme::kTls, Scheme::kTcp},
         true,
         false},
        {"--tls_ca implies verification", {"--tls_ca", files.pem()}, {Scheme::kTls}, true, false},
        {"--tls_fingerprint implies TLS",
         {"--tls_fingerprint", kFingerprintWithColons, "--backup_pool", "b:2"},
         {Scheme::kTls, Scheme::kTls},
         false,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Fixed options come first, so every row also checks the same address, worker name and
        // 30-second timeout in the config.
        std::vector<std::string> args = {"--pool",        "p.example:1", "--address",      "a",
                                         "--worker_name", "w",           "--work_timeout", "30"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto parsed = parse(args);
        ASSERT_TRUE(parsed.result.cli) << parsed.err;
        const auto config = make_client_config(*parsed.result.cli);
        std::vector<Scheme> schemes;
        // One scheme per pool, so comparing the vectors also checks that every backup reached the
        // config.
        for (const auto& pool : config.pools) schemes.push_back(pool.scheme);
        EXPECT_EQ(schemes, c.schemes);
        // The primary displays without a prefix even when --tls or a TLS option made it TLS.
        EXPECT_EQ(config.pools.front().display(), "p.example:1");
        // Verification is on with --tls_verify or --tls_ca, but not with a pin alone.
        EXPECT_EQ(config.tls_verification.verify, c.verify);
        EXPECT_EQ(config.tls_verification.fingerprint.has_value(), c.pinned);
        if (c.pinned) {
            // The pin is stored parsed; formatting it back gives the colon form the row passed in.
            EXPECT_EQ(stratum::format_certificate_fingerprint(*config.tls_verification.fingerprint),
                      kFingerprintWithColons);
        }
        EXPECT_EQ(config.address, "a");
        EXPECT_EQ(config.worker_name, "w");
        // The other settings pass through unchanged, the timeout becoming std::chrono::seconds.
        EXPECT_EQ(config.work_timeout, std::chrono::seconds(30));
    }
}

TEST(DebugRender, MatchesTheLoggedLayout) {
    const Cli cli = make_cli("pool.example:3333", "addr", "tazmer miner", 2, 573440000, 1, false);
    // Text is quoted, unset optional text is None, lists use brackets, and numbers print as
    // decimals.
    EXPECT_EQ(
        debug_render(cli),
        "Cli { pool: \"pool.example:3333\", address: \"addr\", worker_name: \"tazmer "
        "miner\", threads_count: 2, batch_size: 573440000, verbosity: 1, tls: false, "
        "exit_on_gpu_down: false, backup_pools: [], work_timeout: 600, tls_verify: false, "
        "tls_ca: None, tls_fingerprint: None, devices: [], list_devices: false, benchmark: 0 }");
    // Changes only verbosity and the two flags, to show 255 prints as a number and both flags
    // print true.
    Cli max = cli;
    max.verbosity = 255;
    max.tls = true;
    max.exit_on_gpu_down = true;
    EXPECT_THAT(debug_render(max),
                HasSubstr("verbosity: 255, tls: true, exit_on_gpu_down: true, "));
}

TEST(DebugRender, ShowsBackupPoolsTimeoutAndTlsChecks) {
    Cli cli = make_cli("p:1", "a", "w", 1, 2, 0, true);
    EXPECT_THAT(debug_render(cli),
                ::testing::EndsWith(
                    "tls: true, exit_on_gpu_down: false, backup_pools: [], "
                    "work_timeout: 600, tls_verify: false, tls_ca: None, "
                    "tls_fingerprint: None, devices: [], list_devices: false, benchmark: 0 }"));
    // The second backup holds a quote, which must come out escaped inside its quotes.
    cli.backup_pools = {"tls://b:2", "c\"x:3"};
    cli.work_timeout = 0;
    cli.tls_verify = true;
    // Set optional text prints as Some("...") rather than None.
    cli.tls_ca = "/etc/ca.pem";
    cli.tls_fingerprint = "AB:CD";
    EXPECT_THAT(
        debug_render(cli),
        ::testing::EndsWith("backup_pools: [\"tls://b:2\", \"c\\\"x:3\"], "
                            "work_timeout: 0, tls_verify: true, tls_ca: Some(\"/etc/ca.pem\"), "
                            "tls_fingerprint: Some(\"AB:CD\"), devices: [], "
                            "list_devices: false, benchmark: 0 }"));
    // Devices print in the order given, not sorted.
    cli.devices = {2, 0};
    cli.list_devices = true;
    EXPECT_THAT(debug_render(cli),
                ::testing::EndsWith("devices: [2, 0], list_devices: true, benchmark: 0 }"));
}

TEST(CliDevices, ListsAreCommaSeparatedIndexesEachGivenOnce) {
    using Parsed = std::variant<std::vector<std::int32_t>, std::string>;
    const struct {
        const char* text;
        Parsed expected;
    } cases[] = {
        {"0", std::vector<std::int32_t>{0}},
        {"3,0,12", std::vector<std::int32_t>{3, 0, 12}},
        {"1,1", std::string("GPU 1 is given twice in --devices")},
        {"0,2,02", std::string("GPU 2 is given twice in --devices")},
        {"", std::string("\"\" in --devices is not a GPU index (0 to 1023)")},
        {"1,", std::string("\"\" in --devices is not a GPU index (0 to 1023)")},
        {"1 ,2", std::string("\"1 \" in --devices is not a GPU index (0 to 1023)")},
        {"-1", std::string("\"-1\" in --devices is not a GPU index (0 to 1023)")},
        {"1024", std::string("\"1024\" in --devices is not a GPU index (0 to 1023)")},
    };
    // parse_device_list gives the indexes in the order given, or one error line. "02" counts as 2,
    // so it repeats an earlier 2. An empty item, a space, a sign or 1024 is not an index.
    for (const auto& c : cases) EXPECT_EQ(parse_device_list(c.text), c.expected) << c.text;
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
        // Only the worker name varies, so its rendering is found between "worker_name: " and ",
        // threads_count".
        Cli cli = make_cli("p", "a", c.raw, 0, 0, 0, false);
        EXPECT_THAT(debug_render(cli), HasSubstr("worker_name: " + c.rendered + ", threads_count"))
            << c.raw;
    }
}

TEST(Utf8, AcceptsWellFormedAndRejectsMalformedText) {
    // Valid text stops at U+10FFFF and excludes overlong forms, surrogates and lead bytes from F5.
    // A sequence cut short, mid-string or at the end, is invalid.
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
        // PrintToString escapes the bytes, so a failing row is readable in the log.
        EXPECT_EQ(is_valid_utf8(c.text), c.valid) << ::testing::PrintToString(c.text);
    }
}

// Certificate checks that could check nothing are errors; where they leave some pools in
// clear text, the start-up WARN names those pools.
TEST(CliTls, ChecksThatCannotApplyAreErrorsAndPlainPoolsAreNamed) {
    const CaFiles files;
    // Rows with an empty error are accepted; their warning is then compared, with nullopt meaning
    // no warning.
    const struct {
        std::string name;
        std::vector<std::string> args;  // after --address a
        std::string error;              // empty: accepted
        std::optional<std::string> warning;
    } cases[] = {
        {"pin on a tcp:// primary",
         {"--pool", "tcp://p:1", "--backup_pool", "tls://b:2", "--tls_fingerprint", kFingerprint},
         "--tls_fingerprint pins the primary pool, but --pool tcp://p:1 is plain TCP (tcp://)",
         {}},
        {"verify with every pool tcp://",
         {"--pool", "tcp://p:1", "--backup_pool", "tcp://b:2", "--tls_verify"},
         "--tls_verify would check nothing: every pool is plain TCP (tcp://)",
         {}},
        {"CA file with the only pool tcp://",
         {"--pool", "tcp://p:1", "--tls_ca", files.pem()},
         "--tls_ca would check nothing",
         {}},
        {"verify and CA file, every pool tcp://",
         {"--pool", "tcp://p:1", "--tls_verify", "--tls_ca", files.pem()},
         "--tls_verify and --tls_ca would check nothing",
         {}},
        {"verify, tcp:// primary, TLS backup",
         {"--pool", "tcp://p:1", "--backup_pool", "b:2", "--backup_pool", "tcp://c:3",
          "--tls_verify"},
         "",
         "--tls_verify does not protect the plain TCP pools tcp://p:1, tcp://c:3: not "
         "encrypted, not checked"},
        {"pin and CA file, one backup tcp://",
         {"--pool", "p:1", "--backup_pool", "tcp://b:2", "--tls_fingerprint", kFingerprint,
          "--tls_ca", files.pem()},
         "",
         "--tls_ca and --tls_fingerprint do not protect the plain TCP pool tcp://b:2: not "
         "encrypted, not checked"},
        {"every pool TLS", {"--pool", "p:1", "--backup_pool", "tls://b:2", "--tls_verify"}, "", {}},
        {"--tls alone says nothing of tcp:// pools",
         {"--pool", "p:1", "--backup_pool", "tcp://b:2", "--tls"},
         "",
         {}},
        {"no TLS at all", {"--pool", "tcp://p:1"}, "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row supplies its own --pool, so the row controls the primary's prefix.
        std::vector<std::string> args = {"--address", "a"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        if (!c.error.empty()) {
            expect_rejected({c.name, args, c.error});
            continue;
        }
        const auto parsed = parse(args);
        ASSERT_TRUE(parsed.result.cli) << parsed.err;
        EXPECT_EQ(tls_options_warning(*parsed.result.cli), c.warning);
    }
}

// A folder of config files for --config.
class ConfigFiles {
  public:
    // A folder prefix different from CaFiles lets both exist in one test under the same process
    // id.
    ConfigFiles()
        : dir_(std::filesystem::temp_directory_path() /
               ("cli_config_test_" + std::to_string(::getpid()))) {
        std::filesystem::create_directories(dir_);
    }
    ~ConfigFiles() { std::filesystem::remove_all(dir_); }
    // Binary mode writes the bytes unchanged, so the invalid-UTF-8 case reaches the parser as
    // given. Writing the same name again replaces the file.
    std::string write(const std::string& name, const std::string& content) const {
        const auto path = (dir_ / name).string();
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    std::string folder() const { return dir_.string(); }

  private:
    std::filesystem::path dir_;
};

TEST(CliConfig, EveryOptionReadsFromTheFileAsFromTheCommandLine) {
    const CaFiles ca;
    const ConfigFiles files;
    const std::string token_file = files.write("token", "secret-token\n");
    const struct {
        std::string name;
        std::string file;
        std::vector<std::string> same_as;
    } cases[] = {
        {"every option with a value",
         "# a comment\n"
         "pool = \"tls://p.example:1\"\naddress = \"addr\"\n"
         "backup_pool = [\"b:2\", \"tcp://[::1]:3\"]\n"
         "worker_name = \"rig 1, left\"\n"
         "threads = 3\nbatch_size = 010\nverbosity = 2\nwork_timeout = 30\n"
         "tls_ca = \"" +
             ca.pem() +
             "\"\n"
             "tls_fingerprint = \"" +
             kFingerprintWithColons +
             "\"\n"
             "devices = \"2,0\"\n"
             "api = \"0.0.0.0:9100\"\napi_token_file = \"" +
             token_file + "\"\n",
         {"--pool",
          "tls://p.example:1",
          "--address",
          "addr",
          "--backup_pool",
          "b:2",
          "--backup_pool",
          "tcp://[::1]:3",
          "--worker_name",
          "rig 1, left",
          "--threads",
          "3",
          "--batch_size",
          "10",
          "--verbosity",
          "2",
          "--work_timeout",
          "30",
          "--tls_ca",
          ca.pem(),
          "--tls_fingerprint",
          kFingerprintWithColons,
          "--devices",
          "2,0",
          "--api",
          "0.0.0.0:9100",
          "--api_token_file",
          token_file}},
        {"flags set, one backup without a list",
         "pool = 'p:1'\naddress = \"a\"\ntls = true\ntls_verify = true\nexit_on_gpu_down = true\n"
         "backup_pool = \"b:2\"\n",
         {"--pool", "p:1", "--address", "a", "--tls", "--tls_verify", "--exit_on_gpu_down",
          "--backup_pool", "b:2"}},
        {"flags off",
         "pool = \"p:1\"\naddress = \"a\"\ntls = false\nexit_on_gpu_down = false\n",
         {"--pool", "p:1", "--address", "a"}},
        {"listing the GPUs needs no pool", "list_devices = true\n", {"--list_devices"}},
        {"a benchmark needs no pool",
         "benchmark = 5\ndevices = \"1\"\n",
         {"--benchmark", "5", "--devices", "1"}},
        {"the temperature limit",
         "pool = \"p:1\"\naddress = \"a\"\ntemp_limit = 80\ntemp_resume = 72\n",
         {"--pool", "p:1", "--address", "a", "--temp_limit", "80", "--temp_resume", "72"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row rewrites c.toml, so no row sees an earlier row's settings.
        const auto from_file = parse({"--config", files.write("c.toml", c.file)});
        const auto from_line = parse(c.same_as);
        ASSERT_TRUE(from_line.result.cli) << from_line.err;
        ASSERT_TRUE(from_file.result.cli) << from_file.err;
        // Equal Cli values show that arrays and a bare string both feed backup_pool, single quotes
        // work, and false flags equal absent ones. batch_size 010 reads as 10, devices is a quoted
        // list, and list_devices or benchmark need no pool.
        EXPECT_EQ(*from_file.result.cli, *from_line.result.cli)
            << debug_render(*from_file.result.cli);
        EXPECT_EQ(from_file.err, "");
    }
}

TEST(CliConfig, TheCommandLineWinsOverTheFile) {
    const ConfigFiles files;
    const std::string path =
        files.write("c.toml",
                    "pool = \"p:1\"\naddress = \"file-address\"\nbackup_pool = [\"b:2\", \"c:3\"]\n"
                    "verbosity = 3\nworker_name = \"file worker\"\n");
    // --config sits between options, yet command-line values win whatever their position. A
    // command-line --backup_pool replaces the file's whole list rather than adding to it.
    const auto parsed =
        parse({"--pool", "q:9", "--config", path, "--backup_pool", "z:4", "--verbosity", "1"});
    ASSERT_TRUE(parsed.result.cli) << parsed.err;
    // with_defaults fills what neither source sets; the address and worker name come only from the
    // file.
    Cli expected = with_defaults("q:9", "file-address");
    expected.backup_pools = {"z:4"};
    expected.verbosity = 1;
    expected.worker_name = "file worker";
    EXPECT_EQ(*parsed.result.cli, expected) << debug_render(*parsed.result.cli);

    // A value only the file gives is checked as the command line's would be.
    const auto missing = parse({"--config", files.write("d.toml", "worker_name = \"w\"\n")});
    // A file missing the required options fails with the same status and message as the command
    // line would.
    EXPECT_EQ(missing.result.exit_status, 2);
    EXPECT_THAT(missing.err, HasSubstr("--pool and --address are required"));
}

TEST(CliConfig, ProblemsInTheFileNameTheFileAndTheKey) {
    const ConfigFiles files;
    // Keys are option names without dashes. config, help and print_config are refused inside a
    // file. A value cannot hold "#", so quoted text containing one is reported as not closed.
    const struct {
        std::string name;
        std::string content;
        std::string message;  // after `config file "PATH": `
    } cases[] = {
        {"unknown key", "pool = \"p:1\"\npool_url = \"x:1\"\n", "unknown key \"pool_url\""},
        {"hyphenated key", "worker-name = \"w\"\n", "unknown key \"worker-name\""},
        {"a section", "[pools]\npool = \"p:1\"\n", "unknown section [pools]"},
        {"a line that is no setting", "just some words\n", "unknown key \"just some words\""},
        {"bad number", "verbosity = 256\n",
         "key \"verbosity\": \"256\" is not a decimal integer from 0 to 255"},
        {"bad pool", "backup_pool = [\"b:2\", \"c\"]\n",
         "key \"backup_pool\": \"c\" is not a pool address: no port"},
        {"flag neither true nor false", "tls = maybe\n",
         "key \"tls\": \"maybe\" is neither true nor false"},
        {"a key given twice", "verbosity = 1\nverbosity = 2\n", "key \"verbosity\""},
        {"a list for a single value", "pool = [\"p:1\", \"q:2\"]\n", "key \"pool\""},
        {"a # inside a value", "worker_name = \"rig#1\"\n",
         "key \"worker_name\": the text is not closed (a value cannot hold \"#\")"},
        {"the config key itself", "config = \"other.toml\"\n", "key \"config\""},
        {"help", "help = true\n", "key \"help\""},
        {"print_config", "print_config = true\n", "key \"print_config\""},
        {"not UTF-8", "worker_name = \"bad\xFF\"\n", "not valid UTF-8"},
    };
    for (const auto& c : cases) {
        const std::string path = files.write("bad.toml", c.content);
        // Every file problem reads: config file "PATH", then the reason on one line, before the
        // usage.
        const Parsed parsed =
            expect_rejected({c.name, with({"--config", path}),
                             "error: config file \"" + path + "\": " + c.message});
        // As with command-line errors, the first newline must open the blank line before the
        // usage.
        EXPECT_EQ(parsed.err.find('\n'), parsed.err.find("\n\nUsage: tazmer_oremill")) << c.name;
    }
    const std::string missing = files.folder() + "/missing.toml";
    // Read failures carry the system's error text, as --tls_ca's do.
    expect_rejected({"missing file", with({"--config", missing}),
                     "config file \"" + missing + "\": cannot read it: No such file or directory"});
    // A folder gets its own reason rather than a read error.
    expect_rejected({"a folder", with({"--config", files.folder()}),
                     "config file \"" + files.folder() + "\": it is a directory"});
    // The command line's own errors stay its own.
    const Parsed line =
        expect_rejected({"bad command line with a good file",
                         {"--config", files.write("good.toml", "pool = \"p:1\"\naddress = \"a\"\n"),
                          "--verbosity", "x"},
                         "--verbosity"});
    // A good file must not be blamed for a bad command-line value.
    EXPECT_THAT(line.err, ::testing::Not(HasSubstr("config file")));
}

TEST(CliConfig, PrintConfigWritesAFileThatReadsBackTheSameSettings) {
    const CaFiles ca;
    const ConfigFiles files;
    const std::string token_file = files.write("token", "never-printed\n");
    const std::vector<std::vector<std::string>> command_lines = {
        with({}),
        {"--pool",
         "tls://p.example:1",
         "--address",
         "addr",
         "--backup_pool",
         "b:2",
         "--backup_pool",
         "tcp://[::1]:3",
         "--worker_name",
         "say \"hi\", rig 1",
         "--verbosity",
         "4",
         "--work_timeout",
         "0",
         "--tls_verify",
         "--tls_ca",
         ca.pem(),
         "--tls_fingerprint",
         kFingerprint,
         "--devices",
         "3,1",
         "--exit_on_gpu_down",
         "--api",
         "[::]:9100",
         "--api_token_file",
         token_file},
        {"--list_devices"},
        {"--benchmark", "7", "--devices", "0"},
        {"--pool", "p:1", "--address", "a", "--temp_limit", "83", "--temp_resume", "75"},
    };
    for (const auto& args : command_lines) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const auto direct = parse(args);
        ASSERT_TRUE(direct.result.cli) << direct.err;
        // Adds --print_config to the same arguments, so the printed file describes exactly the
        // direct parse.
        std::vector<std::string> printing = args;
        printing.push_back("--print_config");
        const auto printed = parse(printing);
        EXPECT_EQ(printed.result.exit_status, 0);
        // Printing ends the parse like help: status 0, no Cli.
        EXPECT_FALSE(printed.result.cli);
        EXPECT_EQ(printed.err, "");
        EXPECT_THAT(printed.out, ::testing::StartsWith("# Effective settings of tazmer_oremill"));
        // The token file's path may be printed, but never its content.
        EXPECT_THAT(printed.out, ::testing::Not(HasSubstr("never-printed")));

        // Writing the output to a file and reading it with --config must reproduce the direct
        // parse, apart from the two fields reset below.
        const auto reread = parse({"--config", files.write("printed.toml", printed.out)});
        ASSERT_TRUE(reread.result.cli) << reread.err << printed.out;
        Cli expected = *direct.result.cli;
        // Left out of the file: they have no effect.
        expected.threads_count = kDefaultThreads;
        expected.batch_size = 573440000;
        EXPECT_EQ(*reread.result.cli, expected) << printed.out;
    }
    const auto with_token =
        parse(with({"--api", "9100", "--api_token_file", token_file, "--print_config"}));
    // The token file appears by path, quoted, on its own line.
    EXPECT_THAT(with_token.out, HasSubstr("api_token_file = \"" + token_file + "\"\n"));

    // A value the file format cannot hold is refused rather than written wrong.
    expect_rejected({"# in a value", with({"--worker_name", "rig#1", "--print_config"}),
                     "--print_config: the value of worker_name cannot be written"});
}
TEST(CliTemperature, LimitAndResumeAreCheckedTogether) {
    // temp_limit is 0 (off) or 40 to 105. temp_resume needs a nonzero limit, must be at least 30
    // and below the limit, and when absent ends ten under the limit: 40 gives 30 and 105 gives 95.
    const struct {
        std::vector<std::string> args;
        int limit;   // -1: rejected with status 2
        int resume;  // when accepted
        std::string error;
    } cases[] = {
        {{}, 0, 0, ""},
        {{"--temp_limit", "0"}, 0, 0, ""},
        {{"--temp_limit", "40"}, 40, 30, ""},
        {{"--temp_limit", "105"}, 105, 95, ""},
        {{"--temp_limit", "80", "--temp_resume", "30"}, 80, 30, ""},
        {{"--temp_limit", "80", "--temp_resume", "79"}, 80, 79, ""},
        {{"--temp_limit", "39"}, -1, 0, "--temp_limit 39 must be 0 (off) or from 40 to 105"},
        {{"--temp_limit", "106"}, -1, 0, "--temp_limit 106 must be 0 (off) or from 40 to 105"},
        {{"--temp_limit", "-5"}, -1, 0, "--temp_limit"},
        {{"--temp_limit", "hot"}, -1, 0, "--temp_limit"},
        {{"--temp_resume", "60"}, -1, 0, "--temp_resume needs --temp_limit"},
        {{"--temp_limit", "0", "--temp_resume", "60"}, -1, 0, "--temp_resume needs --temp_limit"},
        {{"--temp_limit", "80", "--temp_resume", "29"},
         -1,
         0,
         "--temp_resume 29 must be at least 30"},
        {{"--temp_limit", "80", "--temp_resume", "80"},
         -1,
         0,
         "--temp_resume 80 must be below --temp_limit 80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        std::vector<std::string> args{"--pool", "p:1", "--address", "a"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto parsed = parse(args);
        // A negative expected limit marks a rejected row; its resume value is then unused.
        if (c.limit < 0) {
            EXPECT_FALSE(parsed.result.cli);
            EXPECT_EQ(parsed.result.exit_status, 2);
            EXPECT_THAT(parsed.err, HasSubstr(c.error));
            continue;
        }
        ASSERT_TRUE(parsed.result.cli) << parsed.err;
        // With no temperature options both fields stay 0, shown by the first row.
        EXPECT_EQ(parsed.result.cli->temp_limit, c.limit);
        EXPECT_EQ(parsed.result.cli->temp_resume, c.resume);
    }
}

}  // namespace
}  // namespace tazmer
