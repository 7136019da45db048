#pragma once
// Carries CompletedJob records from the search thread to fetch_valid_nonce. While the
// caller is slower than the launches, batches of the same search merge into the newest
// entry so each fetch returns everything found since the previous one; batches of
// different searches and end-of-search markers never merge.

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
    // Blocks for a record and takes the oldest.
    CompletedJob fetch();
    void clear();

  private:
    std::mutex results_mutex;
    std::condition_variable results_cv;
    std::list<CompletedJob> completed_jobs;
};

}  // namespace tazmer::engine
