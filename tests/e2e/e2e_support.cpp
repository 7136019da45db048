/*
 * Runs tazmer_testpool and the simulated miner as child processes and reads what they print. Pool
 * starts the test pool, waits for its first line and takes the listening port from it; shares()
 * parses the pool's whole standard output again on every call. start_miner builds the miner's
 * command line and environment, and interrupt sends SIGINT and times the exit. pump_until keeps
 * draining the children's pipes in short slices until a test's condition, usually built on
 * count_verdict or occurrences, holds.
 */
#include "e2e/e2e_support.hpp"

#include <algorithm>
#include <csignal>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tazmer::e2e {

// Lines that do not start with "share", or that lack three more fields, are skipped. The
// randomness is read as hex, so "share 7 ff valid" gives id 7 and nonce 255. A third field that is
// not hex makes stoull throw.
std::vector<Share> parse_shares(const std::string& pool_out) {
    std::vector<Share> shares;
    std::istringstream lines(pool_out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string word, randomness;
        Share share;
        if (!(fields >> word) || word != "share") continue;
        if (!(fields >> share.mining_request_id >> randomness >> share.verdict)) continue;
        share.nonce = std::stoull(randomness, nullptr, 16);
        shares.push_back(share);
    }
    return shares;
}

Pool::Pool(std::vector<std::string> args, std::uint16_t port)
    : process_(testing::program_path("tazmer_testpool"), [&] {
          // "--port" goes first, ahead of the caller's own arguments.
          args.insert(args.begin(), {"--port", std::to_string(port)});
          return args;
      }()) {
    const std::string prefix = "listening on 127.0.0.1:";
    // The result is not checked here: a timeout leaves the output without the prefix, and the
    // check below throws.
    pump_until(
        {&process_}, [&] { return process_.out().find('\n') != std::string::npos; }, 10s);
    if (!process_.out().starts_with(prefix)) {
        throw std::runtime_error("the pool did not start: " + process_.out() + process_.err());
    }
    port_ = static_cast<std::uint16_t>(std::stoi(process_.out().substr(prefix.size())));
}

testing::ProcessResult Pool::finish() {
    process_.send_signal(SIGTERM);
    return process_.wait(10s);
}

std::unique_ptr<testing::ChildProcess> start_miner(
    const std::string& pool_address, int gpus, std::vector<std::string> extra_args,
    std::map<std::string, std::optional<std::string>> env) {
    std::vector<std::string> args{"--pool", pool_address, "--address", "e2e-address"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    testing::ProcessOptions options;
    options.env = std::move(env);
    // Set after the move, so it overrides any TAZMER_SIM_DEVICES the caller passed in `env`.
    options.env["TAZMER_SIM_DEVICES"] = std::to_string(gpus);
    return std::make_unique<testing::ChildProcess>(testing::program_path("tazmer_gpu_oremill_sim"),
                                                   args, options);
}

std::chrono::milliseconds shutdown_grace() {
    const char* text = std::getenv(kGraceVariable);
    // A value that is not a number makes stoll throw.
    return text != nullptr ? std::chrono::milliseconds(std::stoll(text)) : 5s;
}

Shutdown interrupt(testing::ChildProcess& miner) {
    // The clock starts before the signal, so `took` covers delivery as well as the miner's own
    // shutdown.
    const auto sent = std::chrono::steady_clock::now();
    miner.send_signal(SIGINT);
    Shutdown shutdown;
    shutdown.result = miner.wait(30s);
    shutdown.took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - sent);
    return shutdown;
}

std::size_t count_verdict(const std::vector<Share>& shares, const std::string& verdict) {
    return static_cast<std::size_t>(std::count_if(
        shares.begin(), shares.end(), [&](const Share& s) { return s.verdict == verdict; }));
}

std::size_t occurrences(const std::string& haystack, const std::string& text) {
    std::size_t count = 0;
    // Each search resumes one character after the last match, so overlapping matches count: "aa"
    // occurs three times in "aaaa".
    for (auto at = haystack.find(text); at != std::string::npos; at = haystack.find(text, at + 1)) {
        ++count;
    }
    return count;
}

bool pump_until(std::initializer_list<testing::ChildProcess*> children,
                const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is tested before the deadline, so a zero timeout still checks it once, and a
    // condition that holds at the deadline still returns true.
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // A marker no program prints: each call just reads for a short while.
        for (testing::ChildProcess* child : children) child->wait_for_stderr("\x01\x02", 20ms);
        std::this_thread::sleep_for(5ms);  // children that have exited return at once
    }
    return true;
}

}  // namespace tazmer::e2e
