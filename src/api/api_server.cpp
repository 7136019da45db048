#include "api/api_server.hpp"

#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <strings.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <stdexcept>
#include <string_view>

#include "api/dashboard_page.hpp"
#include "api/metrics.hpp"
#include "api/summary_json.hpp"

namespace tazmer::api {
namespace {

std::array<unsigned char, 32> sha256(std::string_view data) {
    std::array<unsigned char, 32> digest{};
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr);
    return digest;
}

// Hashing first makes the comparison's time independent of both the content and the
// length of what the client sent.
bool token_matches(std::string_view presented, std::string_view expected) {
    const auto a = sha256(presented);
    const auto b = sha256(expected);
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string csp_hash(std::string_view page, std::string_view open, std::string_view close) {
    const auto begin = page.find(open);
    const auto end = page.find(close, begin);
    if (begin == std::string_view::npos || end == std::string_view::npos) {
        throw std::logic_error("the dashboard page lacks its inline " + std::string(open));
    }
    const auto digest = sha256(page.substr(begin + open.size(), end - begin - open.size()));
    std::array<unsigned char, 45> base64{};
    EVP_EncodeBlock(base64.data(), digest.data(), static_cast<int>(digest.size()));
    return "'sha256-" + std::string(reinterpret_cast<const char*>(base64.data())) + "'";
}

// What httplib read of the head, counted as it arrived; the library has already split it.
std::size_t head_size(const httplib::Request& req) {
    std::size_t size = req.method.size() + req.target.size() + req.version.size() + 4;
    for (const auto& [name, value] : req.headers) size += name.size() + value.size() + 4;
    return size + 2;
}

bool needs_token(const std::string& path) {
    return path == "/metrics" || path.starts_with("/api/");
}

void set_common_headers(httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
}

}  // namespace

std::string dashboard_csp() {
    static const std::string policy = [] {
        const std::string_view page = dashboard_page();
        return "default-src 'none'; script-src " + csp_hash(page, "<script>", "</script>") +
               "; style-src " + csp_hash(page, "<style>", "</style>") +
               "; connect-src 'self'; img-src 'self'; base-uri 'none'; form-action 'none'; "
               "frame-ancestors 'none'";
    }();
    return policy;
}

ApiServer::ApiServer(ApiServerConfig config, SnapshotSource source)
    : config_(std::move(config)), source_(std::move(source)) {}

ApiServer::~ApiServer() {
    stop();
}

void ApiServer::start() {
    server_ = std::make_unique<httplib::Server>();
    httplib::Server& server = *server_;
    // httplib also sets SO_REUSEPORT by default, which would let a second miner share the
    // port silently instead of failing to start.
    server.set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
    // One thread per served connection: the ninth waits until one of them closes.
    server.new_task_queue = [] { return new httplib::ThreadPool(kMaxConnections); };
    server.set_keep_alive_timeout(kIdleTimeoutSeconds);
    server.set_read_timeout(kIdleTimeoutSeconds, 0);
    server.set_write_timeout(kIdleTimeoutSeconds, 0);

    const std::string csp = dashboard_csp();
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        set_common_headers(res);
        if (head_size(req) > kMaxHeadBytes) {
            res.status = 431;
            res.set_content("request head too large\n", "text/plain");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (config_.token && needs_token(req.path)) {
            const std::string header = req.get_header_value("Authorization");
            // The scheme's name is case-insensitive; the token is not.
            constexpr std::string_view kScheme = "bearer ";
            const bool ok =
                header.size() > kScheme.size() &&
                strncasecmp(header.c_str(), kScheme.data(), kScheme.size()) == 0 &&
                token_matches(std::string_view(header).substr(kScheme.size()), *config_.token);
            if (!ok) {
                res.status = 401;
                res.set_header("WWW-Authenticate", "Bearer");
                res.set_content("unauthorized\n", "text/plain");
                return httplib::Server::HandlerResponse::Handled;
            }
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });

    server.Get("/", [csp](const httplib::Request&, httplib::Response& res) {
        res.set_header("Content-Security-Policy", csp);
        res.set_header("X-Frame-Options", "DENY");
        res.set_content(std::string(dashboard_page()), "text/html; charset=utf-8");
    });
    server.Get("/api/v1/summary", [this](const httplib::Request&, httplib::Response& res) {
        res.set_content(summary_json(source_()), "application/json");
    });
    server.Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
        res.set_content(render_metrics(source_()), std::string(kMetricsContentType));
    });
    const auto not_allowed = [](const httplib::Request&, httplib::Response& res) {
        res.status = 405;
        res.set_header("Allow", "GET, HEAD");
        res.set_content("method not allowed\n", "text/plain");
    };
    server.Post(".*", not_allowed);
    server.Put(".*", not_allowed);
    server.Patch(".*", not_allowed);
    server.Delete(".*", not_allowed);
    server.Options(".*", not_allowed);
    server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        // The library refuses an over-long request line itself; any over-long head is
        // one error to the client.
        if (res.status == 414) res.status = 431;
        // Requests refused before routing have none of the headers yet.
        if (!res.has_header("X-Content-Type-Options")) set_common_headers(res);
        if (res.status == 404) res.set_content("not found\n", "text/plain");
    });

    const auto& endpoint = config_.endpoint;
    const int port = endpoint.port == 0
                         ? server.bind_to_any_port(endpoint.host)
                         : (server.bind_to_port(endpoint.host, endpoint.port) ? endpoint.port : -1);
    if (port <= 0) {
        server_.reset();
        throw std::runtime_error("cannot listen on " + endpoint.host + ":" +
                                 std::to_string(endpoint.port) +
                                 " (the port is in use or the address is not this host's)");
    }
    port_ = static_cast<std::uint16_t>(port);
    // The socket listens from here on: connections wait in its backlog until the loop runs.
    thread_ = std::thread([&server] { server.listen_after_bind(); });
    // httplib's stop() does nothing until its loop has started, so a stop that came
    // earlier would leave the loop running for ever.
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void ApiServer::stop() {
    if (!server_) return;
    server_->stop();
    if (thread_.joinable()) thread_.join();
    server_.reset();
}

}  // namespace tazmer::api
