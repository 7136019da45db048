#include "common/interface_boundary.hpp"

#include <glog/logging.h>

#include <algorithm>
#include <cstring>

namespace tazmer::engine {
namespace {

// glog set up once, as the program starts, the way it behaved uninitialised: every line at
// every level on standard error and no log files, only without its warning about logging
// before initialisation. Here because every engine links this file.
const bool glog_ready = [] {
    if (!google::IsGoogleLoggingInitialized()) {
        FLAGS_logtostderr = true;
        google::InitGoogleLogging("tazmer_oremill");
    }
    return true;
}();

}  // namespace

void log_boundary_failure(const char* failure_message, const std::exception& error) {
    LOG(ERROR) << failure_message << error.what();
}

void log_boundary_failure(const char* failure_message) {
    LOG(ERROR) << failure_message << "unknown error";
}

void report_gpu_indexes(std::int32_t* gpu_indexes, std::int32_t gpu_count, std::int32_t max_count,
                        const char* gpu_kind) {
    if (gpu_count == 0) {
        LOG(INFO) << "No available " << gpu_kind << " capable gpus. ";
        return;
    }
    for (std::int32_t i = 0; i < gpu_count && i < max_count; ++i) gpu_indexes[i] = i;
}

void deliver_batch(const std::vector<std::uint64_t>& batch, std::uint64_t* nonces,
                   std::uint32_t capacity, std::uint32_t* nonce_count_out) {
    const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(batch.size(), capacity));
    std::copy_n(batch.begin(), n, nonces);
    *nonce_count_out = n;
}

void copy_text(std::string_view text, char* out, std::uint32_t capacity) {
    if (out == nullptr || capacity == 0) return;
    const std::size_t length = std::min<std::size_t>(text.size(), capacity - 1);
    std::memcpy(out, text.data(), length);
    out[length] = '\0';
}

void write_gpu_description(const GpuDescription& description, char* name, char* architecture,
                           char* code_path, std::uint32_t text_capacity,
                           std::uint64_t* memory_bytes) {
    copy_text(description.name, name, text_capacity);
    copy_text(description.architecture, architecture, text_capacity);
    copy_text(description.code_path, code_path, text_capacity);
    if (memory_bytes != nullptr) *memory_bytes = description.memory_bytes;
}

}  // namespace tazmer::engine
