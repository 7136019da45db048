#pragma once
// BLAKE3 nonce search. For nonce n the hashed message is n as 8 big-endian bytes followed
// by the header tail in the launch's job (KernelJob::chunk), message_len bytes in all (8 to
// 1024): always a single chunk with counter 0, so the whole tree of BLAKE3 reduces to
// chained block compressions.
//
// One source for nvcc and for the host compiler (device_portability.hpp), so the host
// tests and the stand-in runtime run exactly the code the GPU runs.

#include <cstdint>

#include "cuda/kernel/device_portability.hpp"
#include "cuda/kernel/kernel_job.hpp"

namespace tazmer::cuda {
// Always 1, and read from constant memory so the compiler cannot fold a * 1 + b back into
// an addition: the additions then run on the multiply-add unit, in parallel with the
// XORs and rotations on the integer/logic unit.
TZ_CONSTANT std::uint32_t MULTIPLIER_ONE = 1;

namespace blake3_detail {

inline constexpr std::uint32_t kIv0 = 0x6A09E667u;
inline constexpr std::uint32_t kIv1 = 0xBB67AE85u;
inline constexpr std::uint32_t kIv2 = 0x3C6EF372u;
inline constexpr std::uint32_t kIv3 = 0xA54FF53Au;
inline constexpr std::uint32_t kIv4 = 0x510E527Fu;
inline constexpr std::uint32_t kIv5 = 0x9B05688Cu;
inline constexpr std::uint32_t kIv6 = 0x1F83D9ABu;
inline constexpr std::uint32_t kIv7 = 0x5BE0CD19u;

inline constexpr std::uint32_t kChunkStart = 1u;
inline constexpr std::uint32_t kChunkEnd = 2u;
inline constexpr std::uint32_t kRoot = 8u;

inline constexpr unsigned kBlockBytes = 64;
inline constexpr unsigned kMaxMessageLen = 1024;
inline constexpr unsigned kNonceBytes = 8;
inline constexpr unsigned kStepsPerThread = 32;

// Message word used at position i of round r: the message permutation applied r times.
constexpr unsigned schedule_index(unsigned round, unsigned i) {
    constexpr unsigned char kPermutation[16] = {2, 6,  3,  10, 7, 0,  4,  13,
                                                1, 11, 12, 5,  9, 14, 15, 8};
    for (unsigned r = 0; r < round; ++r) i = kPermutation[i];
    return i;
}

// A static member, not a call, so device code sees a plain compile-time constant.
template <unsigned Round, unsigned I>
struct Schedule {
    static constexpr unsigned value = schedule_index(Round, I);
};

}  // namespace blake3_detail

TZ_DEVICE std::uint32_t rotr32(std::uint32_t x, std::uint32_t n) {
    return TZ_FUNNELSHIFT_R(x, x, n);
}

TZ_DEVICE void add_assign(std::uint32_t& a, std::uint32_t b) {
    a = a * MULTIPLIER_ONE + b;
}

TZ_DEVICE void g(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c, std::uint32_t& d,
                 std::uint32_t mx, std::uint32_t my) {
    add_assign(a, b);
    add_assign(a, mx);
    d = rotr32(d ^ a, 16);
    add_assign(c, d);
    b = rotr32(b ^ c, 12);
    add_assign(a, b);
    add_assign(a, my);
    d = rotr32(d ^ a, 8);
    add_assign(c, d);
    b = rotr32(b ^ c, 7);
}

// G number Step (0-3 columns, 4-7 diagonals) of round Round, on N independent states
// side by side; lane j hashes message m[j].
template <unsigned Round, unsigned Step, unsigned N>
TZ_DEVICE void g_step(std::uint32_t (&s)[N][16], const std::uint32_t (&m)[N][16]) {
    constexpr unsigned kCol = Step % 4;
    constexpr bool kDiagonal = Step >= 4;
    constexpr unsigned a = kCol;
    constexpr unsigned b = 4 + (kDiagonal ? (kCol + 1) % 4 : kCol);
    constexpr unsigned c = 8 + (kDiagonal ? (kCol + 2) % 4 : kCol);
    constexpr unsigned d = 12 + (kDiagonal ? (kCol + 3) % 4 : kCol);
    constexpr unsigned x = blake3_detail::Schedule<Round, 2 * Step>::value;
    constexpr unsigned y = blake3_detail::Schedule<Round, 2 * Step + 1>::value;
    TZ_UNROLL
    for (unsigned j = 0; j < N; ++j) g(s[j][a], s[j][b], s[j][c], s[j][d], m[j][x], m[j][y]);
}

template <unsigned Round, unsigned N>
TZ_DEVICE void round_fn(std::uint32_t (&s)[N][16], const std::uint32_t (&m)[N][16]) {
    g_step<Round, 0>(s, m);
    g_step<Round, 1>(s, m);
    g_step<Round, 2>(s, m);
    g_step<Round, 3>(s, m);
    g_step<Round, 4>(s, m);
    g_step<Round, 5>(s, m);
    g_step<Round, 6>(s, m);
    g_step<Round, 7>(s, m);
}

TZ_DEVICE std::uint32_t counter_low(std::uint64_t counter) {
    return static_cast<std::uint32_t>(counter);
}

TZ_DEVICE std::uint32_t counter_high(std::uint64_t counter) {
    return static_cast<std::uint32_t>(counter >> 32);
}

TZ_DEVICE std::uint64_t reverse_byte(std::uint64_t x) {
    return (static_cast<std::uint64_t>(TZ_BSWAP32(static_cast<std::uint32_t>(x))) << 32) |
           TZ_BSWAP32(static_cast<std::uint32_t>(x >> 32));
}

namespace blake3_detail {

template <unsigned N>
TZ_DEVICE void init_state(std::uint32_t (&s)[N][16], const std::uint32_t (&cv)[N][8],
                          std::uint32_t block_len, std::uint32_t flags) {
    TZ_UNROLL
    for (unsigned j = 0; j < N; ++j) {
        TZ_UNROLL
        for (unsigned i = 0; i < 8; ++i) s[j][i] = cv[j][i];
        s[j][8] = kIv0;
        s[j][9] = kIv1;
        s[j][10] = kIv2;
        s[j][11] = kIv3;
        s[j][12] = counter_low(0);
        s[j][13] = counter_high(0);
        s[j][14] = block_len;
        s[j][15] = flags;
    }
}

template <unsigned N>
TZ_DEVICE void iv_chaining_value(std::uint32_t (&cv)[N][8]) {
    TZ_UNROLL
    for (unsigned j = 0; j < N; ++j) {
        cv[j][0] = kIv0;
        cv[j][1] = kIv1;
        cv[j][2] = kIv2;
        cv[j][3] = kIv3;
        cv[j][4] = kIv4;
        cv[j][5] = kIv5;
        cv[j][6] = kIv6;
        cv[j][7] = kIv7;
    }
}

template <unsigned N>
TZ_DEVICE void output_words(const std::uint32_t (&s)[N][16], std::uint32_t (&out)[N][8]) {
    TZ_UNROLL
    for (unsigned j = 0; j < N; ++j) {
        TZ_UNROLL
        for (unsigned i = 0; i < 8; ++i) out[j][i] = s[j][i] ^ s[j][i + 8];
    }
}

template <unsigned N>
TZ_DEVICE void rounds_1_to_5(std::uint32_t (&s)[N][16], const std::uint32_t (&m)[N][16]) {
    round_fn<1>(s, m);
    round_fn<2>(s, m);
    round_fn<3>(s, m);
    round_fn<4>(s, m);
    round_fn<5>(s, m);
}

// Output word 0 (state word 0 ^ state word 8) after the last round, for the screening
// test: the last diagonal step is computed only as far as those two words need.
template <unsigned N>
TZ_DEVICE void last_round_word0(std::uint32_t (&s)[N][16], const std::uint32_t (&m)[N][16],
                                std::uint32_t (&word0)[N]) {
    g_step<6, 0>(s, m);
    g_step<6, 1>(s, m);
    g_step<6, 2>(s, m);
    g_step<6, 3>(s, m);
    TZ_UNROLL
    for (unsigned j = 0; j < N; ++j) {
        // Diagonal 0 (0, 5, 10, 15): only a, state word 0.
        std::uint32_t a = s[j][0], b = s[j][5], c = s[j][10], d = s[j][15];
        add_assign(a, b);
        add_assign(a, m[j][Schedule<6, 8>::value]);
        d = rotr32(d ^ a, 16);
        add_assign(c, d);
        b = rotr32(b ^ c, 12);
        add_assign(a, b);
        add_assign(a, m[j][Schedule<6, 9>::value]);
        // Diagonal 2 (2, 7, 8, 13): only c, state word 8.
        std::uint32_t a2 = s[j][2], b2 = s[j][7], c2 = s[j][8], d2 = s[j][13];
        add_assign(a2, b2);
        add_assign(a2, m[j][Schedule<6, 12>::value]);
        d2 = rotr32(d2 ^ a2, 16);
        add_assign(c2, d2);
        b2 = rotr32(b2 ^ c2, 12);
        add_assign(a2, b2);
        add_assign(a2, m[j][Schedule<6, 13>::value]);
        d2 = rotr32(d2 ^ a2, 8);
        add_assign(c2, d2);
        word0[j] = a ^ c2;
    }
}

// Message words 0 and 1 of block 0 for a nonce: its big-endian bytes read as two
// little-endian words.
template <unsigned N>
TZ_DEVICE void first_block_message(const KernelJob& job, std::uint64_t first_nonce,
                                   std::uint32_t (&m)[N][16]) {
    TZ_UNROLL
    for (unsigned j = 0; j < N; ++j) {
        const std::uint64_t words = reverse_byte(first_nonce + j);
        m[j][0] = static_cast<std::uint32_t>(words);
        m[j][1] = static_cast<std::uint32_t>(words >> 32);
        TZ_UNROLL
        for (unsigned i = 2; i < 16; ++i) m[j][i] = job.chunk[i - 2];
    }
}

// Block k >= 1 covers tail bytes 64k - 8 onward: chunk words 16k - 2 to 16k + 13.
template <unsigned N>
TZ_DEVICE void latter_block_message(const KernelJob& job, unsigned first_word,
                                    std::uint32_t (&m)[N][16]) {
    TZ_UNROLL
    for (unsigned i = 0; i < 16; ++i) {
        const std::uint32_t word = job.chunk[first_word + i];
        TZ_UNROLL
        for (unsigned j = 0; j < N; ++j) m[j][i] = word;
    }
}

TZ_DEVICE std::uint32_t first_block_len(std::uint32_t message_len) {
    return message_len < kBlockBytes ? message_len : kBlockBytes;
}

TZ_DEVICE std::uint32_t first_block_flags(std::uint32_t message_len) {
    return message_len <= kBlockBytes ? (kChunkStart | kChunkEnd | kRoot) : kChunkStart;
}

// Block 0's state after the three column steps of round 0 that do not touch message
// words 0 and 1 (the nonce): the same for every nonce of a launch, so computed once.
TZ_DEVICE void first_block_prefix(const KernelJob& job, std::uint32_t message_len,
                                  std::uint32_t (&prefix)[1][16]) {
    std::uint32_t cv[1][8];
    iv_chaining_value(cv);
    init_state(prefix, cv, first_block_len(message_len), first_block_flags(message_len));
    std::uint32_t m[1][16];
    first_block_message(job, 0, m);
    g_step<0, 1>(prefix, m);
    g_step<0, 2>(prefix, m);
    g_step<0, 3>(prefix, m);
}

template <unsigned N>
TZ_DEVICE void first_block_rounds_1_to_5(const std::uint32_t (&prefix)[1][16],
                                         const std::uint32_t (&m)[N][16],
                                         std::uint32_t (&s)[N][16]) {
    TZ_UNROLL
    for (unsigned j = 0; j < N; ++j) {
        TZ_UNROLL
        for (unsigned i = 0; i < 16; ++i) s[j][i] = prefix[0][i];
    }
    g_step<0, 0>(s, m);
    g_step<0, 4>(s, m);
    g_step<0, 5>(s, m);
    g_step<0, 6>(s, m);
    g_step<0, 7>(s, m);
    rounds_1_to_5(s, m);
}

}  // namespace blake3_detail

// Block 0 from the precomputed prefix; cv receives its output words 0 to 7.
template <unsigned N>
TZ_DEVICE void compress_first_block(const std::uint32_t (&prefix)[1][16],
                                    const std::uint32_t (&m)[N][16], std::uint32_t (&cv)[N][8]) {
    std::uint32_t s[N][16];
    blake3_detail::first_block_rounds_1_to_5(prefix, m, s);
    round_fn<6>(s, m);
    blake3_detail::output_words(s, cv);
}

// Block k >= 1 of block_len bytes chained from cv, which receives the block's output.
template <unsigned N>
TZ_DEVICE void compress_latter_block(std::uint32_t (&cv)[N][8], const std::uint32_t (&m)[N][16],
                                     std::uint32_t block_len, std::uint32_t flags) {
    std::uint32_t s[N][16];
    blake3_detail::init_state(s, cv, block_len, flags);
    round_fn<0>(s, m);
    blake3_detail::rounds_1_to_5(s, m);
    round_fn<6>(s, m);
    blake3_detail::output_words(s, cv);
}

// The full digest of one nonce's message (little-endian words: digest byte i is byte
// i % 4 of word i / 4), written plainly block by block.
TZ_DEVICE void blake3(const KernelJob& job, std::uint64_t nonce, std::uint32_t message_len,
                      std::uint32_t (&digest)[8]) {
    using namespace blake3_detail;
    std::uint32_t cv[1][8];
    iv_chaining_value(cv);
    std::uint32_t m[1][16];
    first_block_message(job, nonce, m);
    std::uint32_t s[1][16];
    init_state(s, cv, first_block_len(message_len), first_block_flags(message_len));
    round_fn<0>(s, m);
    rounds_1_to_5(s, m);
    round_fn<6>(s, m);
    output_words(s, cv);
    std::uint32_t remaining = message_len > kBlockBytes ? message_len - kBlockBytes : 0;
    for (unsigned first_word = 14; remaining > 0; first_word += 16) {
        const bool last = remaining <= kBlockBytes;
        latter_block_message(job, first_word, m);
        compress_latter_block(cv, m, last ? remaining : kBlockBytes, last ? kChunkEnd | kRoot : 0u);
        remaining -= last ? remaining : kBlockBytes;
    }
    for (unsigned i = 0; i < 8; ++i) digest[i] = cv[0][i];
}

// Byte-wise big-endian comparison that stops at the first differing byte; equal is a hit.
// target holds the 32 target bytes as 8 big-endian words.
TZ_DEVICE bool meet_difficulty_requirement(const std::uint32_t (&digest)[8],
                                           const std::uint32_t (&target)[8]) {
    for (unsigned i = 0; i < 32; ++i) {
        const std::uint32_t digest_byte = (digest[i / 4] >> (8 * (i % 4))) & 0xFFu;
        const std::uint32_t target_byte = (target[i / 4] >> (24 - 8 * (i % 4))) & 0xFFu;
        if (digest_byte != target_byte) return digest_byte < target_byte;
    }
    return true;
}

namespace blake3_detail {

// Only reached when a digest's first four bytes equal the target's: rare, so kept out of
// the search loop.
TZ_NOINLINE bool full_digest_meets_target(const KernelJob& job, std::uint64_t nonce,
                                          std::uint32_t message_len,
                                          const std::uint32_t (&target)[8]) {
    std::uint32_t digest[8];
    blake3(job, nonce, message_len, digest);
    return meet_difficulty_requirement(digest, target);
}

// Claims a slot for a hit; false when the store is full, and the thread must stop.
TZ_NOINLINE bool record_hit(std::uint64_t* nonce_store, std::uint32_t* nonce_count,
                            std::uint32_t nonce_capacity, std::uint64_t nonce) {
    const std::uint32_t slot = TZ_ATOMIC_ADD(nonce_count, 1u);
    if (slot >= nonce_capacity) return false;
    nonce_store[slot] = nonce;
    return true;
}

// The search loop of one thread. Each digest is screened on its first word, compared
// as a big-endian number with the target's first four bytes; only a tie needs the rest.
template <unsigned N, bool kSingleBlock>
TZ_DEVICE void search_steps(const KernelJob& job, std::uint64_t* nonce_store,
                            std::uint32_t* nonce_count, std::uint32_t nonce_capacity,
                            std::uint64_t first_nonce, std::uint32_t message_len,
                            const std::uint32_t (&prefix)[1][16],
                            const std::uint32_t (&target)[8]) {
    for (unsigned step = 0; step < kStepsPerThread; ++step) {
        const std::uint64_t nonce = first_nonce + std::uint64_t{step} * N;
        std::uint32_t m[N][16];
        first_block_message(job, nonce, m);
        std::uint32_t word0[N];
        std::uint32_t s[N][16];
        if constexpr (kSingleBlock) {
            first_block_rounds_1_to_5(prefix, m, s);
        } else {
            std::uint32_t cv[N][8];
            compress_first_block(prefix, m, cv);
            std::uint32_t remaining = message_len - kBlockBytes;
            unsigned first_word = 14;
            for (; remaining > kBlockBytes; remaining -= kBlockBytes, first_word += 16) {
                latter_block_message(job, first_word, m);
                compress_latter_block(cv, m, kBlockBytes, 0u);
            }
            latter_block_message(job, first_word, m);
            init_state(s, cv, remaining, kChunkEnd | kRoot);
            round_fn<0>(s, m);
            rounds_1_to_5(s, m);
        }
        last_round_word0(s, m, word0);
        // In nonce order: a full store at nonce n leaves n + 1 untested.
        TZ_UNROLL
        for (unsigned j = 0; j < N; ++j) {
            const std::uint32_t head = TZ_BSWAP32(word0[j]);
            if (head > target[0]) continue;
            if (head == target[0] && !full_digest_meets_target(job, nonce + j, message_len, target))
                continue;
            if (!record_hit(nonce_store, nonce_count, nonce_capacity, nonce + j)) return;
        }
    }
}

}  // namespace blake3_detail

// Searches the 32 * N nonces from start_nonce + gid * 32 * N (64-bit, wrapping) and
// records each nonce whose digest is at most the job's target. N = 2 hashes two nonces side
// by side.
template <unsigned N>
TZ_GLOBAL void d_find_nonce(std::uint64_t* nonce_store, std::uint32_t* nonce_count,
                            std::uint32_t nonce_capacity, std::uint64_t start_nonce,
                            std::uint32_t message_len, TZ_GRID_CONSTANT const KernelJob job) {
    static_assert(N == 1 || N == 2, "one or two nonces side by side");
    using namespace blake3_detail;
    // Longer messages would read past the chunk and are not a single chunk.
    if (message_len < kNonceBytes || message_len > kMaxMessageLen) return;

    std::uint32_t target[8];
    TZ_UNROLL
    for (unsigned i = 0; i < 8; ++i) {
        target[i] = (std::uint32_t{job.target[4 * i]} << 24) |
                    (std::uint32_t{job.target[4 * i + 1]} << 16) |
                    (std::uint32_t{job.target[4 * i + 2]} << 8) |
                    std::uint32_t{job.target[4 * i + 3]};
    }
    const std::uint32_t gid = TZ_GLOBAL_THREAD_ID();
    const std::uint64_t first_nonce = start_nonce + std::uint64_t{gid} * (kStepsPerThread * N);
    std::uint32_t prefix[1][16];
    first_block_prefix(job, message_len, prefix);
    if (message_len <= kBlockBytes) {
        search_steps<N, true>(job, nonce_store, nonce_count, nonce_capacity, first_nonce,
                              message_len, prefix, target);
    } else {
        search_steps<N, false>(job, nonce_store, nonce_count, nonce_capacity, first_nonce,
                               message_len, prefix, target);
    }
}

}  // namespace tazmer::cuda
