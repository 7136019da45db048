// Temporary engine until the real ones land: reports no GPU.
#include "blake3/blake3.h"

extern "C" {
// Succeeds while reporting a count of 0, so callers see no GPU rather than a failed query; the
// other arguments are ignored.
bool query_available_gpu(std::int32_t*, std::int32_t* gpu_count, std::int32_t) {
    *gpu_count = 0;
    return true;
}
// Always fails, leaving the handle untouched.
bool create_handler(void**, const std::int32_t*) { return false; }
void prepare_data(void*, const std::uint8_t*, std::uint32_t, const std::uint8_t*) {}
void find_nonce_async(void*, std::uint64_t, std::uint64_t) {}
// Returns false: no nonce is ever reported.
bool fetch_valid_nonce(void*, std::uint64_t*, std::uint32_t, std::uint32_t*, std::uint64_t*) {
    return false;
}
void stop(void*) {}
void finalize_handler(void*) {}
}
