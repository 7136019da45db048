#pragma once
// The OpenCL search engine for one device: set-up at construction (a step that fails
// throws), two launch slots on one in-order queue, and a search thread that keeps both in
// flight so the device runs one launch while the host collects the other. Launches are
// sized from the device's compute units and grow or shrink towards the shared target
// duration as their measured times change.

#include <CL/cl.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "common/launch_sizer.hpp"
#include "common/search_lifecycle.hpp"
#include "opencl/cl_api.hpp"
#include "opencl/device_setup.hpp"
#include "opencl/launch_slot.hpp"
#include "opencl/launcher.hpp"
#include "opencl/platform_choice.hpp"

namespace tazmer::opencl {

inline constexpr std::uint32_t kMaxTailBytes = engine::kMaxTailBytes;

class Blake3Calculator {
  public:
    using CompletedJob = engine::CompletedJob;

    // Opens the device and makes its buffers; throws, naming the step, when one fails.
    explicit Blake3Calculator(std::int32_t device, const LaunchGeometry& geometry = {},
                              const PlatformChoice& choice = platform_choice_from_environment(),
                              const ClApi& api = real_cl_api());
    Blake3Calculator(const Blake3Calculator&) = delete;
    Blake3Calculator& operator=(const Blake3Calculator&) = delete;

    // A tail longer than the kernel can hash is refused, and no job stays staged so no
    // later search runs on stale work.
    void prepare_data(const std::uint8_t* data, std::uint32_t data_len, const std::uint8_t* target);
    std::uint64_t find_nonce_async(std::uint64_t start_nonce, std::uint64_t end_nonce);
    CompletedJob fetch() { return lifecycle.fetch(); }
    void stop() { lifecycle.stop(); }
    tazmer_search_end last_end(std::string* message) const { return lifecycle.last_end(message); }

    // Nonces of the smallest launch (one work group per compute unit, or the fixed
    // groups); every launch covers a whole number of them.
    std::uint64_t launch_unit() const { return unit.nonces; }

  private:
    static constexpr std::size_t kLaunchesInFlight = 2;

    void run_launches();

    OpenedDevice opened;
    LaunchUnit unit;
    // Used by the search thread only; kept across searches, as the device's speed is.
    engine::LaunchSizer sizer;
    std::array<std::unique_ptr<LaunchSlot>, kLaunchesInFlight> slots;

    // Last: destroyed first, so a search still running is stopped while the device
    // resources it uses exist.
    engine::SearchLifecycle lifecycle;
};

}  // namespace tazmer::opencl
