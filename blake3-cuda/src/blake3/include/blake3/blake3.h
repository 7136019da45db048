#pragma once
// The search engine's whole interface: seven functions with plain, unmangled names, and
// search_end_reason and describe_gpu beside them.
// Each catches every error the engine raises, logs it through glog and turns it into a
// false result or a plain return. The front end includes this header and nothing else
// of an engine.

#include <cstdint>

extern "C" {

// Sets *gpu_count to the platform's GPU count and writes indexes 0, 1, ... (at most
// max_count) into gpu_indexes. True on success, also when no GPU is present.
bool query_available_gpu(std::int32_t* gpu_indexes, std::int32_t* gpu_count,
                         std::int32_t max_count);

// Builds the engine for the GPU whose index is read from *gpu_index and stores its
// address in *handler. On failure *handler is not written.
bool create_handler(void** handler, const std::int32_t* gpu_index);

// Uploads the header tail (data_len bytes, at most 1016) and the 32-byte target for the
// next search. Only while no search runs.
void prepare_data(void* handler, const std::uint8_t* data, std::uint32_t data_len,
                  const std::uint8_t* target);

// Waits until no search of this engine runs, empties the results queue and starts a
// background search of [start_nonce, end_nonce) in whole launches.
void find_nonce_async(void* handler, std::uint64_t start_nonce, std::uint64_t end_nonce);

// Blocks until a record is available and takes the oldest. True for a result batch,
// false for the end-of-search marker or on failure.
bool fetch_valid_nonce(void* handler, std::uint64_t* nonces, std::uint32_t capacity,
                       std::uint32_t* nonce_count_out, std::uint64_t* hash_count);

// Ends the running search; returns once the search thread has completed.
void stop(void* handler);

// Destroys the engine (null: nothing). Never reports an error.
void finalize_handler(void* handler);

// Why the last search ended, once fetch_valid_nonce has returned its end-of-search marker:
// 0 not ended (or no search yet), 1 end of its range, 2 stopped, 3 failed, 4 failed with an
// error the device keeps until the process ends (a lost device). For 3 and 4 the error's
// text goes to message, cut to capacity and NUL-terminated; otherwise message is "".
// -1 on a null handle.
std::int32_t search_end_reason(void* handler, char* message, std::uint32_t capacity);

// Describes the GPU at gpu_index (as query_available_gpu counts them): its name, its
// architecture ("8.6", "gfx1030"), the code path the engine takes for it ("built-in
// object", "PTX", "source build" or "stand-in") and its memory in bytes. Texts are cut to
// text_capacity and NUL-terminated. False when the GPU cannot be described.
bool describe_gpu(std::int32_t gpu_index, char* name, char* architecture, char* code_path,
                  std::uint32_t text_capacity, std::uint64_t* memory_bytes);

}  // extern "C"
