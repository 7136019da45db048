#pragma once
// The shape every one of the seven interface functions shares: no exception crosses into
// the front end; each is logged at ERROR as the function's fixed message followed directly
// by the error's text, and the function returns its failure value.

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <vector>

namespace tazmer::engine {

void log_boundary_failure(const char* failure_message, const std::exception& error);
void log_boundary_failure(const char* failure_message);

// Runs body and returns its result, or failure_result after logging what it threw.
template <typename Body, typename Result>
Result guard_interface_call(const char* failure_message, Body&& body,
                            Result failure_result) noexcept {
    try {
        return body();
    } catch (const std::exception& error) {
        log_boundary_failure(failure_message, error);
    } catch (...) {
        log_boundary_failure(failure_message);
    }
    return failure_result;
}

// The same for the functions that return nothing.
template <typename Body>
void guard_interface_call(const char* failure_message, Body&& body) noexcept {
    guard_interface_call(
        failure_message,
        [&] {
            body();
            return true;
        },
        false);
}

// Common tail of query_available_gpu: indexes 0, 1, ... for min(gpu_count, max_count)
// GPUs. Logs the "No available ... gpus. " line and leaves gpu_indexes alone when the
// platform has none; gpu_kind is "cuda" or "opencl".
void report_gpu_indexes(std::int32_t* gpu_indexes, std::int32_t gpu_count, std::int32_t max_count,
                        const char* gpu_kind);

// Copies at most capacity nonces of a fetched batch to the caller; the rest are dropped.
void deliver_batch(const std::vector<std::uint64_t>& batch, std::uint64_t* nonces,
                   std::uint32_t capacity, std::uint32_t* nonce_count_out);

// Common body of fetch_valid_nonce over anything with the results-queue fetch: takes the
// oldest record; the batch is consumed either way, the marker leaves nonces and
// nonce_count_out untouched. hash_count is written in every case.
// The engine behind an opaque handle; a null handle becomes an error the boundary logs.
template <typename Engine>
Engine& engine_from(void* handler) {
    if (handler == nullptr) throw std::invalid_argument("null engine handle");
    return *static_cast<Engine*>(handler);
}

template <typename Source>
bool fetch_into_caller(Source& source, std::uint64_t* nonces, std::uint32_t capacity,
                       std::uint32_t* nonce_count_out, std::uint64_t* hash_count) {
    std::vector<std::uint64_t> batch;
    if (!source.fetch(batch, *hash_count)) return false;
    deliver_batch(batch, nonces, capacity, nonce_count_out);
    return true;
}

}  // namespace tazmer::engine
