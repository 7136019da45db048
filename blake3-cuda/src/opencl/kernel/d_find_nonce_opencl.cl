// BLAKE3 nonce search, OpenCL C. For nonce n the hashed message is n as 8 big-endian bytes
// followed by the header tail in CHUNK_DATA, message_len bytes in all (8 to 1024): one
// chunk with counter 0, so the hash is a chain of block compressions.
//
// Builds three ways from this one source:
//   - at run time by any OpenCL 1.2+ implementation (PoCL, devices without a code object);
//   - ahead of time with clang for AMDGPU, linked with the ROCm device libraries;
//   - ahead of time with clang for AMDGPU with -nogpulib -DTZ_AMDGPU_BUILTINS_ONLY, for
//     targets the device libraries do not cover: only clang builtins are used then.

#if defined(TZ_AMDGPU_BUILTINS_ONLY)
static inline uint global_thread_id(void) {
    // Work-group size x sits at byte 4 of the dispatch packet; the global offset is the
    // first implicit kernel argument.
    const __constant ushort* packet = (const __constant ushort*)__builtin_amdgcn_dispatch_ptr();
    const __constant ulong* implicit_args =
        (const __constant ulong*)__builtin_amdgcn_implicitarg_ptr();
    return __builtin_amdgcn_workgroup_id_x() * (uint)packet[2] + __builtin_amdgcn_workitem_id_x() +
           (uint)implicit_args[0];
}
static inline uint claim_slot(volatile __global uint* count) {
    return __opencl_atomic_fetch_add((volatile __global atomic_uint*)count, 1u, __ATOMIC_RELAXED,
                                     __OPENCL_MEMORY_SCOPE_DEVICE);
}
#else
static inline uint global_thread_id(void) { return (uint)get_global_id(0); }
static inline uint claim_slot(volatile __global uint* count) { return atomic_inc(count); }
#endif

#if defined(__AMDGCN__)
#define TZ_WORK_GROUP_LIMIT __attribute__((amdgpu_flat_work_group_size(1, 256)))
#else
// Runtime builds accept any local size the launcher picks.
#define TZ_WORK_GROUP_LIMIT
#endif

#define BLOCK_BYTES 64u
#define CHUNK_START 1u
#define CHUNK_END 2u
#define ROOT 8u

__constant uint IV[8] = {0x6A09E667u, 0xBB67AE85u, 0x3C6EF372u, 0xA54FF53Au,
                         0x510E527Fu, 0x9B05688Cu, 0x1F83D9ABu, 0x5BE0CD19u};

// Message word used at each position of each round.
__constant uchar SCHEDULE[7][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8},
    {3, 4, 10, 12, 13, 2, 7, 14, 6, 5, 9, 0, 11, 15, 8, 1},
    {10, 7, 12, 9, 14, 3, 13, 15, 4, 0, 11, 2, 5, 8, 1, 6},
    {12, 13, 9, 11, 15, 10, 14, 8, 7, 2, 5, 3, 0, 1, 6, 4},
    {9, 14, 11, 5, 8, 12, 15, 1, 13, 3, 0, 10, 2, 6, 4, 7},
    {11, 15, 5, 0, 1, 9, 8, 6, 14, 10, 2, 12, 3, 4, 7, 13},
};

// State words of each G: four columns, then four diagonals.
__constant uchar G_WORDS[8][4] = {
    {0, 4, 8, 12}, {1, 5, 9, 13}, {2, 6, 10, 14}, {3, 7, 11, 15},
    {0, 5, 10, 15}, {1, 6, 11, 12}, {2, 7, 8, 13}, {3, 4, 9, 14},
};

static inline uint rotr32(uint x, uint n) { return (x >> n) | (x << (32u - n)); }

static inline uint bswap32(uint x) {
    return (x >> 24) | ((x >> 8) & 0xFF00u) | ((x << 8) & 0xFF0000u) | (x << 24);
}

static inline void g(uint* a, uint* b, uint* c, uint* d, uint mx, uint my) {
    *a = *a + *b + mx;
    *d = rotr32(*d ^ *a, 16);
    *c = *c + *d;
    *b = rotr32(*b ^ *c, 12);
    *a = *a + *b + my;
    *d = rotr32(*d ^ *a, 8);
    *c = *c + *d;
    *b = rotr32(*b ^ *c, 7);
}

// G number `step` (0-3 columns, 4-7 diagonals) of round `round`.
static inline void g_step(uint s[16], const uint m[16], uint round, uint step) {
    g(&s[G_WORDS[step][0]], &s[G_WORDS[step][1]], &s[G_WORDS[step][2]], &s[G_WORDS[step][3]],
      m[SCHEDULE[round][2 * step]], m[SCHEDULE[round][2 * step + 1]]);
}

static inline void round_fn(uint s[16], const uint m[16], uint round) {
#pragma unroll
    for (uint step = 0; step < 8; ++step) g_step(s, m, round, step);
}

static inline void init_state(uint s[16], const uint cv[8], uint block_len, uint flags) {
#pragma unroll
    for (uint i = 0; i < 8; ++i) s[i] = cv[i];
#pragma unroll
    for (uint i = 0; i < 4; ++i) s[8 + i] = IV[i];
    s[12] = 0u;  // chunk counter, low and high word: always chunk 0
    s[13] = 0u;
    s[14] = block_len;
    s[15] = flags;
}

static inline void output_words(const uint s[16], uint out[8]) {
#pragma unroll
    for (uint i = 0; i < 8; ++i) out[i] = s[i] ^ s[i + 8];
}

static inline void rounds_1_to_5(uint s[16], const uint m[16]) {
#pragma unroll
    for (uint round = 1; round < 6; ++round) round_fn(s, m, round);
}

// Output word 0 after the last round; the last diagonal step is computed only as far as
// state words 0 and 8 need.
static inline uint last_round_word0(uint s[16], const uint m[16]) {
#pragma unroll
    for (uint step = 0; step < 4; ++step) g_step(s, m, 6, step);
    uint a = s[0] + s[5] + m[SCHEDULE[6][8]];
    uint d = rotr32(s[15] ^ a, 16);
    uint c = s[10] + d;
    uint b = rotr32(s[5] ^ c, 12);
    a = a + b + m[SCHEDULE[6][9]];
    uint a2 = s[2] + s[7] + m[SCHEDULE[6][12]];
    uint d2 = rotr32(s[13] ^ a2, 16);
    uint c2 = s[8] + d2;
    uint b2 = rotr32(s[7] ^ c2, 12);
    a2 = a2 + b2 + m[SCHEDULE[6][13]];
    d2 = rotr32(d2 ^ a2, 8);
    c2 = c2 + d2;
    return a ^ c2;
}

static inline uint first_block_len(uint message_len) {
    return message_len < BLOCK_BYTES ? message_len : BLOCK_BYTES;
}

static inline uint first_block_flags(uint message_len) {
    return message_len <= BLOCK_BYTES ? (CHUNK_START | CHUNK_END | ROOT) : CHUNK_START;
}

// Block 0: words 0 and 1 are the nonce's big-endian bytes, words 2 to 15 tail words 0 to 13.
static inline void first_block_message(ulong nonce, __constant uint* chunk_data, uint m[16]) {
    m[0] = bswap32((uint)(nonce >> 32));
    m[1] = bswap32((uint)nonce);
#pragma unroll
    for (uint i = 2; i < 16; ++i) m[i] = chunk_data[i - 2];
}

// Block k >= 1 covers tail bytes 64k - 8 onward: words 16k - 2 to 16k + 13.
static inline void latter_block_message(uint first_word, __constant uint* chunk_data, uint m[16]) {
#pragma unroll
    for (uint i = 0; i < 16; ++i) m[i] = chunk_data[first_word + i];
}

// Block 0's state after the three column steps of round 0 that do not touch the nonce
// words: the same for every nonce, so computed once per work item.
static inline void first_block_prefix(uint message_len, __constant uint* chunk_data,
                                      uint prefix[16]) {
    uint cv[8];
#pragma unroll
    for (uint i = 0; i < 8; ++i) cv[i] = IV[i];
    init_state(prefix, cv, first_block_len(message_len), first_block_flags(message_len));
    uint m[16];
    first_block_message(0, chunk_data, m);
    g_step(prefix, m, 0, 1);
    g_step(prefix, m, 0, 2);
    g_step(prefix, m, 0, 3);
}

static inline void first_block_rounds_1_to_5(const uint prefix[16], const uint m[16],
                                             uint s[16]) {
#pragma unroll
    for (uint i = 0; i < 16; ++i) s[i] = prefix[i];
    g_step(s, m, 0, 0);
#pragma unroll
    for (uint step = 4; step < 8; ++step) g_step(s, m, 0, step);
    rounds_1_to_5(s, m);
}

static inline void compress_first_block(const uint prefix[16], const uint m[16], uint cv[8]) {
    uint s[16];
    first_block_rounds_1_to_5(prefix, m, s);
    round_fn(s, m, 6);
    output_words(s, cv);
}

static inline void compress_latter_block(uint cv[8], const uint m[16], uint block_len,
                                         uint flags) {
    uint s[16];
    init_state(s, cv, block_len, flags);
    round_fn(s, m, 0);
    rounds_1_to_5(s, m);
    round_fn(s, m, 6);
    output_words(s, cv);
}

// The full digest of one nonce's message as 8 little-endian words, block by block.
static inline void blake3(ulong nonce, uint message_len, __constant uint* chunk_data,
                          uint digest[8]) {
    uint m[16];
    first_block_message(nonce, chunk_data, m);
#pragma unroll
    for (uint i = 0; i < 8; ++i) digest[i] = IV[i];
    uint s[16];
    init_state(s, digest, first_block_len(message_len), first_block_flags(message_len));
#pragma unroll
    for (uint round = 0; round < 7; ++round) round_fn(s, m, round);
    output_words(s, digest);
    uint remaining = message_len > BLOCK_BYTES ? message_len - BLOCK_BYTES : 0u;
    for (uint first_word = 14; remaining > 0; first_word += 16) {
        const bool last = remaining <= BLOCK_BYTES;
        latter_block_message(first_word, chunk_data, m);
        compress_latter_block(digest, m, last ? remaining : BLOCK_BYTES,
                              last ? (CHUNK_END | ROOT) : 0u);
        remaining -= last ? remaining : BLOCK_BYTES;
    }
}

// Byte-wise big-endian comparison that stops at the first differing byte; equal is a hit.
static inline bool meet_difficulty_requirement(const uint digest[8], const uint target[8]) {
    for (uint i = 0; i < 32; ++i) {
        const uint digest_byte = (digest[i / 4] >> (8 * (i % 4))) & 0xFFu;
        const uint target_byte = (target[i / 4] >> (24 - 8 * (i % 4))) & 0xFFu;
        if (digest_byte != target_byte) return digest_byte < target_byte;
    }
    return true;
}

// First output word of one nonce's digest (the screening value), from the block-0 prefix.
static inline uint digest_word0(ulong nonce, uint message_len, bool single_block,
                                __constant uint* chunk_data, const uint prefix[16]) {
    uint m[16];
    first_block_message(nonce, chunk_data, m);
    uint s[16];
    if (single_block) {
        first_block_rounds_1_to_5(prefix, m, s);
    } else {
        uint cv[8];
        compress_first_block(prefix, m, cv);
        uint remaining = message_len - BLOCK_BYTES;
        uint first_word = 14;
        for (; remaining > BLOCK_BYTES; remaining -= BLOCK_BYTES, first_word += 16) {
            latter_block_message(first_word, chunk_data, m);
            compress_latter_block(cv, m, BLOCK_BYTES, 0u);
        }
        latter_block_message(first_word, chunk_data, m);
        init_state(s, cv, remaining, CHUNK_END | ROOT);
        round_fn(s, m, 0);
        rounds_1_to_5(s, m);
    }
    return last_round_word0(s, m);
}

// Nonces per work item; the host's launch coverage reads the same number (the kernel
// tests compare the two).
#define NONCES_PER_ITEM 32u

// The NONCES_PER_ITEM nonces of one work item. The scan loop only screens each digest on
// its first four bytes against the target's; candidates (rare) leave it for the full test
// and the recording, so the full digest's code stays out of the per-nonce loop.
static inline void search_steps(__global ulong* nonce_store, __global uint* nonce_count,
                                uint nonce_capacity, ulong first_nonce, uint message_len,
                                bool single_block, __constant uint* chunk_data,
                                const uint target[8]) {
    uint prefix[16];
    first_block_prefix(message_len, chunk_data, prefix);
    for (uint step = 0; step < NONCES_PER_ITEM; ++step) {
        uint head;
        for (;;) {
            head = bswap32(
                digest_word0(first_nonce + step, message_len, single_block, chunk_data, prefix));
            if (head <= target[0]) break;
            if (++step == NONCES_PER_ITEM) return;
        }
        const ulong nonce = first_nonce + step;
        if (head == target[0]) {
            uint digest[8];
            blake3(nonce, message_len, chunk_data, digest);
            if (!meet_difficulty_requirement(digest, target)) continue;
        }
        const uint slot = claim_slot(nonce_count);
        if (slot >= nonce_capacity) return;
        nonce_store[slot] = nonce;
    }
}

// Searches the NONCES_PER_ITEM nonces from start_nonce + gid * NONCES_PER_ITEM (64-bit,
// wrapping) and records each nonce whose digest is at most TARGET; a work item that finds
// the store full stops.
__kernel TZ_WORK_GROUP_LIMIT void d_find_nonce_opencl(
    __global ulong* nonce_store, __global uint* nonce_count, uint nonce_capacity,
    ulong start_nonce, uint message_len, __constant uint* CHUNK_DATA, __constant uchar* TARGET) {
    // Longer messages would read past CHUNK_DATA and are not a single chunk.
    if (message_len < 8u || message_len > 1024u) return;

    uint target[8];
#pragma unroll
    for (uint i = 0; i < 8; ++i) {
        target[i] = ((uint)TARGET[4 * i] << 24) | ((uint)TARGET[4 * i + 1] << 16) |
                    ((uint)TARGET[4 * i + 2] << 8) | (uint)TARGET[4 * i + 3];
    }
    const ulong first_nonce = start_nonce + (ulong)global_thread_id() * NONCES_PER_ITEM;
    // Two copies of the loop, so neither carries the other's branch.
    if (message_len <= BLOCK_BYTES) {
        search_steps(nonce_store, nonce_count, nonce_capacity, first_nonce, message_len, true,
                     CHUNK_DATA, target);
    } else {
        search_steps(nonce_store, nonce_count, nonce_capacity, first_nonce, message_len, false,
                     CHUNK_DATA, target);
    }
}
