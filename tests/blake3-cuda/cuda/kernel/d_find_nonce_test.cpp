// The host-compiled search kernels, driven thread by thread through the same entry points
// the stand-in runtime uses, against the official BLAKE3 implementation.

#include "cuda/kernel/d_find_nonce.cuh"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cuda/kernel/search_kernels.hpp"
#include "support/blake3_oracle.hpp"

namespace tazmer::cuda {
namespace {

namespace test = tazmer::testing;
using test::Bytes;
using test::Digest;

// Every slot of a run's store starts as this value, so a slot still holding it was never written
// by the kernel.
constexpr std::uint64_t kUnwritten = 0xDEADBEEFDEADBEEFull;
// Extra slots after the capacity that must stay unwritten.
constexpr std::uint32_t kGuardSlots = 8;

// Positional order matters for the brace initialisers below: N, grid, block, start_nonce,
// message_len, capacity. message_len counts the 8-byte nonce plus the tail, so 8 means an empty
// tail.
struct Launch {
    unsigned nonces_side_by_side = 1;  // N
    std::uint32_t grid = 1;
    std::uint32_t block = 1;
    std::uint64_t start_nonce = 0;
    std::uint32_t message_len = 8;
    std::uint32_t capacity = 1024;

    // From the host's kernel description: the tests below then fail if the kernel
    // disagrees with it.
    std::uint64_t nonces_covered() const {
        const SearchKernelDescription& d = nonces_side_by_side == 2 ? kFindNonce2 : kFindNonce1;
        // grid × block × nonces_per_thread: with N = 2, grid 2 and block 3, this is six threads of
        // 64, or 384 nonces.
        return std::uint64_t{grid} * block * d.nonces_per_thread;
    }
};

struct LaunchResult {
    std::uint32_t count = 0;
    std::vector<std::uint64_t> store;  // capacity slots followed by guard slots

    std::vector<std::uint64_t> recorded() const {
        // count keeps rising past capacity when the store is full, so it is clamped to the real
        // slots. Sorting removes the order in which threads claimed their slots.
        const std::uint32_t n = std::min<std::uint32_t>(count, store.size() - kGuardSlots);
        std::vector<std::uint64_t> slots(store.begin(), store.begin() + n);
        std::sort(slots.begin(), slots.end());
        return slots;
    }
};

// The job every launch below carries, as the launcher builds it.
KernelJob job_under_test{};

void set_job(const Bytes& tail, const Digest& target) {
    // ASSERT in a void function only returns from set_job. The job is zeroed first, so the chunk
    // bytes after the tail are 0, and the kernel hashes those bytes as part of the last block.
    ASSERT_LE(tail.size(), sizeof(job_under_test.chunk));
    job_under_test = KernelJob{};
    std::copy(tail.begin(), tail.end(), reinterpret_cast<std::uint8_t*>(job_under_test.chunk));
    std::memcpy(job_under_test.target, target.data(), target.size());
}

// Runs every thread of the grid in turn, as the stand-in runtime does.
LaunchResult run(const Launch& launch) {
    const SearchKernels& kernels = search_kernels();
    const auto entry = reinterpret_cast<device_emulation::HostKernelEntry>(
        launch.nonces_side_by_side == 2 ? kernels.find_nonce_2 : kernels.find_nonce_1);
    LaunchResult result;
    result.store.assign(launch.capacity + kGuardSlots, kUnwritten);
    std::uint64_t* store = result.store.data();
    std::uint32_t* count = &result.count;
    std::uint32_t capacity = launch.capacity;
    std::uint64_t start = launch.start_nonce;
    std::uint32_t message_len = launch.message_len;
    // Kernel arguments as pointers to each value, in the kernel's parameter order: store, count,
    // capacity, start nonce, message length, job.
    void* args[] = {&store, &count, &capacity, &start, &message_len, &job_under_test};
    for (std::uint32_t b = 0; b < launch.grid; ++b) {
        for (std::uint32_t t = 0; t < launch.block; ++t) {
            // The block index, block size and thread index that the emulated kernel reads for the
            // current thread.
            device_emulation::current_thread = {b, launch.block, t};
            entry(args);
        }
    }
    for (std::uint32_t i = launch.capacity; i < result.store.size(); ++i) {
        EXPECT_EQ(result.store[i], kUnwritten) << "write past nonce_capacity";
    }
    return result;
}

void expect_matches_oracle(const Launch& launch, const Bytes& tail, const Digest& target) {
    set_job(tail, target);
    const LaunchResult result = run(launch);
    const auto expected =
        test::oracle_hits(launch.start_nonce, launch.nonces_covered(), tail, target);
    // With fewer expected hits than slots nothing is dropped, so count and slots must match the
    // oracle exactly.
    ASSERT_LT(expected.size(), launch.capacity);
    EXPECT_EQ(result.count, expected.size());
    EXPECT_EQ(result.recorded(), expected);
}

// A target that cuts through the digests of the searched range, around one nonce of it.
Digest cutting_target(const Launch& launch, const Bytes& tail, unsigned variant) {
    // The centre nonce is offset by (tail size × 7) mod the covered count. A 172-byte tail over 64
    // nonces gives 1204 mod 64 = 52, so the target sits at start + 52.
    return test::cutting_target(launch.start_nonce + (tail.size() * 7) % launch.nonces_covered(),
                                tail, variant);
}

TEST(FindNonceKernel, EveryMessageLengthAgreesWithOracle) {
    std::mt19937_64 rng(20240611);
    for (unsigned n : {1u, 2u}) {
        // Every message length from an empty tail to a full 1024-byte chunk, for both kernels; odd
        // lengths use random tails and even ones patterned tails.
        for (std::uint32_t message_len = 8; message_len <= 1024; ++message_len) {
            SCOPED_TRACE("N=" + std::to_string(n) + " message_len=" + std::to_string(message_len));
            const Launch launch{n, 1, 1, rng(), message_len};
            const Bytes tail = message_len % 2 ? test::random_tail(message_len - 8, rng)
                                               : test::pattern_tail(message_len - 8);
            expect_matches_oracle(launch, tail, cutting_target(launch, tail, message_len / 2));
            // Stops at the first failing length instead of repeating the failure across the
            // remaining lengths.
            if (HasFailure()) return;
        }
    }
}

TEST(FindNonceKernel, BlockBoundariesAgreeOnEveryTargetKind) {
    // 8: empty tail; 64: one full block; 65: a 1-byte second block; 1024: sixteen blocks.
    std::mt19937_64 rng(7);
    for (std::uint32_t message_len : {8u, 63u, 64u, 65u, 128u, 129u, 180u, 1023u, 1024u}) {
        for (unsigned n : {1u, 2u}) {
            for (unsigned variant = 0; variant < 3; ++variant) {
                SCOPED_TRACE("message_len=" + std::to_string(message_len) +
                             " N=" + std::to_string(n) + " variant=" + std::to_string(variant));
                // Grid 2 by block 3 gives six threads, so the nonces also cross thread and block
                // boundaries.
                const Launch launch{n, 2, 3, rng(), message_len};
                const Bytes tail = test::random_tail(message_len - 8, rng);
                expect_matches_oracle(launch, tail, cutting_target(launch, tail, variant));
            }
        }
    }
}

TEST(FindNonceKernel, DigestOfNonceEqualToTargetIsRecorded) {
    const Bytes tail = test::pattern_tail(172);
    const Launch launch{2, 1, 1, 0x0102030405060708ull, 180};
    const std::uint64_t nonce = launch.start_nonce + 41;
    // A target equal to a nonce's digest admits that nonce, and a target one below excludes it: a
    // nonce is a hit when its digest is at most the target.
    set_job(tail, test::oracle_digest(nonce, tail));
    EXPECT_TRUE(std::ranges::binary_search(run(launch).recorded(), nonce));

    set_job(tail, test::digest_minus_one(test::oracle_digest(nonce, tail)));
    EXPECT_FALSE(std::ranges::binary_search(run(launch).recorded(), nonce));
}

TEST(FindNonceKernel, RangesWrapPastTheLastNonce) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        unsigned n;
        std::uint32_t grid, block;
        std::uint64_t start;
    };
    // Crossing 2^64 inside one thread, between threads, and from the thread index alone;
    // crossing 2^32 checks the carry into the nonce's high word.
    for (const Case& c : {Case{1, 1, 1, kMax - 9}, Case{2, 1, 3, kMax - 63},
                          Case{1, 3, 2, kMax - 100}, Case{2, 1, 2, 0xFFFFFFFFull - 20}}) {
        // kMax - 9 with 32 nonces in one thread crosses 2^64 inside the thread. kMax - 63 with 64
        // nonces per thread ends the first thread at kMax, so the second starts at 0. 0xFFFFFFFF -
        // 20 spans 128 nonces across 2^32.
        SCOPED_TRACE("start=" + std::to_string(c.start));
        const Launch launch{c.n, c.grid, c.block, c.start, 180};
        const Bytes tail = test::pattern_tail(172);

        set_job(tail, test::filled_target(0xFF));
        std::vector<std::uint64_t> expected;
        // start + i wraps past 2^64 the same way as the kernel's nonces, and sorting puts the
        // wrapped small nonces first, as recorded() does.
        for (std::uint64_t i = 0; i < launch.nonces_covered(); ++i) expected.push_back(c.start + i);
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(run(launch).recorded(), expected);

        expect_matches_oracle(launch, tail, cutting_target(launch, tail, 2));
    }
}

TEST(FindNonceKernel, ExtremeTargets) {
    const Bytes tail = test::pattern_tail(172);
    const Launch launch{2, 2, 4, 1000, 180};

    // Every digest passes an all-0xFF target. 16 threads of 64 cover 1024 nonces, exactly the
    // default capacity, so each nonce is recorded once and none is lost.
    set_job(tail, test::filled_target(0xFF));
    const LaunchResult all = run(launch);
    EXPECT_EQ(all.count, launch.nonces_covered());
    const auto recorded = all.recorded();
    const std::set<std::uint64_t> distinct(recorded.begin(), recorded.end());
    EXPECT_EQ(distinct.size(), launch.nonces_covered());
    EXPECT_EQ(*distinct.begin(), 1000u);
    EXPECT_EQ(*distinct.rbegin(), 1000u + launch.nonces_covered() - 1);

    set_job(tail, test::filled_target(0x00));
    EXPECT_EQ(run(launch).count, 0u);
}

TEST(FindNonceKernel, FullStoreKeepsExactlyCapacityValidNonces) {
    const Bytes tail = test::pattern_tail(172);
    set_job(tail, test::filled_target(0xFF));
    // Six threads of 64 hits each against 100 slots: every slot ends up holding a distinct
    // nonce of the range; each thread that finds the store full adds one and stops.
    const Launch launch{2, 2, 3, 5000, 180, 100};
    const LaunchResult result = run(launch);
    EXPECT_GE(result.count, launch.capacity);
    EXPECT_LE(result.count, launch.capacity + launch.grid * launch.block);
    const auto slots = result.recorded();
    ASSERT_EQ(slots.size(), launch.capacity);
    EXPECT_EQ(std::adjacent_find(slots.begin(), slots.end()), slots.end());
    for (std::uint64_t nonce : slots) {
        EXPECT_GE(nonce, launch.start_nonce);
        EXPECT_LT(nonce, launch.start_nonce + launch.nonces_covered());
    }
}

TEST(FindNonceKernel, ThreadsRunningInParallelClaimDistinctSlots) {
    // The stand-in runtime runs device threads on several CPU threads at once.
    set_job(test::pattern_tail(172), test::filled_target(0xFF));
    // Eight host threads each run one device thread at the same time over one shared count; at 32
    // nonces each, 256 hits compete for 200 slots.
    constexpr std::uint32_t kThreads = 8, kCapacity = 200;
    std::vector<std::uint64_t> store(kCapacity, kUnwritten);
    std::uint32_t count = 0;
    const auto entry =
        reinterpret_cast<device_emulation::HostKernelEntry>(search_kernels().find_nonce_1);
    std::vector<std::thread> threads;
    for (std::uint32_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::uint64_t* store_ptr = store.data();
            std::uint32_t* count_ptr = &count;
            std::uint32_t capacity = kCapacity, message_len = 180;
            std::uint64_t start = 0;
            void* args[] = {&store_ptr, &count_ptr,   &capacity,
                            &start,     &message_len, &job_under_test};
            device_emulation::current_thread = {0, kThreads, t};
            entry(args);
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_GE(count, kCapacity);
    // After sorting, adjacent duplicates would mean two threads claimed the same slot; every nonce
    // must be below 8 × 32 = 256.
    std::sort(store.begin(), store.end());
    EXPECT_EQ(std::adjacent_find(store.begin(), store.end()), store.end());
    EXPECT_LT(store.back(), kThreads * 32u);
}

TEST(FindNonceKernel, SideBySideNoncesAreRecordedInOrderAndStopWhenFull) {
    const Bytes tail = test::pattern_tail(172);
    set_job(tail, test::filled_target(0xFF));
    struct Case {
        std::uint32_t capacity;
        std::uint32_t count;
        std::vector<std::uint64_t> slots;
    };
    // Capacity 0: the store is full at n, so n + 1 is never tested (count stays 1).
    for (const Case& c : {Case{0, 1, {}}, Case{1, 2, {77}}, Case{3, 4, {77, 78, 79}}}) {
        SCOPED_TRACE("capacity=" + std::to_string(c.capacity));
        // A thread claims slots in nonce order and stops after its first failed claim, so count
        // ends one past capacity: capacity 3 holds 77, 78 and 79 and counts 4.
        const LaunchResult result = run(Launch{2, 1, 1, 77, 180, c.capacity});
        EXPECT_EQ(result.count, c.count);
        EXPECT_EQ(
            std::vector<std::uint64_t>(result.store.begin(), result.store.begin() + c.capacity),
            c.slots);
    }
}

TEST(FindNonceKernel, BytesAfterTheTailArePartOfTheLastBlock) {
    std::mt19937_64 rng(3);
    for (std::uint32_t message_len : {8u, 65u, 180u, 1000u}) {
        SCOPED_TRACE("message_len=" + std::to_string(message_len));
        const Bytes tail = test::random_tail(message_len - 8, rng);
        const Launch launch{1, 1, 1, rng(), message_len};
        const Digest target = cutting_target(launch, tail, 2);
        set_job(tail, target);
        // A stray nonzero byte after the tail must change the hits, showing that the kernel hashes
        // those chunk bytes rather than zeroing them itself.
        reinterpret_cast<std::uint8_t*>(job_under_test.chunk)[tail.size()] = 0x80;
        const auto expected_clean =
            test::oracle_hits(launch.start_nonce, launch.nonces_covered(), tail, target);
        EXPECT_NE(run(launch).recorded(), expected_clean);

        std::uint32_t digest[8];
        // The device BLAKE3 helper, called directly, shows the same effect on a single digest.
        blake3(job_under_test, launch.start_nonce, message_len, digest);
        EXPECT_NE(std::memcmp(digest, test::oracle_digest(launch.start_nonce, tail).data(), 32), 0);
    }
}

TEST(FindNonceKernel, MessageLengthsOutsideOneChunkSearchNothing) {
    set_job(test::pattern_tail(1024), test::filled_target(0xFF));
    // Lengths shorter than the 8-byte nonce or longer than one 1024-byte chunk give no hit, even
    // with an all-pass target.
    for (std::uint32_t message_len : {0u, 7u, 1025u, 1032u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(message_len);
        EXPECT_EQ(run(Launch{2, 1, 2, 0, message_len}).count, 0u);
    }
}

TEST(FindNonceKernel, DescriptionsMatchTheKernelSource) {
    for (const SearchKernelDescription* d : {&kFindNonce1, &kFindNonce2}) {
        SCOPED_TRACE(d->digests_side_by_side);
        EXPECT_EQ(d->nonces_per_thread, d->digests_side_by_side * blake3_detail::kStepsPerThread);
        // One thread with every nonce a hit records exactly its share, consecutively.
        set_job(test::pattern_tail(172), test::filled_target(0xFF));
        const LaunchResult result = run(Launch{d->digests_side_by_side, 1, 1, 1000, 180});
        std::vector<std::uint64_t> expected(d->nonces_per_thread);
        for (std::uint32_t i = 0; i < d->nonces_per_thread; ++i) expected[i] = 1000 + i;
        EXPECT_EQ(result.recorded(), expected);
    }
}

TEST(FindNonceKernel, KernelHandlesAreDistinctAndTheMultiplierIsOne) {
    const SearchKernels& kernels = search_kernels();
    EXPECT_NE(kernels.find_nonce_1, kernels.find_nonce_2);
    EXPECT_EQ(MULTIPLIER_ONE, 1u);
}

// The oracle itself, once, against the independent b3sum program.
TEST(Blake3Oracle, AgreesWithB3sum) {
    const Bytes message = [] {
        Bytes m(180);
        // Byte values 0 to 250 repeating, so the message is not one repeated byte.
        for (std::size_t i = 0; i < m.size(); ++i) m[i] = static_cast<std::uint8_t>(i % 251);
        return m;
    }();
    // mkstemp replaces the XXXXXX in place and returns an open descriptor.
    char path[] = "/tmp/tazmer-oracle-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, message.data(), message.size()), static_cast<ssize_t>(message.size()));
    close(fd);
    // --no-names makes b3sum print only the hex digest.
    FILE* pipe = popen(("b3sum --no-names " + std::string(path)).c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    // 65 bytes hold the 64 hex characters and the terminator, so fgets stops before the newline
    // and hex holds only the digest text.
    char hex[65] = {};
    const bool read_ok = std::fgets(hex, sizeof(hex), pipe) != nullptr;
    pclose(pipe);
    std::remove(path);
    ASSERT_TRUE(read_ok);

    // The oracle helper prepends an 8-byte nonce: bytes 0..7 of the message, big-endian.
    std::uint64_t nonce = 0;
    for (int i = 0; i < 8; ++i) nonce = (nonce << 8) | message[i];
    // The remaining 172 bytes become the tail, so the oracle hashes the same 180 bytes.
    const Digest digest = test::oracle_digest(nonce, Bytes(message.begin() + 8, message.end()));
    std::string ours;
    for (std::uint8_t b : digest)
        ours += "0123456789abcdef"[b >> 4], ours += "0123456789abcdef"[b & 15];
    EXPECT_EQ(ours, hex);
    EXPECT_EQ(ours, "0147415f175cc3336f70466c43558133769c06815ddcaf30a55d11158efe90b9");
}

}  // namespace
}  // namespace tazmer::cuda
