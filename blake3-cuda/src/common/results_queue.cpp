#include "common/results_queue.hpp"

#include <iterator>
#include <utility>

namespace tazmer::engine {

void ResultsQueue::push(CompletedJob&& job) {
    {
        std::lock_guard lock(results_mutex);
        if (job.finished || completed_jobs.empty() || completed_jobs.back().finished) {
            completed_jobs.push_back(std::move(job));
        } else {
            CompletedJob& newest = completed_jobs.back();
            newest.hash_count += job.hash_count;
            if (newest.nonces.empty()) {
                newest.nonces = std::move(job.nonces);
            } else {
                newest.nonces.insert(newest.nonces.end(), job.nonces.begin(), job.nonces.end());
            }
        }
    }
    results_cv.notify_all();
}

bool ResultsQueue::fetch(std::vector<std::uint64_t>& nonces, std::uint64_t& hash_count) {
    std::unique_lock lock(results_mutex);
    results_cv.wait(lock, [this] { return !completed_jobs.empty(); });
    CompletedJob oldest = std::move(completed_jobs.front());
    completed_jobs.pop_front();
    nonces = std::move(oldest.nonces);
    hash_count = oldest.hash_count;
    return !oldest.finished;
}

void ResultsQueue::clear() {
    std::lock_guard lock(results_mutex);
    completed_jobs.clear();
}

}  // namespace tazmer::engine
