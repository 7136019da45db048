#include "client_test_support.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "support/log_capture.hpp"

namespace tazmer::stratum::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Time left in whole milliseconds, clamped to 0 so a past deadline polls once without blocking
// instead of passing a negative timeout, which poll treats as wait forever. A deadline 1.8 ms away
// gives 1.
int remaining_ms(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// True as soon as poll reports any event on fd, end of stream included; false once the deadline
// passes. EINTR retries with the time recomputed, and any other error throws.
bool wait_readable(int fd, Clock::time_point deadline) {
    pollfd entry{fd, POLLIN, 0};
    for (;;) {
        const int ready = ::poll(&entry, 1, remaining_ms(deadline));
        if (ready > 0) return true;
        if (ready == 0) return false;
        if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "poll");
    }
}

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

}  // namespace

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    // The condition is tested before each deadline check, so a condition that already holds
    // returns true at once, even with a zero timeout.
    while (!condition()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// The moved-from peer is left with -1 so its destructor closes nothing; buffered bytes move with
// the descriptor.
PoolPeer::PoolPeer(PoolPeer&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), pending_(std::move(other.pending_)) {}

PoolPeer::~PoolPeer() {
    close();
}

void PoolPeer::close() {
    // fd_ is reset before closing, so a second close() or the destructor after close() does
    // nothing.
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

std::optional<std::string> PoolPeer::read_line(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // A complete line already in pending_ is returned before any poll, so two lines received
        // by one recv come out over two calls: pending_ holding a, a line feed and b yields a with
        // its line feed and keeps b.
        if (const auto end = pending_.find('\n'); end != std::string::npos) {
            std::string line = pending_.substr(0, end + 1);
            pending_.erase(0, end + 1);
            return line;
        }
        if (!wait_readable(fd_, deadline)) return std::nullopt;
        char chunk[4096];
        const ssize_t count = ::recv(fd_, chunk, sizeof chunk, 0);
        // Zero means the client closed and a negative count is a receive error; both end the read,
        // and any partial line stays in pending_.
        if (count <= 0) return std::nullopt;
        pending_.append(chunk, static_cast<std::size_t>(count));
    }
}

void PoolPeer::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL makes a send to a closed peer fail with an error, thrown here, instead of
        // raising SIGPIPE; partial sends loop on the rest.
        const ssize_t count = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (count < 0) throw std::system_error(errno, std::generic_category(), "send");
        bytes.remove_prefix(static_cast<std::size_t>(count));
    }
}

bool PoolPeer::wait_closed(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (!wait_readable(fd_, deadline)) return false;
        char chunk[4096];
        const ssize_t count = ::recv(fd_, chunk, sizeof chunk, 0);
        // Bytes that arrive before the close are kept in pending_, so a later read_line can still
        // return them.
        if (count <= 0) return true;
        pending_.append(chunk, static_cast<std::size_t>(count));
    }
}

ScriptedPool::ScriptedPool(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
    // Connections of an earlier pool on the same port may linger in TIME_WAIT.
    const int reuse = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    auto address = loopback(port);
    // getsockname reads back the port actually bound, which differs from the argument when port 0
    // let the system pick.
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // errno is saved first because close() may overwrite it.
        const int error = errno;
        ::close(fd_);
        throw std::system_error(error, std::generic_category(), "listen");
    }
    port_ = ntohs(address.sin_port);
}

ScriptedPool::~ScriptedPool() {
    ::close(fd_);
}

FullBacklogListener::FullBacklogListener() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto address = loopback(0);
    socklen_t length = sizeof address;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // A backlog of 0 still queues one connection: the filler takes it.
    ::listen(listener_, 0);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // filled_ records whether the filler's blocking connect succeeded, that is, whether the one
    // queued slot is taken, so a test can check its premise through filled().
    filled_ = ::connect(filler_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

FullBacklogListener::~FullBacklogListener() {
    ::close(filler_);
    ::close(listener_);
}

std::string FullBacklogListener::address() const {
    return "127.0.0.1:" + std::to_string(port_);
}

std::string ScriptedPool::address() const {
    return "127.0.0.1:" + std::to_string(port_);
}

std::optional<PoolPeer> ScriptedPool::accept(std::chrono::milliseconds timeout) {
    // Polling first bounds the wait; accept4 is only called once a connection is pending.
    if (!wait_readable(fd_, Clock::now() + timeout)) return std::nullopt;
    const int peer = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) throw std::system_error(errno, std::generic_category(), "accept");
    return PoolPeer(peer);
}

PoolPeer connect_loopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
    // PoolPeer owns the descriptor before connect, so a failed connect closes it as the exception
    // unwinds.
    PoolPeer peer(fd);
    const auto address = loopback(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        throw std::system_error(errno, std::generic_category(), "connect");
    }
    return peer;
}

std::string unreachable_address() {
    // The port stays free afterwards unless another program grabs it at once; a pool
    // test never depends on that because it only counts log lines.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto address = loopback(0);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

asio::awaitable<void> RecordingMiner::set_graffiti(std::vector<std::uint8_t> graffiti) {
    record("graffiti " + std::string(graffiti.begin(), graffiti.end()));
    co_return;
}

asio::awaitable<void> RecordingMiner::set_target(std::string target) {
    record("target " + target);
    co_return;
}

asio::awaitable<void> RecordingMiner::new_work(std::string header,
                                               std::uint32_t mining_request_id) {
    record("work " + std::to_string(mining_request_id) + " " + header);
    co_return;
}

asio::awaitable<void> RecordingMiner::wait_for_work() {
    record("wait");
    co_return;
}

asio::awaitable<void> RecordingMiner::connection_ended() {
    record("ended");
    co_return;
}

void RecordingMiner::record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    changed_.notify_all();
}

std::vector<std::string> RecordingMiner::calls() const {
    std::lock_guard lock(mutex_);
    // A copy taken under the lock, so the caller can inspect it while miner tasks keep recording
    // on other threads.
    return calls_;
}

bool RecordingMiner::wait_for_calls(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // The predicate form returns at once if count calls are already recorded, survives spurious
    // wakeups, and returns false if the count is still short at timeout.
    return changed_.wait_for(lock, timeout, [&] { return calls_.size() >= count; });
}

ClientHarness::ClientHarness(StratumClientConfig config)
    : client_(StratumClient::create(threads_.get_executor(), std::move(config))) {
    tazmer::testing::LogCapture::instance().clear();
}

ClientHarness::~ClientHarness() {
    // Stopping and joining here means no pool thread still runs client code when client_ is
    // released, which happens before threads_ is destroyed.
    threads_.stop();
    threads_.join();
}

void ClientHarness::run(asio::awaitable<void> operation, std::chrono::milliseconds timeout) {
    auto done = asio::co_spawn(threads_, std::move(operation), asio::use_future);
    // On timeout the assertion returns without calling get(); otherwise get() rethrows any
    // exception the operation ended with.
    ASSERT_EQ(done.wait_for(timeout), std::future_status::ready);
    done.get();
}

std::future<void> ClientHarness::spawn(asio::awaitable<void> operation) {
    return asio::co_spawn(threads_, std::move(operation), asio::use_future);
}

std::string subscribe_line(int id) {
    // The body matches config_for(): worker name rig 7 and address ADDR; only the id varies.
    return R"({"id":)" + std::to_string(id) +
           R"(,"method":"mining.subscribe","body":{"version":1,"name":"rig 7","publicAddress":"ADDR"}})"
           "\n";
}

PoolAddress pool_at(const std::string& text, PoolAddress::Scheme scheme) {
    auto pool = std::get<PoolAddress>(parse_pool_address(text));
    pool.scheme = scheme;
    return pool;
}

StratumClientConfig config_for(const std::string& pool, PoolAddress::Scheme scheme) {
    StratumClientConfig config;
    config.pools.push_back(pool_at(pool, scheme));
    config.address = "ADDR";
    config.worker_name = "rig 7";
    return config;
}

}  // namespace tazmer::stratum::testing
