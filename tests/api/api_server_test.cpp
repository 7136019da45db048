// The server on a real socket: token rules, the pages, the requests it must refuse without
// reading what follows their head, and clients that try to hold its slots.

#include "api/api_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "api/raw_http.hpp"

namespace tazmer::api {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::RawConnection;
using testing::request_status;

constexpr const char* kToken = "0pen-Sesame/42";

class ApiServerTest : public ::testing::Test {
  protected:
    std::unique_ptr<ApiServer> start(std::optional<std::string> token, ApiTimeouts timeouts = {},
                                     const std::string& host = "127.0.0.1") {
        auto server = std::make_unique<ApiServer>(
            ApiServerConfig{Endpoint{host, 0, true}, std::move(token), timeouts}, [this] {
                ++snapshots_;
                MinerSnapshot s;
                s.version = version_;
                s.rate_5s = 42;
                return s;
            });
        server->start();
        return server;
    }
    std::atomic<int> snapshots_{0};
    std::string version_ = "0.1.8";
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
        {"/metrics?x=1", bearer(kToken), 200},
        {"/api/v1/nothing", bearer(kToken), 404},
        {"/nothing", "", 404},
        {"/index.html", "", 404},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(request_status(server->port(), "GET", c.path, c.headers), c.status)
            << c.path << " " << c.headers;
    }
    // Refused requests never reach the miner's figures: only the 200s of the API did.
    EXPECT_EQ(snapshots_.load(), 4);
}

TEST_F(ApiServerTest, WithoutATokenEverythingIsOpenAndTyped) {
    const auto server = start(std::nullopt);
    RawConnection connection(server->port());
    connection.send("GET /api/v1/summary HTTP/1.1\r\nHost: localhost\r\n\r\n");
    ASSERT_EQ(connection.read_status(5s), 200);
    const std::string& summary = connection.last_response();
    EXPECT_THAT(summary, HasSubstr("Content-Type: application/json"));
    const auto body = nlohmann::json::parse(summary.substr(summary.find("\r\n\r\n") + 4));
    EXPECT_EQ(body["hashrate"]["5s"], 42.0);

    // Keep-alive: the same connection serves the next request.
    connection.send("GET /metrics HTTP/1.1\r\nHost: localhost\r\n\r\n");
    ASSERT_EQ(connection.read_status(5s), 200);
    EXPECT_THAT(connection.last_response(),
                HasSubstr("Content-Type: text/plain; version=0.0.4; charset=utf-8"));
    EXPECT_THAT(connection.last_response(), HasSubstr("tazmer_total_hashrate_hashes_per_second"));

    connection.send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
    ASSERT_EQ(connection.read_status(5s), 200);
    const std::string page = connection.last_response();
    EXPECT_THAT(page, HasSubstr("Content-Type: text/html"));
    EXPECT_THAT(page,
                HasSubstr("Content-Security-Policy: default-src 'none'; script-src 'sha256-"));
    EXPECT_THAT(page, HasSubstr("<svg id=\"chart\""));

    // HEAD: the same head, with the length of the body it leaves out.
    connection.send("HEAD / HTTP/1.1\r\nHost: localhost\r\n\r\n");
    connection.send("GET /nothing HTTP/1.1\r\nHost: localhost\r\n\r\n");
    ASSERT_EQ(connection.read_status(5s, true), 200);
    const std::string head = connection.last_response();
    EXPECT_EQ(head, page.substr(0, page.find("\r\n\r\n") + 4));
    EXPECT_EQ(connection.read_status(5s), 404);
}

// Every request here is answered from its head alone, and the connection is closed
// after it: nothing sent behind the head is ever read as a request of its own.
TEST_F(ApiServerTest, MalformedOrBodyCarryingRequestsAreAnsweredAndClosed) {
    const auto server = start(kToken);
    const std::string smuggled =
        "GET /metrics HTTP/1.1\r\nHost: localhost\r\n" + bearer(kToken) + "\r\n";
    const std::string length = std::to_string(smuggled.size());
    struct Case {
        std::string request;
        int status;
    };
    const std::vector<Case> cases = {
        // Bodies, however announced, and methods that would carry one.
        {"GET / HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + length + "\r\n\r\n" + smuggled,
         413},
        {"GET / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 00012\r\n\r\n", 413},
        {"GET / HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" +
             smuggled,
         413},
        {"GET / HTTP/1.1\r\nHost: localhost\r\ntransfer-encoding: identity\r\n\r\n" + smuggled,
         413},
        {"GET / HTTP/1.1\r\nHost: localhost\r\nContent-Encoding: br\r\n\r\n" + smuggled, 400},
        {"POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + length + "\r\n\r\n" + smuggled,
         405},
        {"POST /metrics HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n" + smuggled, 405},
        {"OPTIONS * HTTP/1.1\r\nHost: localhost\r\n\r\n", 400},
        // Framing two parsers could read differently.
        {"GET / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\nContent-Length: 0\r\n\r\n",
         400},
        {"GET / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\nContent-Length: " + length +
             "\r\n\r\n" + smuggled,
         400},
        {"GET / HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + length +
             "\r\nTransfer-Encoding: chunked\r\n\r\n" + smuggled,
         400},
        {"GET / HTTP/1.1\r\nHost: localhost\r\nContent-Length: +0\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0, 0\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: localhost\r\nContent-Length : 0\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: localhost\r\nX-A: 1\r\n Content-Length: 9\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: localhost\r\nX-A: 1\rContent-Length: 9\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: localhost\r\nX-A: a\x01z\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: localhost\r\nno colon\r\n\r\n", 400},
        // The request line and the Host header.
        {"GET http://localhost/ HTTP/1.1\r\nHost: localhost\r\n\r\n", 400},
        {"GET  / HTTP/1.1\r\nHost: localhost\r\n\r\n", 400},
        {"GET / HTTP/1.1 \r\nHost: localhost\r\n\r\n", 400},
        {"GET /\x7f HTTP/1.1\r\nHost: localhost\r\n\r\n", 400},
        {"G(T / HTTP/1.1\r\nHost: localhost\r\n\r\n", 400},
        {"GET / FTP/1.1\r\nHost: localhost\r\n\r\n", 400},
        {"GET / HTTP/2.0\r\nHost: localhost\r\n\r\n", 505},
        {"GET / HTTP/1.1\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: localhost\r\nHost: localhost\r\n\r\n", 400},
        {"GET /metrics HTTP/1.1\r\nHost: localhost\r\n" + bearer(kToken) + bearer(kToken) + "\r\n",
         400},
        // Not found and unauthorized end the connection too.
        {"GET /nothing HTTP/1.1\r\nHost: localhost\r\n\r\n" + smuggled, 404},
        {"GET /metrics HTTP/1.1\r\nHost: localhost\r\n\r\n" + smuggled, 401},
    };
    for (const auto& c : cases) {
        RawConnection connection(server->port());
        connection.send(c.request);
        EXPECT_EQ(connection.read_status(5s), c.status) << c.request;
        EXPECT_THAT(connection.last_response(), HasSubstr("Connection: close\r\n")) << c.request;
        if (c.status == 405) {
            EXPECT_THAT(connection.last_response(), HasSubstr("Allow: GET, HEAD\r\n"));
        }
        EXPECT_TRUE(connection.closed_within(2s)) << c.request;
        EXPECT_FALSE(connection.read_status(0ms)) << "a second answer to " << c.request;
    }
    // Every method but GET and HEAD, on every path, with the token or without.
    for (const std::string method : {"POST", "PUT", "DELETE", "PATCH", "OPTIONS", "TRACE"}) {
        for (const std::string path : {"/", "/metrics", "/api/v1/summary", "/nothing"}) {
            EXPECT_EQ(request_status(server->port(), method, path), 405) << method << " " << path;
            EXPECT_EQ(request_status(server->port(), method, path, bearer(kToken)), 405);
        }
    }
    EXPECT_EQ(snapshots_.load(), 0);
}

TEST_F(ApiServerTest, OversizedHeadsAreRefusedWhateverTheirShape) {
    const auto server = start(std::nullopt);
    const std::uint16_t port = server->port();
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
    {
        // Empty lines before a request line are skipped, but only up to the head's limit.
        RawConnection blank(port);
        blank.send(std::string(10'000, '\n') + "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
        EXPECT_EQ(blank.read_status(5s), 431);
    }

    // A client that sent too much is not read any further.
    RawConnection oversized(port);
    oversized.send("GET / HTTP/1.1\r\nHost: localhost\r\n" + headers_of(9'000) + "\r\n");
    EXPECT_EQ(oversized.read_status(5s), 431);
    EXPECT_TRUE(oversized.closed_within(2s));
    // Still serving after all of it.
    EXPECT_EQ(request_status(port, "GET", "/metrics"), 200);
}

TEST_F(ApiServerTest, KeepAliveFollowsTheVersionAndTheConnectionHeader) {
    const auto server = start(std::nullopt);
    struct Case {
        std::string version;
        std::string connection_header;
        bool stays_open;
    };
    const std::vector<Case> cases = {
        {"HTTP/1.1", "", true},
        {"HTTP/1.1", "Connection: keep-alive\r\n", true},
        {"HTTP/1.1", "Connection: CLOSE\r\n", false},
        {"HTTP/1.1", "Connection: Keep-Alive, Close\r\n", false},
        {"HTTP/1.1", "Connection: te\r\nConnection: close\r\n", false},
        {"HTTP/1.0", "", false},
        {"HTTP/1.0", "Connection: Keep-Alive\r\n", true},
        {"HTTP/1.0", "connection: KEEP-ALIVE\r\n", true},
    };
    for (const auto& c : cases) {
        const std::string request =
            "GET /metrics " + c.version + "\r\nHost: localhost\r\n" + c.connection_header + "\r\n";
        RawConnection connection(server->port());
        // Both sent at once: a second request pipelined behind the first.
        connection.send(request + request);
        ASSERT_EQ(connection.read_status(5s), 200) << request;
        if (c.stays_open) {
            EXPECT_EQ(connection.read_status(5s), 200) << request;
            EXPECT_FALSE(connection.closed_within(100ms)) << request;
            EXPECT_THAT(connection.last_response(), Not(HasSubstr("Connection: close")));
        } else {
            EXPECT_THAT(connection.last_response(), HasSubstr("Connection: close\r\n"));
            EXPECT_TRUE(connection.closed_within(2s)) << request;
            EXPECT_FALSE(connection.read_status(0ms)) << request;
        }
    }
}

// On a loopback address a web page may reach the API through a name of its own that
// resolves to 127.0.0.1; only names of this machine are answered.
TEST_F(ApiServerTest, OnLoopbackOnlyLoopbackHostNamesAreAnswered) {
    const auto server = start(std::nullopt, {}, "127.8.9.10");
    const std::string port = std::to_string(server->port());
    struct Case {
        std::string host;
        int status;
    };
    const std::vector<Case> cases = {
        {"localhost", 200},
        {"LocalHost:" + port, 200},
        {"127.0.0.1", 200},
        {"127.0.0.1:8080", 200},  // a forwarded port
        {"[::1]", 200},
        {"[::1]:" + port, 200},
        {"127.8.9.10:" + port, 200},
        {"127.8.9.10", 200},
        {"evil.example", 421},
        {"evil.example:" + port, 421},
        {"127.0.0.1.nip.io:" + port, 421},
        {"localhost.evil.example", 421},
        {"127.0.0.2", 421},
        {"localhost:http", 421},
        {"localhost:", 421},
        {"[::1", 421},
        {"[::1]x", 421},
        {"", 421},
    };
    for (const auto& c : cases) {
        RawConnection connection(server->port(), "127.8.9.10");
        connection.send("GET /metrics HTTP/1.1\r\nHost: " + c.host + "\r\n\r\n");
        EXPECT_EQ(connection.read_status(5s), c.status) << c.host;
    }
    // HTTP/1.0 may leave Host out; no browser does.
    RawConnection old(server->port(), "127.8.9.10");
    old.send("GET /metrics HTTP/1.0\r\n\r\n");
    EXPECT_EQ(old.read_status(5s), 200);
}

// The slots are held by clients that trickle a head, a byte at a time, each byte well
// within the idle timeout: the whole-request deadline frees them for a probe.
TEST_F(ApiServerTest, TricklingClientsCannotHoldEverySlot) {
    const auto server = start(std::nullopt, {.idle = 5s, .request = 500ms});
    std::vector<std::unique_ptr<RawConnection>> slow;
    for (std::size_t i = 0; i < kMaxConnections; ++i) {
        slow.push_back(std::make_unique<RawConnection>(server->port()));
        slow.back()->send("GET / HTTP/1.1\r\nHost: localhost\r\n");
    }
    std::atomic<bool> done = false;
    std::thread trickle([&] {
        for (int round = 0; round < 200 && !done; ++round) {
            for (auto& connection : slow) connection->send("X");
            std::this_thread::sleep_for(50ms);  // the pace of the attack, not a wait for it
        }
    });
    RawConnection probe(server->port());
    probe.send("GET /metrics HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    const auto status = probe.read_status(4s);
    done = true;
    trickle.join();
    EXPECT_EQ(status, 200);
    for (auto& connection : slow) {
        EXPECT_TRUE(connection->closed_within(1s));
        EXPECT_FALSE(connection->read_status(0ms));
    }
}

TEST_F(ApiServerTest, IdleAndHalfSentRequestsAreClosed) {
    const auto server = start(std::nullopt, {.idle = 300ms, .request = 600ms});
    RawConnection silent(server->port());
    RawConnection after_request(server->port());
    after_request.send("GET /metrics HTTP/1.1\r\nHost: localhost\r\n\r\n");
    ASSERT_EQ(after_request.read_status(5s), 200);
    RawConnection half_head(server->port());
    half_head.send("GET / HTTP/1.1\r\nHost: localhost\r\n");
    EXPECT_TRUE(silent.closed_within(5s));
    EXPECT_TRUE(after_request.closed_within(5s));
    EXPECT_TRUE(half_head.closed_within(5s));
    EXPECT_FALSE(half_head.read_status(0ms));
}

// The body is never read: the connection is gone long before 100 MiB are sent, and the
// server's memory did not take it in.
TEST_F(ApiServerTest, AHugeChunkedBodyIsRefusedUnread) {
    const auto server = start(std::nullopt);
    const auto resident_bytes = [] {
        std::ifstream statm("/proc/self/statm");
        std::size_t pages = 0;
        statm >> pages >> pages;
        return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    };
    const std::size_t before = resident_bytes();
    RawConnection connection(server->port());
    connection.send("POST / HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n");
    const std::string chunk = "10000\r\n" + std::string(0x10000, 'b') + "\r\n";
    std::size_t sent = 0;
    while (sent < 100u << 20) {
        const std::size_t n = connection.send(chunk);
        sent += n;
        if (n < chunk.size()) break;
    }
    EXPECT_LT(sent, 32u << 20) << "the server kept reading";
    EXPECT_EQ(connection.read_status(5s), 405);
    EXPECT_LT(resident_bytes(), before + (16u << 20));
    EXPECT_EQ(request_status(server->port(), "GET", "/metrics"), 200);
}

TEST_F(ApiServerTest, ServesAtMostEightConnectionsAtOnce) {
    const auto server = start(std::nullopt);
    std::vector<std::unique_ptr<RawConnection>> held;
    for (std::size_t i = 0; i < kMaxConnections; ++i) {
        held.push_back(std::make_unique<RawConnection>(server->port()));
        // A request answered proves the server took this connection on.
        held.back()->send("GET /metrics HTTP/1.1\r\nHost: localhost\r\n\r\n");
        ASSERT_EQ(held.back()->read_status(5s), 200) << i;
    }
    RawConnection ninth(server->port());
    ninth.send("GET /metrics HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    EXPECT_FALSE(ninth.read_status(1s)) << "a ninth connection was served at once";
    held.pop_back();
    EXPECT_EQ(ninth.read_status(5s), 200);
}

TEST_F(ApiServerTest, ClientsThatNeverReadDoNotKeepTheirSlots) {
    // Summaries of 6 MB, beyond what the socket buffers hold (the clients' are small).
    version_ = std::string(6u << 20, 'v');
    const auto server = start(std::nullopt, {.idle = 5s, .request = 1s});
    std::vector<std::unique_ptr<RawConnection>> deaf;
    for (std::size_t i = 0; i < kMaxConnections; ++i) {
        deaf.push_back(std::make_unique<RawConnection>(server->port(), "127.0.0.1", 4096));
        deaf.back()->send("GET /api/v1/summary HTTP/1.1\r\nHost: localhost\r\n\r\n");
    }
    RawConnection next(server->port());
    next.send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_FALSE(next.read_status(300ms)) << "the deaf clients held no slot";
    // Served once the stalled writes have run out of time (and the eight summaries were
    // built, which takes seconds under a sanitizer).
    EXPECT_EQ(next.read_status(30s), 200);
}

TEST_F(ApiServerTest, ABusyPortIsAnErrorAtStart) {
    const auto first = start(std::nullopt);
    ApiServer second(ApiServerConfig{Endpoint{"127.0.0.1", first->port(), true}, std::nullopt},
                     [] { return MinerSnapshot{}; });
    EXPECT_THROW(second.start(), std::runtime_error);

    // A socket of another program.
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
