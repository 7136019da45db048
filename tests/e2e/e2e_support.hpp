#pragma once
// The miner built on the stand-in CUDA runtime and the test pool, run as real processes
// over loopback.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace tazmer::e2e {

using namespace std::chrono_literals;

// One share in 2^18: a dozen a second at the stand-in's speed. Sanitized builds hash
// many times slower, so there one share in 2^14 keeps the runs as short.
inline const std::string kShareTarget =
    (std::getenv("TAZMER_E2E_SANITIZED") != nullptr ? "0003ffff" : "00003fff") +
    std::string(56, 'f');

// A pool's --work-interval-ms: sanitized builds need several times longer for a launch.
inline std::string work_interval_ms(int ms) {
    return std::to_string(std::getenv("TAZMER_E2E_SANITIZED") != nullptr ? ms * 6 : ms);
}

struct Share {
    std::uint32_t mining_request_id = 0;
    std::uint64_t nonce = 0;
    std::string verdict;
};

// The pool's verdict lines ("share ID RANDOMNESS VERDICT") from its standard output.
std::vector<Share> parse_shares(const std::string& pool_out);

class Pool {
  public:
    // Starts tazmer_testpool on a free port (or `port`) and waits until it listens.
    explicit Pool(std::vector<std::string> args, std::uint16_t port = 0);

    std::uint16_t port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    std::vector<Share> shares() const { return parse_shares(process_.out()); }
    testing::ChildProcess& process() { return process_; }
    // SIGTERM, then everything it printed.
    testing::ProcessResult finish();

  private:
    testing::ChildProcess process_;
    std::uint16_t port_ = 0;
};

// The simulated miner with `gpus` stand-in devices.
std::unique_ptr<testing::ChildProcess> start_miner(
    const std::string& pool_address, int gpus, std::vector<std::string> extra_args = {},
    std::map<std::string, std::optional<std::string>> env = {});

// The shutdown grace the miners get: TAZMER_TEST_GRACE_MS, which ctest sets for every
// test, or the real 5 s where it is unset.
std::chrono::milliseconds shutdown_grace();
// In start_miner's `env`: the real 5 s of grace, for the tests of the grace itself.
inline constexpr const char* kGraceVariable = "TAZMER_TEST_GRACE_MS";

// Sends SIGINT and waits (bounded) for the exit. Returns how long it took and what the
// miner printed.
struct Shutdown {
    testing::ProcessResult result;
    std::chrono::milliseconds took{0};
};
Shutdown interrupt(testing::ChildProcess& miner);

std::size_t count_verdict(const std::vector<Share>& shares, const std::string& verdict);
// How often `text` occurs in `haystack`.
std::size_t occurrences(const std::string& haystack, const std::string& text);

// Reads the children's output (so no pipe fills up) until `done` holds or `timeout` passes.
bool pump_until(std::initializer_list<testing::ChildProcess*> children,
                const std::function<bool()>& done, std::chrono::milliseconds timeout);

// floor((2^64 - 1) / 2): where the second of two GPUs starts.
inline constexpr std::uint64_t kSecondHalf = 9'223'372'036'854'775'807u;

}  // namespace tazmer::e2e
