#pragma once
// The shape every interface function shares: no exception crosses into
// the front end; each is logged at ERROR as the function's fixed message followed directly
// by the error's text, and the function returns its failure value.

#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "blake3/blake3.h"
#include "common/completed_job.hpp"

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

// Copies `text` into `out`, cut to `capacity` bytes with its NUL (nothing when capacity is
// 0 or out is null).
void copy_text(std::string_view text, char* out, std::uint32_t capacity);

// What describe_gpu reports of one device.
struct GpuDescription {
    std::string name;
    std::string architecture;
    std::string code_path;
    std::uint64_t memory_bytes = 0;
};

// Fills describe_gpu's out-parameters (any of them may be null).
void write_gpu_description(const GpuDescription& description, char* name, char* architecture,
                           char* code_path, std::uint32_t text_capacity,
                           std::uint64_t* memory_bytes);

// The whole of an engine's describe_gpu: `describe` returns the description, or nothing for
// a device the engine does not have, and runs under the interface guard.
template <typename Describe>
bool describe_gpu_guarded(Describe&& describe, char* name, char* architecture, char* code_path,
                          std::uint32_t text_capacity, std::uint64_t* memory_bytes) noexcept {
    return guard_interface_call(
        "Failed to describe the gpu. Error:",
        [&] {
            const std::optional<GpuDescription> description = describe();
            if (!description) return false;
            write_gpu_description(*description, name, architecture, code_path, text_capacity,
                                  memory_bytes);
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

// The engine behind an opaque handle; a null handle becomes an error the boundary logs.
template <typename Engine>
Engine& engine_from(void* handler) {
    if (handler == nullptr) throw std::invalid_argument("null engine handle");
    return *static_cast<Engine*>(handler);
}

// Common body of fetch_valid_nonce over anything with the results-queue fetch: takes the
// oldest record, delivers its hits and fills `record`. The batch is consumed either way.
template <typename Source>
bool fetch_into_caller(Source& source, std::uint64_t* nonces, std::uint32_t capacity,
                       SearchRecord* record) {
    if (record == nullptr) throw std::invalid_argument("null search record");
    CompletedJob job = source.fetch();
    *record = SearchRecord{job.search,   job.hash_count,    0, job.lost_hits, job.store_capacity,
                           job.launches, job.launch_time_us};
    if (job.finished) return false;
    deliver_batch(job.nonces, nonces, capacity, &record->nonce_count);
    return true;
}

// The interface functions that only pass a call on to the engine, the same in every
// engine: each engine's exported functions forward to these.
template <typename Engine>
struct PassThrough {
    static void prepare_data(void* handler, const std::uint8_t* data, std::uint32_t data_len,
                             const std::uint8_t* target) noexcept {
        guard_interface_call("Failed to prepare data. Error:", [&] {
            engine_from<Engine>(handler).prepare_data(data, data_len, target);
        });
    }

    static std::uint64_t find_nonce_async(void* handler, std::uint64_t start_nonce,
                                          std::uint64_t end_nonce) noexcept {
        return guard_interface_call(
            "Failed to start async task of finding nonce. Error:",
            [&] { return engine_from<Engine>(handler).find_nonce_async(start_nonce, end_nonce); },
            std::uint64_t{0});
    }

    static bool fetch_valid_nonce(void* handler, std::uint64_t* nonces, std::uint32_t capacity,
                                  SearchRecord* record) noexcept {
        return guard_interface_call(
            "Failed to fetch valid nonce. Error:",
            [&] {
                return fetch_into_caller(engine_from<Engine>(handler), nonces, capacity, record);
            },
            false);
    }

    static void stop(void* handler) noexcept {
        guard_interface_call("Failed to stop. Error:",
                             [&] { engine_from<Engine>(handler).stop(); });
    }

    static std::int32_t search_end_reason(void* handler, char* message,
                                          std::uint32_t capacity) noexcept {
        return guard_interface_call(
            "Failed to tell why the search ended. Error:",
            [&] {
                std::string text;
                const auto reason = engine_from<Engine>(handler).last_end(&text);
                copy_text(text, message, capacity);
                return static_cast<std::int32_t>(reason);
            },
            std::int32_t{-1});
    }

    static void finalize_handler(void* handler) noexcept { delete static_cast<Engine*>(handler); }
};

}  // namespace tazmer::engine
