#pragma once
// The search engine's whole interface: plain, unmangled functions and one record type.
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

// Stages the header tail (data_len bytes, at most 1016) and the 32-byte target for the
// next find_nonce_async. Allowed while a search runs: launches already queued keep the job
// they were queued with. A refused or failed upload leaves no job staged, so the next
// find_nonce_async fails at once with the reason instead of searching older work.
void prepare_data(void* handler, const std::uint8_t* data, std::uint32_t data_len,
                  const std::uint8_t* target);

// Starts searching [start_nonce, end_nonce) in launches with the staged job and returns
// the search's number (1, 2, ... per engine). A running search is replaced without a
// device-wide wait: its launches already queued finish and are reported under its own
// number, the new search's launches queue behind them, and the replaced search reports
// no end marker. 0 when the search could not start; its end marker (search 0) and reason
// follow.
std::uint64_t find_nonce_async(void* handler, std::uint64_t start_nonce, std::uint64_t end_nonce);

// What one fetched record holds beside its hits.
struct SearchRecord {
    std::uint64_t search;          // number of the search its launches belong to
    std::uint64_t hash_count;      // nonces its launches searched inside that search's range
    std::uint32_t nonce_count;     // hits written to nonces (at most capacity)
    std::uint32_t lost_hits;       // hits found that the launches' result store could not hold
    std::uint32_t store_capacity;  // hits one launch's result store holds
    std::uint32_t launches;        // launches collected into this record
    std::uint64_t launch_time_us;  // the engine's current estimate of one launch's duration
};

// Blocks until a record is available and takes the oldest. True for a result batch,
// false for an end-of-search marker (record->search names the search that ended) or on
// failure. Hits outside their search's range are never reported.
bool fetch_valid_nonce(void* handler, std::uint64_t* nonces, std::uint32_t capacity,
                       SearchRecord* record);

// Ends the running search: no further launch is queued, the launches already queued finish
// and are reported, then its end marker. Returns once the search thread has completed.
void stop(void* handler);

// Destroys the engine (null: nothing). Never reports an error.
void finalize_handler(void* handler);

// Why a search ended. The values are fixed: they cross the interface as std::int32_t.
typedef enum tazmer_search_end {
    TAZMER_SEARCH_NOT_ENDED = 0,  // not ended, or no search yet
    TAZMER_SEARCH_RANGE_END = 1,  // the whole range was searched
    TAZMER_SEARCH_STOPPED = 2,    // stop() ended it
    TAZMER_SEARCH_FAILED = 3,     // an error ended it
    // An error the device keeps until the process ends (a lost device): every later call
    // fails too.
    TAZMER_SEARCH_DEVICE_LOST = 4,
} tazmer_search_end;

// Why the last search ended, once fetch_valid_nonce has returned its end-of-search marker:
// one of tazmer_search_end, or -1 on a null handle. For TAZMER_SEARCH_FAILED and
// TAZMER_SEARCH_DEVICE_LOST the error's text goes to message, cut to capacity and
// NUL-terminated; otherwise message is "".
std::int32_t search_end_reason(void* handler, char* message, std::uint32_t capacity);

// Describes the GPU at gpu_index (as query_available_gpu counts them): its name, its
// architecture ("8.6", "gfx1030"), the code path the engine takes for it ("built-in
// object", "PTX", "source build" or "stand-in") and its memory in bytes. Texts are cut to
// text_capacity and NUL-terminated. False when the GPU cannot be described.
bool describe_gpu(std::int32_t gpu_index, char* name, char* architecture, char* code_path,
                  std::uint32_t text_capacity, std::uint64_t* memory_bytes);

// Writes the PCI address of the GPU at gpu_index (as query_available_gpu counts them) as
// "dddd:bb:dd.f" in lower-case hexadecimal, the form sysfs and NVML use, NUL-terminated
// (13 bytes for the usual 4-digit domain). False, with address untouched, when the
// platform does not report it, the index is unknown or capacity cannot hold it whole.
bool gpu_pci_address(std::int32_t gpu_index, char* address, std::uint32_t capacity);

}  // extern "C"
