#pragma once
// Shared pieces of the engine tests on the stand-in runtime: simulated devices from the
// environment, an owning engine handle and fetch helpers.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "blake3/blake3.h"
#include "cuda/sim/testing.hpp"
#include "support/blake3_oracle.hpp"

namespace tazmer::cuda::testing {

using Target = std::array<std::uint8_t, 32>;
inline constexpr Target kEveryNonce = [] {
    Target t{};
    for (auto& b : t) b = 0xFF;
    return t;
}();
inline constexpr Target kNoNonce{};

// A 180-byte header's tail in BLAKE3's test pattern.
inline std::vector<std::uint8_t> header_tail(std::size_t length = 172) {
    return tazmer::testing::pattern_tail(length);
}

class EngineHandle {
  public:
    explicit EngineHandle(std::int32_t index = 0) { created_ = create_handler(&handle_, &index); }
    ~EngineHandle() {
        if (handle_ != nullptr) {
            stop(handle_);
            finalize_handler(handle_);
        }
    }
    EngineHandle(const EngineHandle&) = delete;
    EngineHandle& operator=(const EngineHandle&) = delete;

    bool created() const { return created_; }
    void* get() const { return handle_; }

  private:
    void* handle_ = nullptr;
    bool created_ = false;
};

struct Fetched {
    bool batch = false;
    std::vector<std::uint64_t> nonces;
    SearchRecord record{};
};

inline Fetched fetch_one(void* handle, std::uint32_t capacity = 1u << 18) {
    Fetched out;
    out.nonces.assign(capacity, 0);
    out.record.nonce_count = 0xDEAD;
    out.batch = fetch_valid_nonce(handle, out.nonces.data(), capacity, &out.record);
    out.nonces.resize(out.batch ? out.record.nonce_count : 0);
    return out;
}

struct SearchTotals {
    std::vector<std::uint64_t> nonces;  // every batch, in order
    std::uint64_t hash_count = 0;
    std::uint32_t launches = 0;
    std::uint32_t lost_hits = 0;
    int batches = 0;
    std::vector<std::uint64_t> searches;  // of each batch
    std::uint64_t marker_search = ~std::uint64_t{0};
};

// Fetches until an end-of-search marker.
inline SearchTotals fetch_until_marker(void* handle) {
    SearchTotals totals;
    for (;;) {
        Fetched f = fetch_one(handle);
        if (!f.batch) {
            totals.marker_search = f.record.search;
            return totals;
        }
        totals.hash_count += f.record.hash_count;
        totals.launches += f.record.launches;
        totals.lost_hits += f.record.lost_hits;
        ++totals.batches;
        totals.searches.push_back(f.record.search);
        totals.nonces.insert(totals.nonces.end(), f.nonces.begin(), f.nonces.end());
    }
}

// Each test starts from fresh simulated devices described by the environment.
class SimEngineTest : public ::testing::Test {
  protected:
    void SetUp() override { use_devices("1", "8.6", "1"); }
    void TearDown() override {
        cuda_sim::testing::clear_injected_failures();
        cuda_sim::testing::record_events(false);
    }

    static void use_devices(const char* count, const char* compute, const char* sms) {
        setenv("TAZMER_SIM_DEVICES", count, 1);
        setenv("TAZMER_SIM_COMPUTE", compute, 1);
        setenv("TAZMER_SIM_SMS", sms, 1);
        ASSERT_TRUE(cuda_sim::testing::reload_devices()) << "an earlier test leaked a handle";
    }

    static void prepare(void* handle, const std::vector<std::uint8_t>& tail, const Target& target) {
        prepare_data(handle, tail.data(), static_cast<std::uint32_t>(tail.size()), target.data());
    }
};

// 8.6 with one multiprocessor: one wave of 16 blocks of 64 threads, 64 nonces each. The
// first launch of an engine is one wave; later ones follow the measured times.
inline constexpr std::uint64_t kLaunchCoverage = 16 * 64 * 64;

}  // namespace tazmer::cuda::testing
