/*
 * Guards one list with a mutex: push appends a record or merges it into the newest one and then
 * wakes waiters, fetch blocks until a record exists and removes the oldest, and clear drops every
 * record.
 */
#include "common/results_queue.hpp"

#include <algorithm>
#include <utility>

namespace tazmer::engine {

void ResultsQueue::push(CompletedJob&& job) {
    {
        std::lock_guard lock(results_mutex);
        // A new entry is made whenever merging would fold in a marker or cross searches; otherwise
        // counts add up, capacity and launch time take the newest batch's values, and nonces
        // append in arrival order.
        if (job.finished || completed_jobs.empty() || completed_jobs.back().finished ||
            completed_jobs.back().search != job.search) {
            completed_jobs.push_back(std::move(job));
        } else {
            CompletedJob& newest = completed_jobs.back();
            newest.hash_count += job.hash_count;
            newest.lost_hits += job.lost_hits;
            newest.launches += job.launches;
            newest.store_capacity = job.store_capacity;
            newest.launch_time_us = job.launch_time_us;
            if (newest.nonces.empty()) {
                newest.nonces = std::move(job.nonces);
            } else {
                newest.nonces.insert(newest.nonces.end(), job.nonces.begin(), job.nonces.end());
            }
        }
    }
    results_cv.notify_all();
}

CompletedJob ResultsQueue::fetch() {
    std::unique_lock lock(results_mutex);
    results_cv.wait(lock, [this] { return !completed_jobs.empty(); });
    CompletedJob oldest = std::move(completed_jobs.front());
    completed_jobs.pop_front();
    return oldest;
}

void ResultsQueue::clear() {
    std::lock_guard lock(results_mutex);
    completed_jobs.clear();
}

}  // namespace tazmer::engine
