// The server on a real socket: token rules, the pages and the requests it must refuse.

#include "api/api_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "api/raw_http.hpp"

namespace tazmer::api {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::RawConnection;
using testing::request_status;

constexpr const char* kToken = "0pen-Sesame/42";

class ApiServerTest : public ::testing::Test {
  protected:
    std::unique_ptr<ApiServer> start(std::optional<std::string> token) {
        auto server = std::make_unique<ApiServer>(
            ApiServerConfig{Endpoint{"127.0.0.1", 0, true}, std::move(token)}, [this] {
                ++snapshots_;
                MinerSnapshot s;
                s.version = "0.1.8";
                s.rate_5s = 42;
                return s;
            });
        server->start();
        return server;
    }
    std::atomic<int> snapshots_{0};
};

std::string bearer(const std::string& token) {
    return "Authorization: Bearer " + token + "\r\n";
}

TEST_F(ApiServerTest, TokenGuardsTheApiButNotThePage) {
    const auto server = start(kToken);
    struct Case {
        std::string path;
        std::string headers;
        int status;
    };
    const std::vector<Case> cases = {
        {"/", "", 200},
        {"/api/v1/summary", "", 401},
        {"/metrics", "", 401},
        {"/api/v1/summary", bearer("wrong"), 401},
        {"/api/v1/summary", bearer("0pen-Sesame/4"), 401},    // a prefix
        {"/api/v1/summary", bearer("0pen-Sesame/420"), 401},  // longer
        {"/api/v1/summary", bearer("0PEN-SESAME/42"), 401},
        {"/api/v1/summary", "Authorization: Basic MDpwZW4=\r\n", 401},
        {"/api/v1/summary", "Authorization: " + std::string(kToken) + "\r\n", 401},
        {"/api/v1/summary?token=0pen-Sesame/42", "", 401},
        // Unknown API paths are guarded too, so nobody learns which exist.
        {"/api/v1/nothing", "", 401},
        {"/api/v1/summary", bearer(kToken), 200},
        {"/api/v1/summary", "Authorization: bearer " + std::string(kToken) + "\r\n", 200},
        {"/metrics", bearer(kToken), 200},
        {"/api/v1/nothing", bearer(kToken), 404},
        {"/nothing", "", 404},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(request_status(server->port(), "GET", c.path, c.headers), c.status)
            << c.path << " " << c.headers;
    }
    // Refused requests never reach the miner's figures: only the three 200s did.
    EXPECT_EQ(snapshots_.load(), 3);
}

TEST_F(ApiServerTest, WithoutATokenEverythingIsOpenAndTyped) {
    const auto server = start(std::nullopt);
    RawConnection connection(server->port());
    connection.send("GET /api/v1/summary HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_EQ(connection.read_status(5s), 200);
    const std::string& summary = connection.last_response();
    EXPECT_THAT(summary, HasSubstr("Content-Type: application/json"));
    const auto body = nlohmann::json::parse(summary.substr(summary.find("\r\n\r\n") + 4));
    EXPECT_EQ(body["hashrate"]["5s"], 42.0);

    // Keep-alive: the same connection serves the next request.
    connection.send("GET /metrics HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_EQ(connection.read_status(5s), 200);
    EXPECT_THAT(connection.last_response(),
                HasSubstr("Content-Type: text/plain; version=0.0.4; charset=utf-8"));
    EXPECT_THAT(connection.last_response(), HasSubstr("tazmer_total_hashrate_hashes_per_second"));

    connection.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_EQ(connection.read_status(5s), 200);
    const std::string& page = connection.last_response();
    EXPECT_THAT(page, HasSubstr("Content-Type: text/html"));
    EXPECT_THAT(page,
                HasSubstr("Content-Security-Policy: default-src 'none'; script-src 'sha256-"));
    EXPECT_THAT(page, HasSubstr("<svg id=\"chart\""));
}

TEST_F(ApiServerTest, RefusesOtherMethodsUnknownPathsAndOversizedHeads) {
    const auto server = start(kToken);
    const std::uint16_t port = server->port();
    for (const std::string method : {"POST", "PUT", "DELETE", "PATCH", "OPTIONS"}) {
        for (const std::string path : {"/", "/metrics", "/api/v1/summary"}) {
            EXPECT_EQ(request_status(port, method, path, bearer(kToken) + "Content-Length: 0\r\n"),
                      405)
                << method << " " << path;
        }
    }
    EXPECT_EQ(request_status(port, "GET", "/index.html"), 404);
    EXPECT_EQ(request_status(port, "GET", "/api/v2/summary", bearer(kToken)), 404);

    // The head's limit is its total, however it is split.
    const auto headers_of = [](std::size_t total) {
        std::string headers;
        for (int i = 0; headers.size() < total; ++i) {
            headers += "X-Filler-" + std::to_string(i) + ": " + std::string(90, 'f') + "\r\n";
        }
        return headers;
    };
    EXPECT_EQ(request_status(port, "GET", "/", headers_of(7'500)), 200);
    EXPECT_EQ(request_status(port, "GET", "/", headers_of(9'000)), 431);
    EXPECT_EQ(request_status(port, "GET", "/", headers_of(64'000)), 431);
    EXPECT_EQ(request_status(port, "GET", "/?" + std::string(9'000, 'q')), 431);
    EXPECT_EQ(request_status(port, "GET", "/", "X-Long: " + std::string(9'000, 'l') + "\r\n"), 431);
    // A body is never needed; one beyond a small limit is skipped rather than kept.
    {
        RawConnection post(port);
        post.send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 2000\r\n\r\n" +
                  std::string(2000, 'b'));
        EXPECT_EQ(post.read_status(5s), 413);
    }

    // A client that sent too much is not read any further.
    RawConnection oversized(port);
    oversized.send("GET / HTTP/1.1\r\nHost: t\r\n" + headers_of(9'000) + "\r\n");
    EXPECT_EQ(oversized.read_status(5s), 431);
    EXPECT_TRUE(oversized.closed_within(2s));
    // Still serving after all of it.
    EXPECT_EQ(request_status(port, "GET", "/metrics", bearer(kToken)), 200);
}

TEST_F(ApiServerTest, IdleConnectionsAreClosed) {
    const auto server = start(std::nullopt);
    RawConnection silent(server->port());
    RawConnection after_request(server->port());
    after_request.send("GET /metrics HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_EQ(after_request.read_status(5s), 200);
    RawConnection half_head(server->port());
    half_head.send("GET / HTTP/1.1\r\nHost: t\r\n");
    // Five seconds of idleness, plus room for a loaded machine.
    EXPECT_TRUE(silent.closed_within(10s));
    EXPECT_TRUE(after_request.closed_within(5s));
    // A head that stops half way is answered once it has idled, then closed.
    EXPECT_EQ(half_head.read_status(10s), 400);
    EXPECT_TRUE(half_head.closed_within(2s));
}

TEST_F(ApiServerTest, AHeadTrickledByteByByteIsCutOff) {
    const auto server = start(std::nullopt);
    RawConnection slow(server->port());
    slow.send("GET / HTTP/1.1\r\n");
    // Each byte comes well within the idle timeout, but the head as a whole never ends.
    bool closed = false;
    for (int i = 0; i < 40 && !closed; ++i) {
        slow.send("X");
        closed = slow.closed_within(300ms);
    }
    EXPECT_TRUE(closed);
}

TEST_F(ApiServerTest, ServesAtMostEightConnectionsAtOnce) {
    const auto server = start(std::nullopt);
    std::vector<std::unique_ptr<RawConnection>> held;
    for (std::size_t i = 0; i < kMaxConnections; ++i) {
        held.push_back(std::make_unique<RawConnection>(server->port()));
        // A request answered proves the server took this connection on.
        held.back()->send("GET /metrics HTTP/1.1\r\nHost: t\r\n\r\n");
        ASSERT_EQ(held.back()->read_status(5s), 200) << i;
    }
    RawConnection ninth(server->port());
    ninth.send("GET /metrics HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    EXPECT_FALSE(ninth.read_status(1s)) << "a ninth connection was served at once";
    held.pop_back();
    EXPECT_EQ(ninth.read_status(5s), 200);
}

TEST_F(ApiServerTest, ClientsThatNeverReadDoNotKeepTheirSlots) {
    const auto server = start(std::nullopt);
    std::string pipelined;
    for (int i = 0; i < 2000; ++i) pipelined += "GET / HTTP/1.1\r\nHost: t\r\n\r\n";
    // Megabytes of pages each, far beyond what the socket buffers hold.
    std::vector<std::unique_ptr<RawConnection>> deaf;
    for (std::size_t i = 0; i < kMaxConnections; ++i) {
        deaf.push_back(std::make_unique<RawConnection>(server->port()));
        deaf.back()->send(pipelined);
    }
    RawConnection next(server->port());
    next.send("GET /metrics HTTP/1.1\r\nHost: t\r\n\r\n");
    // Served once the stalled writes have timed out.
    EXPECT_EQ(next.read_status(20s), 200);
}

TEST_F(ApiServerTest, ABusyPortIsAnErrorAtStart) {
    const auto first = start(std::nullopt);
    ApiServer second(ApiServerConfig{Endpoint{"127.0.0.1", first->port(), true}, std::nullopt},
                     [] { return MinerSnapshot{}; });
    EXPECT_THROW(second.start(), std::runtime_error);

    // A socket of another program, not an httplib server.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t length = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ApiServer third(
        ApiServerConfig{Endpoint{"127.0.0.1", ntohs(address.sin_port), true}, std::nullopt},
        [] { return MinerSnapshot{}; });
    EXPECT_THROW(third.start(), std::runtime_error);
    ::close(fd);
}

}  // namespace
}  // namespace tazmer::api
