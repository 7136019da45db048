// --api and --api_token_file as the command line sees them.

#include "api/api_options.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "main/cli.hpp"

namespace tazmer::api {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// One table row: the --api text and the host, port and loopback flag that parse_endpoint must
// return for it.
struct EndpointCase {
    std::string text;
    std::string host;
    std::uint16_t port;
    bool loopback;
};

TEST(ApiEndpoint, ParsesAddressesAndTellsLoopbackApart) {
    const std::vector<EndpointCase> cases = {
        {"4000", "127.0.0.1", 4000, true},
        {"0", "127.0.0.1", 0, true},
        {"127.0.0.1:65535", "127.0.0.1", 65535, true},
        {"127.8.9.10:80", "127.8.9.10", 80, true},
        {"[::1]:4000", "::1", 4000, true},
        {"[::ffff:127.0.0.1]:4000", "::ffff:127.0.0.1", 4000, true},
        {"0.0.0.0:4000", "0.0.0.0", 4000, false},
        {"192.168.1.20:4000", "192.168.1.20", 4000, false},
        {"[::]:4000", "::", 4000, false},
        {"[::ffff:10.0.0.1]:4000", "::ffff:10.0.0.1", 4000, false},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_endpoint(c.text);
        ASSERT_TRUE(std::holds_alternative<Endpoint>(parsed)) << c.text;
        EXPECT_EQ(std::get<Endpoint>(parsed), (Endpoint{c.host, c.port, c.loopback})) << c.text;
    }
}

TEST(ApiEndpoint, RefusesWhatIsNotAnAddressAndPort) {
    // Each text must give the error alternative. These include out-of-range ports, signs, hex, a
    // trailing space, an empty port, host names, unbracketed or port-less IPv6 and a three-part
    // IPv4.
    for (const std::string text :
         {"", "65536", "-1", "+80", "0x50", "80 ", "127.0.0.1:", "localhost:4000", "example.com:80",
          "::1:4000", "[::1]", "[::1]4000", "[nonsense]:80", "1.2.3:80", "127.0.0.1:99999"}) {
        const auto parsed = parse_endpoint(text);
        EXPECT_TRUE(std::holds_alternative<std::string>(parsed)) << "\"" << text << "\"";
    }
}

class TokenFile {
  public:
    // The path joins the process id with a per-process counter, so several files in one test never
    // collide. Binary mode keeps "\r" bytes exactly as given.
    explicit TokenFile(const std::string& content)
        : path_(std::filesystem::temp_directory_path() /
                ("tazmer_token_" + std::to_string(::getpid()) + "_" + std::to_string(next_++))) {
        std::ofstream(path_, std::ios::binary) << content;
    }
    ~TokenFile() { std::filesystem::remove(path_); }
    std::string path() const { return path_.string(); }

  private:
    // The counter is shared by all instances and advanced once per constructed file.
    static inline int next_ = 0;
    std::filesystem::path path_;
};

struct Parsed {
    CliParseResult result;
    std::string err;
};

// The required --pool and --address come first, then the extras. argv points into args' strings,
// so args must stay alive until parse_cli returns.
Parsed parse(std::vector<std::string> extra) {
    std::vector<std::string> args{"tazmer_oremill", "--pool", "p:1", "--address", "a"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<const char*> argv;
    for (const auto& arg : args) argv.push_back(arg.c_str());
    std::ostringstream out;
    std::ostringstream err;
    // Output text is discarded. Only the error stream is kept, so tests can match messages and
    // usage text.
    auto result = parse_cli(argv, 1, out, err);
    return {std::move(result), err.str()};
}

TEST(ApiCommandLine, TokenIsTheTrimmedFileContentAndNeverRendered) {
    // Spaces, a tab, CR and newlines surround the token. The expected token is exactly the inner
    // text.
    const TokenFile token(" \t s3cr3t-t0ken\r\n\n");
    const auto parsed = parse({"--api", "0.0.0.0:9100", "--api_token_file", token.path()});
    ASSERT_TRUE(parsed.result.cli) << parsed.err;
    const Cli& cli = *parsed.result.cli;
    EXPECT_EQ(cli.api, (Endpoint{"0.0.0.0", 9100, false}));
    EXPECT_EQ(cli.api_token, "s3cr3t-t0ken");

    // The rendered line shows the API address but must contain neither the token nor the token
    // file's path.
    const std::string rendered = debug_render(cli);
    EXPECT_THAT(rendered,
                HasSubstr(", benchmark: 0, api: \"0.0.0.0:9100\", api_token_file: <redacted> }"));
    EXPECT_THAT(rendered, Not(HasSubstr("s3cr3t")));
    EXPECT_THAT(rendered, Not(HasSubstr(token.path())));
}

TEST(ApiCommandLine, LoopbackNeedsNoTokenAndRendersItsAddress) {
    const auto parsed = parse({"--api", "[::1]:8080"});
    ASSERT_TRUE(parsed.result.cli) << parsed.err;
    // A loopback address is accepted without --api_token_file, leaving api_token empty.
    EXPECT_FALSE(parsed.result.cli->api_token);
    EXPECT_THAT(debug_render(*parsed.result.cli),
                HasSubstr("api: \"[::1]:8080\", api_token_file: None }"));
    // Without --api the rendered line is the one it always was.
    EXPECT_THAT(debug_render(*parse({}).result.cli), HasSubstr("benchmark: 0 }"));
}

TEST(ApiCommandLine, MistakesAreCommandLineErrors) {
    // The content is whitespace only, so it is empty once trimmed and must be refused as "is
    // empty".
    const TokenFile empty(" \n\t ");
    const TokenFile token("t");
    const std::string missing = "/nonexistent/tazmer-token";
    const std::string directory = std::filesystem::temp_directory_path().string();
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // Each case must fail with exit status 2, the given message and the usage text. The last three
    // match only the generic "error: " for a repeated option, a missing value and a hyphenated
    // spelling.
    const std::vector<Case> cases = {
        {{"--api", "0.0.0.0:9100"}, "not a loopback address and needs --api_token_file"},
        {{"--api", "192.168.1.2:9100"}, "needs --api_token_file"},
        {{"--api", "0.0.0.0:9100", "--api_token_file", empty.path()}, "is empty"},
        {{"--api", "9100", "--api_token_file", missing}, "cannot read the token file"},
        {{"--api", "9100", "--api_token_file", directory},
         "the token file \"" + directory + "\" is a directory"},
        {{"--api_token_file", token.path()}, "--api_token_file needs --api"},
        {{"--api", "localhost:9100"}, "--api: \"localhost\" is not an IPv4 address"},
        {{"--api", "70000"}, "--api: \"70000\" is not a port"},
        {{"--api", "1", "--api", "2"}, "error: "},
        {{"--api"}, "error: "},
        {{"--api-token-file", token.path()}, "error: "},
    };
    for (const auto& c : cases) {
        const auto parsed = parse(c.args);
        EXPECT_FALSE(parsed.result.cli) << c.args[0];
        EXPECT_EQ(parsed.result.exit_status, 2) << c.args[0];
        EXPECT_THAT(parsed.err, HasSubstr(c.message)) << c.args[0];
        EXPECT_THAT(parsed.err, HasSubstr("Usage: tazmer_oremill"));
    }
}

TEST(ApiTokenFile, AFileOthersCanReadIsWarnedAbout) {
    const TokenFile token("t");
    struct Case {
        std::filesystem::perms perms;
        bool warned;
    };
    using std::filesystem::perms;
    // A warning is expected exactly when group or others have a read bit; owner-only modes give
    // none.
    const std::vector<Case> cases = {
        {perms::owner_read | perms::owner_write, false},
        {perms::owner_read, false},
        {perms::owner_read | perms::group_read, true},
        {perms::owner_read | perms::others_read, true},
        {perms::owner_read | perms::owner_write | perms::group_read | perms::others_read, true},
    };
    for (const auto& c : cases) {
        // Changes the mode of the same file in place before each check.
        std::filesystem::permissions(token.path(), c.perms);
        const auto warning = token_file_warning(token.path());
        EXPECT_EQ(warning.has_value(), c.warned) << static_cast<int>(c.perms);
        if (warning) {
            EXPECT_THAT(*warning, HasSubstr("\"" + token.path() + "\" can be read by users other"));
        }
    }
    // A file that cannot be found produces no warning.
    EXPECT_FALSE(token_file_warning("/nonexistent/tazmer-token"));
}

}  // namespace
}  // namespace tazmer::api
