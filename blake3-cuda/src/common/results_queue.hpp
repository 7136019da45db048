#pragma once
// Carries CompletedJob records from the search thread to fetch_valid_nonce. While the
// caller is slower than the launches, batches merge into the newest entry so each fetch
// returns everything found since the previous one; the end-of-search marker never merges.

#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <vector>

#include "common/completed_job.hpp"

namespace tazmer::engine {

class ResultsQueue {
  public:
    void push(CompletedJob&& job);
    // Blocks for a record and takes the oldest: its nonces replace the vector's contents
    // and its hash count is written in every case. False for the marker.
    bool fetch(std::vector<std::uint64_t>& nonces, std::uint64_t& hash_count);
    // Only while no search thread exists.
    void clear();

  private:
    std::mutex results_mutex;
    std::condition_variable results_cv;
    std::list<CompletedJob> completed_jobs;
};

}  // namespace tazmer::engine
