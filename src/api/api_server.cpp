#include "api/api_server.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <netdb.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "api/dashboard_page.hpp"
#include "api/metrics.hpp"
#include "api/summary_json.hpp"

namespace tazmer::api {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::seconds kIdle{kIdleTimeoutSeconds};
// Requests have no use for a body; this only bounds what a refused one may carry.
constexpr std::size_t kMaxBodyBytes = 1024;
constexpr std::size_t kRequestsPerConnection = 100;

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

bool needs_token(const std::string& path) {
    return path == "/metrics" || path.starts_with("/api/");
}

void set_common_headers(httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
}

int milliseconds_until(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

bool wait_for(int fd, short events, int timeout_ms) {
    pollfd p{fd, events, 0};
    int ready = 0;
    do {
        ready = ::poll(&p, 1, timeout_ms);
    } while (ready < 0 && errno == EINTR);
    return ready > 0;
}

std::string address_text(const sockaddr_storage& address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, text,
                  sizeof(text));
    } else {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text,
                  sizeof(text));
    }
    return text;
}

int port_of(const sockaddr_storage& address) {
    return ntohs(address.ss_family == AF_INET6
                     ? reinterpret_cast<const sockaddr_in6&>(address).sin6_port
                     : reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

// One connection as httplib reads it, with the limits httplib 0.11 lacks: the whole head
// of a request must fit in kMaxHeadBytes and arrive within the idle timeout. The bytes
// handed over are only scanned for the blank line that ends a head; httplib does the
// parsing.
class GuardedStream final : public httplib::Stream {
  public:
    explicit GuardedStream(int fd) : fd_(fd) {}

    // Waits up to the idle timeout for the next request; false when none comes.
    bool next_request() {
        if (failed_) return false;
        if (begin_ == end_ && !wait_for(fd_, POLLIN, kIdleTimeoutSeconds * 1000)) return false;
        head_bytes_ = 0;
        head_tail_ = 0;
        in_head_ = true;
        head_deadline_ = Clock::now() + kIdle;
        return true;
    }
    // The connection must not carry another request.
    bool failed() const { return failed_; }

    bool is_readable() const override {
        return begin_ != end_ || wait_for(fd_, POLLIN, kIdleTimeoutSeconds * 1000);
    }
    bool is_writable() const override {
        return !refused_ && wait_for(fd_, POLLOUT, kIdleTimeoutSeconds * 1000);
    }

    ssize_t read(char* ptr, std::size_t size) override {
        if (failed_ || size == 0) return -1;
        if (begin_ == end_ && !fill()) return -1;
        std::size_t n = std::min(size, end_ - begin_);
        if (in_head_) {
            // httplib reads a head byte by byte: stop at its end so the budget counts
            // exactly the head.
            n = 0;
            while (n < std::min(size, end_ - begin_) && in_head_) {
                if (++head_bytes_ > kMaxHeadBytes) {
                    refuse_head();
                    return -1;
                }
                head_tail_ = (head_tail_ << 8) | static_cast<unsigned char>(buffer_[begin_ + n]);
                ++n;
                if ((head_tail_ & 0xffffffffu) == 0x0d0a0d0au) in_head_ = false;
            }
        }
        std::memcpy(ptr, buffer_.data() + begin_, n);
        begin_ += n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, std::size_t size) override {
        if (refused_) return -1;
        std::size_t sent = 0;
        while (sent < size) {
            if (!wait_for(fd_, POLLOUT, kIdleTimeoutSeconds * 1000)) break;
            const ssize_t n = ::send(fd_, ptr + sent, size - sent, MSG_NOSIGNAL);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        if (sent < size) {
            failed_ = true;
            return -1;
        }
        return static_cast<ssize_t>(size);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage address{};
        socklen_t length = sizeof(address);
        if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return;
        ip = address_text(address);
        port = port_of(address);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage address{};
        socklen_t length = sizeof(address);
        if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return;
        ip = address_text(address);
        port = port_of(address);
    }
    socket_t socket() const override { return fd_; }

  private:
    bool fill() {
        // A head has one deadline for all of it, so trickling bytes cannot keep it open.
        ssize_t n = -1;
        while (n < 0) {
            const int timeout =
                in_head_ ? milliseconds_until(head_deadline_) : kIdleTimeoutSeconds * 1000;
            if (!wait_for(fd_, POLLIN, timeout)) break;
            n = ::recv(fd_, buffer_.data(), buffer_.size(), 0);
            if (n < 0 && errno != EINTR && errno != EAGAIN) break;
        }
        if (n <= 0) {
            failed_ = true;
            return false;
        }
        begin_ = 0;
        end_ = static_cast<std::size_t>(n);
        return true;
    }

    // Answered here because httplib would only see a failed read and say 400.
    void refuse_head() {
        static constexpr std::string_view kResponse =
            "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain\r\n"
            "Content-Length: 23\r\nConnection: close\r\n\r\nrequest head too large\n";
        write(kResponse.data(), kResponse.size());
        refused_ = true;
        failed_ = true;
    }

    int fd_;
    std::array<char, 4096> buffer_{};
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool in_head_ = false;
    std::size_t head_bytes_ = 0;
    std::uint64_t head_tail_ = 0;
    Clock::time_point head_deadline_{};
    bool failed_ = false;
    bool refused_ = false;
};

}  // namespace

// httplib's routing and request parsing, driven by our own connections.
class RequestHandler final : public httplib::Server {
  public:
    void serve(int fd) {
        GuardedStream stream(fd);
        for (std::size_t served = 0; served < kRequestsPerConnection && stream.next_request();
             ++served) {
            bool connection_closed = false;
            const bool ok =
                process_request(stream, false, connection_closed, [](httplib::Request&) {});
            if (!ok || connection_closed || stream.failed()) return;
        }
    }
};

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
    handler_ = std::make_unique<RequestHandler>();
    RequestHandler& server = *handler_;
    server.set_keep_alive_max_count(kRequestsPerConnection);
    server.set_keep_alive_timeout(kIdleTimeoutSeconds);
    server.set_payload_max_length(kMaxBodyBytes);

    const std::string csp = dashboard_csp();
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        set_common_headers(res);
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
        // Requests refused before routing have none of the headers yet.
        if (!res.has_header("X-Content-Type-Options")) set_common_headers(res);
        if (res.status == 404) res.set_content("not found\n", "text/plain");
    });

    const Endpoint& endpoint = config_.endpoint;
    const auto fail = [&](const char* what, int error) {
        if (listen_fd_ >= 0) ::close(listen_fd_);
        listen_fd_ = -1;
        throw std::runtime_error("cannot listen on " + endpoint.host + ":" +
                                 std::to_string(endpoint.port) + ": " + what + ": " +
                                 std::strerror(error));
    };
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(endpoint.host.c_str(), std::to_string(endpoint.port).c_str(), &hints,
                      &found) != 0 ||
        found == nullptr) {
        fail("address", EINVAL);
    }
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> address(found, ::freeaddrinfo);
    // Non-blocking, so a wait that a signal interrupted never turns into a blocking accept.
    listen_fd_ = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listen_fd_ < 0) fail("socket", errno);
    // SO_REUSEADDR only: a restart may bind past old connections in TIME_WAIT, but a
    // second miner can never share the port (that would take SO_REUSEPORT).
    int yes = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    if (::bind(listen_fd_, found->ai_addr, found->ai_addrlen) != 0) fail("bind", errno);
    if (::listen(listen_fd_, 16) != 0) fail("listen", errno);
    sockaddr_storage bound{};
    socklen_t length = sizeof(bound);
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&bound), &length);
    port_ = static_cast<std::uint16_t>(port_of(bound));

    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) fail("eventfd", errno);
    for (std::size_t i = 0; i < kMaxConnections; ++i)
        workers_.emplace_back([this] { worker_loop(); });
    acceptor_ = std::thread([this] { accept_loop(); });
}

void ApiServer::accept_loop() {
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return stopping_ || idle_workers_ > accepted_.size(); });
            if (stopping_) return;
        }
        std::array<pollfd, 2> fds{{{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}}};
        if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
        if (fds[1].revents != 0) return;
        // Non-blocking too: a client that never reads must not hold a send for ever.
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            // Out of descriptors, for instance: let the condition pass before retrying.
            if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            continue;
        }
        {
            std::lock_guard lock(mutex_);
            accepted_.push_back(fd);
        }
        changed_.notify_all();
    }
}

void ApiServer::worker_loop() {
    for (;;) {
        int fd = -1;
        {
            std::unique_lock lock(mutex_);
            ++idle_workers_;
            changed_.notify_all();
            changed_.wait(lock, [&] { return stopping_ || !accepted_.empty(); });
            --idle_workers_;
            if (stopping_) return;
            fd = accepted_.front();
            accepted_.pop_front();
            serving_.insert(fd);
        }
        handler_->serve(fd);
        std::lock_guard lock(mutex_);
        // Closed under the lock, so stop() never shuts down a number reused meanwhile.
        serving_.erase(fd);
        ::close(fd);
    }
}

void ApiServer::stop() {
    if (!acceptor_.joinable()) return;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (int fd : serving_) ::shutdown(fd, SHUT_RDWR);
    }
    changed_.notify_all();
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wake_fd_, &one, sizeof(one));
    acceptor_.join();
    for (std::thread& worker : workers_) worker.join();
    workers_.clear();
    for (int fd : accepted_) ::close(fd);
    accepted_.clear();
    ::close(listen_fd_);
    ::close(wake_fd_);
    listen_fd_ = wake_fd_ = -1;
}

}  // namespace tazmer::api
