/*
 * Runs a telemetry source on its own thread and keeps the latest snapshot. The constructor sizes
 * the snapshot to one empty reading per address. start launches run, which calls sample_once every
 * period until stop or the destructor ends it. sample_once serialises reads on source_mutex_,
 * replaces the snapshot under snapshot_mutex_, and then calls the listener outside both locks.
 */
#include "telemetry/sampler.hpp"

#include "test_env/duration_override.hpp"

namespace tazmer::telemetry {

std::chrono::milliseconds telemetry_period() {
    // An unset, malformed or non-positive value falls back to the five-second default.
    return test_duration_override("TAZMER_TEST_TELEMETRY_MS").value_or(kTelemetryPeriod);
}

TelemetrySampler::TelemetrySampler(std::unique_ptr<TelemetrySource> source,
                                   std::vector<std::string> pci_addresses, Clock::duration period,
                                   Listener listener, Now now)
    : source_(std::move(source)),
      pci_addresses_(std::move(pci_addresses)),
      period_(period),
      listener_(std::move(listener)),
      now_(std::move(now)) {
    // This makes snapshot() return one empty reading per GPU before any sample is taken.
    snapshot_.readings.resize(pci_addresses_.size());
}

TelemetrySampler::~TelemetrySampler() {
    stop();
}

void TelemetrySampler::start() {
    // A second start while the thread runs is ignored; after stop has joined the thread, start can
    // launch it again.
    if (thread_.joinable()) return;
    thread_ = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
}

void TelemetrySampler::stop() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
}

void TelemetrySampler::sample_once() {
    Snapshot taken;
    {
        std::lock_guard lock(source_mutex_);
        try {
            taken.readings = source_->read(pci_addresses_);
        } catch (...) {
            // Telemetry never stops the miner: a failed read is a sample without figures.
            taken.readings.clear();
        }
        // Pads or trims the result to one reading per address, whatever the source returned and
        // also after a throw.
        taken.readings.resize(pci_addresses_.size());
        taken.taken = now_();
        // This lock is taken while source_mutex_ is still held, so concurrent callers bump the
        // sample count in turn; the lock order is always source, then snapshot.
        std::lock_guard snapshot_lock(snapshot_mutex_);
        taken.samples = snapshot_.samples + 1;
        snapshot_ = taken;
    }
    // The listener runs after both locks are released, so it may call snapshot() without
    // deadlocking on the non-recursive mutex.
    if (listener_) {
        try {
            listener_(taken);
        } catch (...) {
        }
    }
}

TelemetrySampler::Snapshot TelemetrySampler::snapshot() const {
    std::lock_guard lock(snapshot_mutex_);
    return snapshot_;
}

void TelemetrySampler::run(std::stop_token stop) {
    // Deadlines are multiples of the period from the start, so slow reads do not drift;
    // periods a hung read used up are skipped, not caught up.
    auto deadline = std::chrono::steady_clock::now();
    while (!stop.stop_requested()) {
        sample_once();
        const auto now = std::chrono::steady_clock::now();
        // With a 5 s period and a read that took 12 s, the deadline moves from 0 past 5 and 10 to
        // 15 s, skipping the missed periods.
        do deadline += period_;
        while (deadline <= now);
        std::unique_lock lock(wait_mutex_);
        // The predicate is always false, so only the deadline or a stop request ends the wait; the
        // stop_token overload wakes at once when stop is requested.
        wake_.wait_until(lock, stop, deadline, [] { return false; });
    }
}

}  // namespace tazmer::telemetry
