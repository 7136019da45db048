// The CPU check of one GPU result, for the header lengths pools send.
// Run: build/tazmer_share_check_bench

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "miner/share_check.hpp"

namespace {

void BM_ShareCheck(benchmark::State& state) {
    std::vector<std::uint8_t> header(static_cast<std::size_t>(state.range(0)));
    for (std::size_t i = 0; i < header.size(); ++i) header[i] = static_cast<std::uint8_t>(i % 251);
    std::array<std::uint8_t, 32> target{};
    target.fill(0xff);
    std::uint64_t nonce = 0;
    for (auto _ : state) {
        const auto digest = tazmer::miner::share_digest(header, ++nonce);
        benchmark::DoNotOptimize(tazmer::miner::meets_target(digest, target));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ShareCheck)->Arg(180)->Arg(1024);

}  // namespace

BENCHMARK_MAIN();
