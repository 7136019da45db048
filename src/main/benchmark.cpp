/*
 * Runs the offline benchmark: it installs a SIGINT handler, creates the GPU miner and hands it one
 * random header with an easy target, then polls every 100 ms until time is up, SIGINT arrives or
 * every GPU is down. Each poll checks stalls, re-checks every found nonce on the CPU and passes
 * the verdict to the health tracker, and adds hash counts into per-worker tallies. Every 5 s it
 * prints the rates since the last print. After stopping the miner it prints per-GPU and total
 * rates and compares the hits with the count the target's chance predicts.
 */
#include "main/benchmark.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <ostream>
#include <random>
#include <string>
#include <thread>

#include "gpumining/gpu_miner.hpp"
#include "meter/meter.hpp"
#include "miner/share_check.hpp"

namespace tazmer {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kPoll = 100ms;
constexpr auto kProgressPeriod = 5s;
constexpr std::size_t kHeaderLength = 180;

// Counts SIGINTs; the handler writes it and the poll loop reads it.
std::atomic<int> g_interrupts{0};

// Async-signal-safe: a flag for the first, an immediate exit for the second.
extern "C" void on_interrupt(int) {
    // fetch_add returns the old count: 0 on the first SIGINT, which only leaves the count set, and
    // 1 on the second, which exits at once without a summary.
    if (g_interrupts.fetch_add(1) >= 1) _exit(130);
}

struct GpuTally {
    std::uint64_t hashes = 0;
    // The value of hashes at the last progress line, so the difference is the window's count.
    std::uint64_t hashes_at_progress = 0;
    std::uint64_t hits = 0;
    std::uint64_t failed = 0;
};

double per_second(std::uint64_t hashes, Clock::duration span) {
    const double seconds = std::chrono::duration<double>(span).count();
    return seconds > 0 ? static_cast<double>(hashes) / seconds : 0.0;
}

// One hit in about 2^20 nonces: the digest's first 20 bits must be zero.
std::array<std::uint8_t, 32> benchmark_target() {
    std::array<std::uint8_t, 32> target{};
    // All bytes are 0xff except the first three: 0x00, 0x00 and 0x0f leave 8 + 8 + 4 = 20 bits
    // that must be zero.
    target.fill(0xff);
    target[0] = 0;
    target[1] = 0;
    target[2] = 0x0f;
    return target;
}

// The chance that one nonce meets `target`, from its first 64 bits (the rest adds less
// than 2^-64).
double hit_chance(const std::array<std::uint8_t, 32>& target) {
    std::uint64_t head = 0;
    for (std::size_t i = 0; i < 8; ++i) head = (head << 8) | target[i];
    // head + 1 counts the 64-bit prefixes at or below the target's; for the benchmark target head
    // is 0x00000fffffffffff, giving 2^44 / 2^64 = 2^-20.
    return (static_cast<double>(head) + 1.0) / 18446744073709551616.0;
}

}  // namespace

int run_benchmark(std::uint32_t seconds, const std::vector<std::int32_t>& devices,
                  std::ostream& out) {
    // Installed before the miner is created, so a SIGINT during device setup already stops the
    // loop before its first poll.
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);

    auto created = gpumining::GpuMiner::create(devices);
    if (!created) {
        // A failed create prints its error text and returns 1 without a summary.
        out << "benchmark cannot start: " << created.error() << std::endl;
        return 1;
    }
    gpumining::GpuMiner& gpu = created.value();
    std::vector<std::uint8_t> header(kHeaderLength);
    std::mt19937_64 random(std::random_device{}());
    // Each of the 180 bytes is the low byte of a 64-bit draw, so the header differs on every run.
    for (auto& byte : header) byte = static_cast<std::uint8_t>(random());
    const auto target = benchmark_target();
    gpu.new_work(header, target, 1);

    const auto health = gpu.health();
    std::vector<GpuTally> tallies(gpu.worker_count());
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(seconds);
    auto last_progress = start;
    // The GPUs' health rules hold as in mining; with every GPU down nothing is left to run.
    while (g_interrupts.load() == 0 && Clock::now() < end && !gpu.every_gpu_down()) {
        std::this_thread::sleep_for(kPoll);
        // Stall checks run on each poll as they do in mining; once every_gpu_down reports true,
        // the loop ends.
        gpu.check_stalls();
        // Each nonce counts as a hit whether or not it passes; the CPU recomputes the digest from
        // the same header and records a failure in the tally and through result_checked.
        for (auto& [worker, block] : gpu.take_found()) {
            for (const std::uint64_t nonce : block.nonces) {
                ++tallies[worker].hits;
                const bool good = miner::meets_target(miner::share_digest(header, nonce), target);
                if (!good) ++tallies[worker].failed;
                health->result_checked(worker, good);
            }
        }
        // take_hash_count is called once per worker per poll and its returns are summed, so
        // tallies[k].hashes is the total taken during the run.
        for (std::size_t k = 0; k < tallies.size(); ++k)
            tallies[k].hashes += gpu.take_hash_count(k);

        const auto now = Clock::now();
        // Progress lines come at most every 5 s; now - last_progress is the actual window, a
        // little over 5 s because of the 100 ms polling.
        if (now - last_progress < kProgressPeriod) continue;
        std::uint64_t window_total = 0;
        std::string per_gpu;
        for (std::size_t k = 0; k < tallies.size(); ++k) {
            // Example: 52,000,000,000 hashes in a 5.2 s window give a rate of 10,000,000,000 per
            // second for that GPU.
            const std::uint64_t window = tallies[k].hashes - tallies[k].hashes_at_progress;
            tallies[k].hashes_at_progress = tallies[k].hashes;
            window_total += window;
            per_gpu += fmt::format(" | GPU {} {}", gpu.gpu_index(k),
                                   meter::Meter::format(per_second(window, now - last_progress)));
        }
        out << fmt::format("[{:.0f} s / {} s] total {}{}",
                           std::chrono::duration<double>(now - start).count(), seconds,
                           meter::Meter::format(per_second(window_total, now - last_progress)),
                           per_gpu)
            << std::endl;
        last_progress = now;
    }
    // Stopped before the summary; elapsed is measured after the stop, and counts the miner reports
    // after the last poll are not added.
    gpu.stop();

    const auto elapsed = Clock::now() - start;
    // Expected hits are hashes times chance: 2^30 hashes at 2^-20 give 1024.0.
    const double chance = hit_chance(target);
    const auto statuses = gpu.gpu_statuses();
    bool any_down = false;
    GpuTally total;
    out << fmt::format("Benchmark summary over {:.1f} s:",
                       std::chrono::duration<double>(elapsed).count())
        << '\n';
    for (std::size_t k = 0; k < tallies.size(); ++k) {
        const GpuTally& t = tallies[k];
        total.hashes += t.hashes;
        total.hits += t.hits;
        total.failed += t.failed;
        // statuses is read by the same index k as the tallies; a GPU in kDown gets its down_reason
        // appended and makes the run fail.
        const bool down = statuses[k].state == gpumining::GpuState::kDown;
        any_down = any_down || down;
        out << fmt::format("GPU {} [{}]: {}, hits {} (expected {:.1f}), failed the CPU check {}{}",
                           gpu.gpu_index(k), gpu.gpu_name(k),
                           meter::Meter::format(per_second(t.hashes, elapsed)), t.hits,
                           static_cast<double>(t.hashes) * chance, t.failed,
                           down ? ", down: " + statuses[k].down_reason : "")
            << '\n';
    }
    out << fmt::format("Total: {}, hits {} (expected {:.1f}), failed the CPU check {}",
                       meter::Meter::format(per_second(total.hashes, elapsed)), total.hits,
                       static_cast<double>(total.hashes) * chance, total.failed)
        << '\n';
    if (any_down) out << "A GPU went down during the run" << '\n';
    out << std::flush;
    // 1 when any hit failed the CPU check or any GPU ended down; an interrupted run with neither
    // still returns 0.
    return total.failed == 0 && !any_down ? 0 : 1;
}

}  // namespace tazmer
