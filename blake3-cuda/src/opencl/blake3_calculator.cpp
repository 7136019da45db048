#include "opencl/blake3_calculator.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <stdexcept>
#include <string>
#include <thread>

#include "opencl/console.hpp"
#include "opencl/kernel/kernel_geometry.hpp"

namespace tazmer::opencl {
namespace {

using Clock = std::chrono::steady_clock;

// A failed launch is retried after this pause, so a failure that persists neither spins a
// core nor floods the output before the search gives up.
constexpr auto kFailedLaunchPause = std::chrono::milliseconds(100);

}  // namespace

Blake3Calculator::Blake3Calculator(std::int32_t device, const LaunchGeometry& geometry,
                                   const PlatformChoice& choice, const ClApi& api)
    : opened(open_device(device, choice, api)),
      unit(launch_unit_for(geometry, opened)),
      sizer(unit.nonces, unit.max_units),
      lifecycle("opencl device " + std::to_string(device)) {
    for (auto& slot : slots) slot = std::make_unique<LaunchSlot>(opened.context.get(), api);
}

void Blake3Calculator::prepare_data(const std::uint8_t* data, std::uint32_t data_len,
                                    const std::uint8_t* target) {
    lifecycle.stage(data, data_len, target);
    console_print("prepare data done\n");
}

std::uint64_t Blake3Calculator::find_nonce_async(std::uint64_t start_nonce,
                                                 std::uint64_t end_nonce) {
    return lifecycle.begin(start_nonce, end_nonce, [this] { run_launches(); });
}

void Blake3Calculator::run_launches() {
    struct InFlight {
        LaunchSlot* slot;
        Clock::time_point queued_at;
    };
    std::deque<InFlight> in_flight;  // oldest first
    // A search that ends on an error leaves no launch writing into a slot.
    struct Settle {
        std::deque<InFlight>& in_flight;
        ~Settle() {
            for (const InFlight& launch : in_flight) launch.slot->discard();
        }
    } settle{in_flight};
    int failed_in_a_row = 0;
    bool more = true;
    Clock::time_point last_collected = Clock::now();

    const auto failed = [&](std::uint64_t search, const std::string& failure) {
        console_print("%s\n", failure.c_str());
        if (++failed_in_a_row >= engine::kMaxFailedLaunchesInARow) {
            throw std::runtime_error(std::to_string(failed_in_a_row) +
                                     " launches failed in a row, the last with " + failure);
        }
        // An empty record wakes the caller, so it can run its commands between retries.
        CompletedJob empty;
        empty.search = search;
        lifecycle.push(std::move(empty));
        std::this_thread::sleep_for(kFailedLaunchPause);
    };

    for (;;) {
        // Queue until both slots are busy: the device then always has the next launch
        // while the host collects the previous one.
        while (more && in_flight.size() < slots.size()) {
            const std::optional<engine::LaunchSlice> slice =
                lifecycle.next_launch(sizer.coverage());
            if (!slice) {
                more = false;
                break;
            }
            LaunchSlot& slot = **std::find_if(slots.begin(), slots.end(),
                                              [](const auto& s) { return !s->queued(); });
            const std::uint32_t capacity =
                engine::hit_store_capacity(sizer.coverage(), slice->job->target);
            const Clock::time_point queued_at = Clock::now();
            if (auto failure = slot.enqueue(opened.queue.get(), opened.kernel.get(), *slice,
                                            global_size(unit, sizer.unit_count()), unit.local_size,
                                            kNoncesPerItem, capacity)) {
                failed(slice->search, *failure);
                continue;
            }
            in_flight.push_back(InFlight{&slot, queued_at});
        }
        if (in_flight.empty()) return;

        const InFlight oldest = in_flight.front();
        in_flight.pop_front();
        LaunchSlot::Collected collected;
        const std::optional<std::string> failure = oldest.slot->collect(collected);
        const Clock::time_point now = Clock::now();
        // Without the device's timestamps: the time since the launch could start, which
        // is after the previous one ended.
        const auto host_time = std::chrono::duration_cast<std::chrono::microseconds>(
            now - std::max(oldest.queued_at, last_collected));
        last_collected = now;
        if (failure) {
            failed(collected.record.search, *failure);
            continue;
        }
        failed_in_a_row = 0;
        sizer.record(collected.nonces_launched, collected.device_time.value_or(host_time));
        collected.record.launch_time_us =
            static_cast<std::uint64_t>(sizer.expected_launch_time().count());
        lifecycle.push(std::move(collected.record));
    }
}

}  // namespace tazmer::opencl
