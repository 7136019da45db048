#pragma once
// Test doubles for the pool client: a loopback pool that the test thread drives line by
// line, a Miner that records what it is told, and a small client harness.

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stratum/stratum_client/miner_handle.hpp"
#include "stratum/stratum_client/stratum_client.hpp"
#include "support/log_capture.hpp"

namespace tazmer::stratum::testing {

using namespace std::chrono_literals;
using tazmer::testing::LogCapture;
using tazmer::testing::LogLine;

// Polls `condition` every 10 ms until it holds or `timeout` passes.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 5s);

// One accepted connection, driven synchronously from the test thread.
class PoolPeer {
  public:
    explicit PoolPeer(int fd) : fd_(fd) {}
    PoolPeer(PoolPeer&& other) noexcept;
    PoolPeer& operator=(PoolPeer&&) = delete;
    ~PoolPeer();

    // The next line with its line feed, or nullopt on timeout or when the client closed.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout = 5s);
    void send(std::string_view bytes);
    // True once the client has closed its side (the read returns end of stream).
    bool wait_closed(std::chrono::milliseconds timeout = 5s);
    void close();

  private:
    int fd_ = -1;
    std::string pending_;
};

// A listening socket on 127.0.0.1 with a port picked by the system, or a given one (to
// bring a pool back where an earlier one listened).
class ScriptedPool {
  public:
    explicit ScriptedPool(std::uint16_t port = 0);
    ~ScriptedPool();
    ScriptedPool(const ScriptedPool&) = delete;
    ScriptedPool& operator=(const ScriptedPool&) = delete;

    std::string address() const;
    std::uint16_t port() const { return port_; }
    std::optional<PoolPeer> accept(std::chrono::milliseconds timeout = 5s);

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A listener on 127.0.0.1 whose accept queue is full and never drained: the kernel drops
// further SYNs, so a connect to it hangs as it would towards a host that never answers.
class FullBacklogListener {
  public:
    FullBacklogListener();
    ~FullBacklogListener();
    FullBacklogListener(const FullBacklogListener&) = delete;
    FullBacklogListener& operator=(const FullBacklogListener&) = delete;

    bool filled() const { return filled_; }
    std::string address() const;

  private:
    int listener_ = -1;
    int filler_ = -1;
    std::uint16_t port_ = 0;
    bool filled_ = false;
};

// A plain TCP connection to 127.0.0.1:`port`, for talking to a pool directly.
PoolPeer connect_loopback(std::uint16_t port);

// A port on 127.0.0.1 where nothing listens (bound once, then released).
std::string unreachable_address();

class RecordingMiner final : public MinerHandle {
  public:
    asio::awaitable<void> set_graffiti(std::vector<std::uint8_t> graffiti) override;
    asio::awaitable<void> set_target(std::string target) override;
    asio::awaitable<void> new_work(std::string header, std::uint32_t mining_request_id) override;
    asio::awaitable<void> wait_for_work() override;
    asio::awaitable<void> connection_ended() override;

    // "graffiti <text>", "target <text>", "work <id> <header>", "wait", "ended", in call
    // order.
    std::vector<std::string> calls() const;
    bool wait_for_calls(std::size_t count, std::chrono::milliseconds timeout = 5s) const;

  private:
    void record(std::string call);

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> calls_;
};

// A client on a two-thread runtime, as in the miner (its task and the callers' tasks run
// on different threads).
class ClientHarness {
  public:
    explicit ClientHarness(StratumClientConfig config);
    ~ClientHarness();

    StratumClient& client() { return *client_; }
    asio::any_io_executor executor() { return threads_.get_executor(); }
    // Runs `operation` on the runtime and waits (bounded) for it to finish.
    void run(asio::awaitable<void> operation, std::chrono::milliseconds timeout = 5s);
    // Starts `operation` on the runtime without waiting for it.
    std::future<void> spawn(asio::awaitable<void> operation);

  private:
    asio::thread_pool threads_{2};
    std::shared_ptr<StratumClient> client_;
};

// `text` as a pool address, reached over `scheme`.
PoolAddress pool_at(const std::string& text,
                    PoolAddress::Scheme scheme = PoolAddress::Scheme::kTcp);

// A client of the one pool `pool`, reached over `scheme`.
StratumClientConfig config_for(const std::string& pool,
                               PoolAddress::Scheme scheme = PoolAddress::Scheme::kTcp);

inline constexpr std::string_view kSubscribed =
    R"({"id":5,"method":"mining.subscribed","body":{"clientId":77,"graffiti":"g1"}})"
    "\n";
inline constexpr std::string_view kTarget =
    R"({"id":6,"method":"mining.set_target","body":{"target":"00ff"}})"
    "\n";
inline constexpr std::string_view kNotify =
    R"({"id":8,"method":"mining.notify","body":{"miningRequestId":42,"header":"abcd"}})"
    "\n";

// The subscribe line a client made by config_for() sends.
std::string subscribe_line(int id);

}  // namespace tazmer::stratum::testing
