/*
 * Runs the mining side of the program. Pool callbacks check their input, keep graffiti and target
 * under their own locks, and become requests placed in a RequestSlot. Each request rings a
 * doorbell that cancels the mining task's timer on its strand. The mining task, started after the
 * pool link and the meter, owns the GpuMiner and loops on requests and 10 ms ticks. On each tick
 * it feeds found nonces to a ShareChecker thread, whose verdicts submit shares to the pool, and
 * passes hash counts to the meters. view() and the log lines read figures published for other
 * threads.
 */
#include "miner/miner.hpp"

#include <fmt/ranges.h>

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdlib>
#include <random>
#include <string_view>
#include <system_error>

#include "gpumining/gpu_miner.hpp"
#include "hex/hex.hpp"
#include "logging/logging.hpp"
#include "meter/periodic_timer.hpp"
#include "miner/share_routing.hpp"
#include "runtime/exit_process.hpp"
#include "runtime/started.hpp"
#include "telemetry/format.hpp"
#include "test_env/duration_override.hpp"

namespace tazmer::miner {
namespace {

using hex::decode_hex;
using hex::encode_hex;

spdlog::logger& log() {
    static spdlog::logger& logger = logging::get(logging::kMinerTarget);
    return logger;
}

using namespace std::chrono_literals;
// Each tick checks temperature, stalls and health and drains found nonces and hash counts, so
// results wait roughly this long at most.
constexpr auto kTickPeriod = 10ms;
// How long the mining task waits after stopping the GPUs before it returns.
constexpr auto kStopGrace = 2s;
// Counted in ticks: 10000 ticks of 10 ms is about 100 s between hash-rate lines when no nonce is
// found.
constexpr std::uint32_t kHashRateReportPasses = 10'000;
// The per-GPU lines also appear once this long has passed since the last ones, whatever the
// counter says.
constexpr std::chrono::milliseconds kGpuLinesPeriod = 60s;
// Used in handle_verdict to allow at most one hardware-error line per GPU per period.
constexpr auto kErrorLinePeriod = 60s;
// Nonces waiting for the CPU check: far more than a pool connection's queue takes.
constexpr std::uint64_t kCheckCapacity = 65536;

// Outside the coroutine: g++ 12 workaround (see README, Development).
std::unique_ptr<ShareChecker> start_checker(ShareChecker::Verdict verdict, std::string& error) {
    // A ShareChecker construction failure thrown as std::system_error becomes a null result plus
    // its text in `error`; other exceptions propagate.
    try {
        return std::make_unique<ShareChecker>(kCheckCapacity, std::move(verdict));
    } catch (const std::system_error& e) {
        error = e.what();
        return nullptr;
    }
}

// Calls `report` for each nonce of `checked` in order: whether it passed. `failed` lists
// the nonces that failed, in the same order, so a GPU's failures can be told in a row.
template <class Report>
void report_in_order(const std::vector<std::uint64_t>& checked,
                     const std::vector<std::uint64_t>& failed, Report report) {
    // Expects `failed` to follow `checked`'s order: with checked 7, 9, 12 and failed 9, the
    // reports are true, false, true.
    std::size_t next_failed = 0;
    for (const std::uint64_t nonce : checked) {
        const bool bad = next_failed < failed.size() && failed[next_failed] == nonce;
        if (bad) ++next_failed;
        report(!bad);
    }
}

// A one-shot wait on the current executor, used to hold the mining task for kStopGrace.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

// One pass of the mining loop: a request, or a tick of the timer.
struct MiningEvent {
    // next() returns as soon as it has either field, so at most one is set per event.
    std::optional<MinerRequest> request;
    bool tick = false;
};

// Waits for a request or a tick. Only the timer is ever waited on: a request put in the
// slot cuts the wait short through the Miner's doorbell, which runs on the task's strand,
// so a request put between the poll and the wait still wakes it.
class EventSource {
  public:
    // Seeded once from random_device; the generator's low bit picks the poll order on each pass.
    EventSource(RequestSlot& requests, meter::PeriodicTimer& timer)
        : requests_(requests), timer_(timer), random_(std::random_device{}()) {}

    asio::awaitable<MiningEvent> next() {
        for (;;) {
            MiningEvent event;
            // Whatever is ready already, polled in a random order so neither starves.
            const bool requests_first = (random_() & 1) != 0;
            if (requests_first && poll_requests(event)) co_return event;
            // A tick that fell due while requests were handled is taken without waiting, because
            // PeriodicTimer keeps fixed deadlines.
            if (timer_.try_tick()) {
                event.tick = true;
                co_return event;
            }
            if (!requests_first && poll_requests(event)) co_return event;
            // Only the timer is waited on; the doorbell's cancel ends this wait with
            // operation_aborted and leaves the deadline in place.
            auto [error] =
                co_await timer_.async_tick(asio::experimental::as_tuple(asio::use_awaitable));
            // Advances only on a real expiry; advancing after a doorbell would skip a tick.
            if (!error) {
                timer_.advance();
                event.tick = true;
                co_return event;
            }
            // Rung by the doorbell: poll again.
        }
    }

  private:
    bool poll_requests(MiningEvent& event) {
        event.request = requests_.take();
        return event.request.has_value();
    }

    RequestSlot& requests_;
    meter::PeriodicTimer& timer_;
    std::minstd_rand random_;
};

}  // namespace

// On the mining task: after each new sample, pauses the GPUs that reached the limit and
// gives work back to those that cooled.
class Miner::TemperatureKeeper {
  public:
    // With the limit disabled no guards are made and update() does nothing. There is one guard per
    // worker, in worker order, so guards_[k] matches worker k and reading k. Without a sampler,
    // each guarded GPU is warned about here, since no reading will ever come.
    TemperatureKeeper(telemetry::TemperatureLimit limit, const gpumining::GpuMiner& gpu,
                      const telemetry::TelemetrySampler* sampler)
        : limit_(limit), sampler_(sampler) {
        if (!limit_.enabled()) return;
        for (std::size_t k = 0; k < gpu.worker_count(); ++k) {
            guards_.emplace_back(limit_, static_cast<unsigned>(gpu.gpu_index(k)), gpu.gpu_name(k));
            if (sampler_ == nullptr) warn_no_temperature(gpu, k);
        }
    }

    void update(gpumining::GpuMiner& gpu) {
        if (guards_.empty() || sampler_ == nullptr) return;
        const telemetry::TelemetrySampler::Snapshot snapshot = sampler_->snapshot();
        // The sample counter identifies a new snapshot; an unchanged count means this snapshot was
        // already applied, so each reading reaches the guards once.
        if (snapshot.samples == seen_samples_) return;
        // seen_samples_ starts at 0, so only the first new snapshot warns about GPUs that report
        // no temperature.
        const bool first = seen_samples_ == 0;
        seen_samples_ = snapshot.samples;
        // Bounded by both sizes, so a snapshot with fewer readings than workers leaves the
        // remaining GPUs untouched.
        for (std::size_t k = 0; k < guards_.size() && k < snapshot.readings.size(); ++k) {
            const auto temperature = snapshot.readings[k].temperature_celsius;
            if (first && !temperature) warn_no_temperature(gpu, k);
            // An empty result means no change for this GPU, so nothing is logged or set.
            const auto change = guards_[k].update(temperature);
            if (!change) continue;
            if (change->too_hot) {
                log().warn("{}", change->message);
            } else {
                log().info("{}", change->message);
            }
            // The same flag picks the log level above and sets the worker's paused state here.
            gpu.set_too_hot(k, change->too_hot);
        }
    }

  private:
    void warn_no_temperature(const gpumining::GpuMiner& gpu, std::size_t k) const {
        log().warn("{}", telemetry::no_temperature_warning(static_cast<unsigned>(gpu.gpu_index(k)),
                                                           gpu.gpu_name(k), limit_.limit_celsius));
    }

    const telemetry::TemperatureLimit limit_;
    const telemetry::TelemetrySampler* const sampler_;
    std::vector<telemetry::TemperatureGuard> guards_;
    std::uint64_t seen_samples_ = 0;
};

// mining_strand_ runs the mining task and the doorbell's timer cancel one at a time;
// mining_failed_ carries a start failure from the mining task to start().
Miner::Miner(asio::any_io_executor executor, std::shared_ptr<meter::Meter> meter,
             std::shared_ptr<PoolLink> pool, MinerSettings settings)
    : executor_(std::move(executor)),
      mining_strand_(asio::make_strand(executor_)),
      meter_(std::move(meter)),
      pool_(std::move(pool)),
      devices_(std::move(settings.devices)),
      exit_on_gpu_down_(settings.exit_on_gpu_down),
      telemetry_vendor_(settings.telemetry_vendor),
      temp_limit_(settings.temp_limit),
      mining_failed_(std::make_shared<FailureChannel>(executor_, 1)) {}

std::shared_ptr<Miner> Miner::create(asio::any_io_executor executor,
                                     std::shared_ptr<meter::Meter> meter,
                                     std::shared_ptr<PoolLink> pool, MinerSettings settings) {
    // Uses new because the constructor is private; shared ownership is required because mine()
    // calls shared_from_this.
    return std::shared_ptr<Miner>(
        new Miner(std::move(executor), std::move(meter), std::move(pool), std::move(settings)));
}

// After launch, waits on the failure channel. Only a failed start of the mining task sends on it,
// so after a normal stop this keeps waiting and the process ends by another path.
asio::awaitable<void> Miner::start() {
    co_await launch();
    co_await mining_failed_->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
}

// The pool link, the total meter and the mining task start in this order, each awaited before the
// next.
asio::awaitable<void> Miner::launch() {
    co_await pool_->start();
    co_await meter_->start();
    co_await mine();
}

asio::awaitable<void> Miner::mine() {
    auto task = [self = shared_from_this()](Started started) {
        return self->mining_task(std::move(started));
    };
    // On the mining strand, so the task's code and the doorbell's cancel never run at the same
    // time.
    co_await spawn_with_started(mining_strand_, std::move(task), "mining");
}

// Waits for the pool link to stop, then stops the total meter, then queues the Stop request for
// the mining task.
asio::awaitable<void> Miner::stop() {
    co_await pool_->stop();
    meter_->stop();
    send_request(request::Stop{});
}

asio::awaitable<void> Miner::set_graffiti(std::vector<std::uint8_t> graffiti) {
    // A graffiti longer than kGraffitiLength is refused and the stored one cleared, so new_work
    // refuses work until a graffiti that fits arrives.
    if (graffiti.size() > kGraffitiLength) {
        log().warn("rejected graffiti of {} bytes: at most {} fit", graffiti.size(),
                   kGraffitiLength);
        // Mining on with the previous graffiti would make every share invalid.
        std::unique_lock lock(graffiti_mutex_);
        graffiti_.reset();
        co_return;
    }
    // A shorter graffiti is padded with zero bytes up to kGraffitiLength.
    std::array<std::uint8_t, kGraffitiLength> padded{};
    std::copy(graffiti.begin(), graffiti.end(), padded.begin());
    std::unique_lock lock(graffiti_mutex_);
    graffiti_ = padded;
}

asio::awaitable<void> Miner::set_target(std::string target) {
    std::optional<std::vector<std::uint8_t>> bytes = decode_hex(target);
    // Exactly 32 bytes (64 hex digits) are accepted; anything else leaves the stored target
    // unchanged.
    if (!bytes || bytes->size() != 32) {
        log().warn("rejected target ({} characters): not 64 hexadecimal digits", target.size());
        co_return;
    }
    std::array<std::uint8_t, 32> value{};
    std::copy(bytes->begin(), bytes->end(), value.begin());
    std::unique_lock lock(target_mutex_);
    target_ = value;
}

asio::awaitable<void> Miner::new_work(std::string header, std::uint32_t mining_request_id) {
    // Read once under its lock, so the debug line and the request use the same target.
    const auto target = this->target();
    // Skips hex-encoding the target when debug lines are off.
    if (log().should_log(spdlog::level::debug)) {
        log().debug("new work: target({}) mining request id({})",
                    target ? encode_hex(*target) : std::string("none"), mining_request_id);
    }
    std::optional<std::vector<std::uint8_t>> bytes = decode_hex(header);
    if (!bytes) {
        log().warn("rejected work {}: the header is not hexadecimal", mining_request_id);
        co_return;
    }
    // Headers outside kMinHeaderLength to kMaxHeaderLength bytes are dropped with a warning and
    // never reach the GPUs.
    if (bytes->size() < kMinHeaderLength || bytes->size() > kMaxHeaderLength) {
        log().warn("rejected work {}: a header of {} bytes, {} to {} expected", mining_request_id,
                   bytes->size(), kMinHeaderLength, kMaxHeaderLength);
        co_return;
    }
    // Work that arrives before the pool has sent graffiti and target is dropped, not held back.
    const auto graffiti = this->graffiti();
    if (!graffiti) {
        log().warn("rejected work {}: no graffiti from the pool yet", mining_request_id);
        co_return;
    }
    if (!target) {
        // Another pool's target would make shares this pool refuses, or hide its own.
        log().warn("rejected work {}: no target from the pool yet", mining_request_id);
        co_return;
    }
    // The program's graffiti bytes are written over the pool's header starting at kGraffitiOffset.
    std::copy(graffiti->begin(), graffiti->end(), bytes->begin() + kGraffitiOffset);
    // The pool session travels with the work, so nonces found for it can be recognised once the
    // connection has changed.
    send_request(request::NewWork{*target, mining_request_id, std::move(*bytes), pool_->session()});
    co_return;
}

asio::awaitable<void> Miner::wait_for_work() {
    // Pauses the GPUs through the mining task; graffiti and target are kept.
    send_request(request::WaitForWork{});
    co_return;
}

asio::awaitable<void> Miner::connection_ended() {
    {
        // The next connection brings its own graffiti and target; until then no work can
        // be mined validly.
        std::unique_lock lock(graffiti_mutex_);
        graffiti_.reset();
    }
    {
        std::unique_lock lock(target_mutex_);
        target_.reset();
    }
    // Both values are cleared before the pause request, so work arriving in between is already
    // refused.
    send_request(request::WaitForWork{});
    log().info("Pool connection ended: GPUs paused");
    co_return;
}

void Miner::send_request(MinerRequest request) {
    if (requests_.put(std::move(request))) ring_doorbell();
}

void Miner::ring_doorbell() {
    // Copied under doorbell_mutex_ because the mining task stores the timer there. Until the task
    // has stored it, the pointer is empty and the posted handler does nothing; the task still sees
    // the request at its first poll.
    std::weak_ptr<meter::PeriodicTimer> waiting;
    {
        std::lock_guard lock(doorbell_mutex_);
        waiting = mining_timer_;
    }
    // Held weakly, so a doorbell rung after the mining task ended finds no timer and does nothing.
    asio::post(mining_strand_, [waiting = std::move(waiting)] {
        if (auto timer = waiting.lock()) timer->cancel();
    });
}

// Returns a copy, so callers never hold graffiti_mutex_ after returning.
std::optional<std::array<std::uint8_t, kGraffitiLength>> Miner::graffiti() const {
    std::shared_lock lock(graffiti_mutex_);
    return graffiti_;
}

std::optional<std::array<std::uint8_t, 32>> Miner::target() const {
    std::shared_lock lock(target_mutex_);
    return target_;
}

// g++ 12 pairs the coroutine frame's class-specific operator new and delete wrongly once
// the frame is large enough to change its inlining: a false -Wmismatched-new-delete.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
// Owns the GpuMiner for its whole life. It returns after one of the two start failures, which
// close the request slot and send the error to start(), or after a Stop request; a health exit
// ends the whole process.
asio::awaitable<void> Miner::mining_task(Started started) {
    // Notifies before creating the GPUs, so mine() returns without waiting for device setup.
    started.notify();
    Result<gpumining::GpuMiner> created = gpumining::GpuMiner::create(devices_, exit_on_gpu_down_);
    if (!created) {
        log().error("mining cannot start: {}", created.error());
        requests_.close();
        // The error text goes to start(), which waits on this channel.
        mining_failed_->try_send(asio::error_code{}, created.error());
        co_return;
    }
    gpumining::GpuMiner& gpu = created.value();
    // Held in a shared_ptr so view() on other threads can keep the figures after publish(); the
    // task itself uses the plain reference.
    auto shared_figures = std::make_shared<Figures>();
    Figures& figures = *shared_figures;
    for (std::size_t k = 0; k < gpu.worker_count(); ++k) {
        figures.push_back(
            std::make_unique<GpuFigures>(gpu.gpu_index(k), gpu.gpu_name(k), gpu.pci_address(k)));
        // Each GPU's meter runs its own sampling task, as the total meter does.
        co_await figures.back()->meter->start();
    }
    // From here view() adds per-GPU entries; before this it fills only pool and total figures.
    publish(shared_figures, gpu.health());
    // Its own thread reads the sensors; the task only looks at the latest sample.
    const std::shared_ptr<telemetry::TelemetrySampler> sampler = start_telemetry(gpu);
    TemperatureKeeper keeper(temp_limit_, gpu, sampler.get());
    // Declared after the figures, so it ends (and stops calling back) before they go.
    std::string checker_error;
    // The verdict callback runs on the checker's own thread, not the strand, so handle_verdict
    // touches only atomics and the GpuFigures fields kept for the checker thread.
    std::unique_ptr<ShareChecker> checker = start_checker(
        [this, &figures, health = gpu.health()](const CheckBatch& batch,
                                                std::vector<std::uint64_t> passed,
                                                std::vector<std::uint64_t> failed) {
            handle_verdict(batch, std::move(passed), std::move(failed), figures, *health);
        },
        checker_error);
    if (!checker) {
        log().error("mining cannot start: cannot start the share check: {}", checker_error);
        // The GPUs were already created, so they are stopped before the task gives up.
        gpu.stop();
        requests_.close();
        mining_failed_->try_send(asio::error_code{}, checker_error);
        co_return;
    }
    // Shared so the doorbell can hold it weakly; it is stored under doorbell_mutex_ before the
    // first wait.
    auto timer =
        std::make_shared<meter::PeriodicTimer>(co_await asio::this_coro::executor, kTickPeriod);
    {
        std::lock_guard lock(doorbell_mutex_);
        mining_timer_ = timer;
    }
    EventSource events(requests_, *timer);
    // Used only inside this task, so adds and finds need no lock.
    JobTable jobs;
    std::uint32_t report_counter = 0;
    auto last_gpu_lines = std::chrono::steady_clock::now();
    // Tests can shorten the per-GPU line period through this variable; otherwise it is 60 s.
    const auto gpu_lines_period =
        test_duration_override("TAZMER_TEST_GPU_LINES_MS").value_or(kGpuLinesPeriod);

    for (;;) {
        MiningEvent event = co_await events.next();
        if (event.request) {
            if (auto* work = std::get_if<request::NewWork>(&*event.request)) {
                // The GPUs receive the Miner's own job number; job_request_id_ keeps the pool's id
                // for the API.
                const auto job = jobs.add(work->session, work->mining_request_id,
                                          std::move(work->header), work->target);
                gpu.new_work(job->header, job->target, job->number);
                job_request_id_.store(job->mining_request_id);
            } else if (std::holds_alternative<request::WaitForWork>(*event.request)) {
                // WaitForWork pauses the GPUs but keeps the job table, so nonces from earlier jobs
                // can still be found.
                gpu.pause();
            } else {
                // On Stop the GPUs and per-GPU meters stop and the slot closes; returning later
                // destroys the checker before the figures, following their declaration order.
                log().debug("miner stop.");
                gpu.stop();
                for (auto& f : figures) f->meter->stop();
                requests_.close();
                co_await sleep_for(kStopGrace);
                co_return;
            }
        }
        // Requests are handled as they come; everything below runs only on ticks.
        if (!event.tick) continue;

        keeper.update(gpu);
        // A hung launch holds its worker for good: the watchdog runs here instead.
        gpu.check_stalls();
        // A rig whose GPUs are down is better restarted by its service manager.
        if (const auto health_exit = gpu.health_exit_reason()) {
            // Logs the reason and ends the process with the status supplied by the GpuMiner.
            log().error("{}", health_exit->line);
            exit_process(health_exit->status);
        }

        // Drained on every tick, connected or not, so nothing piles up while the pool is
        // away and the meter only ever sees hashes in the second they were reported.
        std::vector<gpumining::GpuMiner::WorkerFound> found = gpu.take_found();
        // Any find restarts the hash-rate line count, so that line only appears after 10000 ticks
        // in a row without a find.
        if (!found.empty()) report_counter = 0;
        handle_found(std::move(found), jobs, *checker);
        // The GPUs' found-nonce queue and the checker's queue are reported the same way, each with
        // its own limit in the line.
        for (const auto& [dropped, limit] :
             {std::pair{gpu.take_dropped_nonces(), gpumining::kFoundNonceCapacity},
              std::pair{checker->take_dropped(), checker->capacity()}}) {
            if (dropped == 0) continue;
            drops_.queue_full += dropped;
            log().warn("Dropped {} found nonces: queue full (limit {})", dropped, limit);
        }

        // Each GPU's per-tick count goes to its total and its own meter; the sum goes to the
        // program's meter.
        std::uint64_t hashes = 0;
        for (std::size_t k = 0; k < figures.size(); ++k) {
            const std::uint64_t count = gpu.take_hash_count(k);
            figures[k]->hashes += count;
            figures[k]->meter->add(count);
            hashes += count;
        }
        meter_->add(hashes);

        // The counter returns to 0 after kHashRateReportPasses ticks; a find sets it to 0 and this
        // line makes it 1, so no report follows right after a find.
        report_counter = (report_counter + 1) % kHashRateReportPasses;
        const auto now = std::chrono::steady_clock::now();
        // The hash-rate line brings the per-GPU lines with it and restarts their period.
        if (report_counter == 0 && log().should_log(spdlog::level::info)) {
            log().info("Hash Rate: [5s] {} - [1m] {} ", meter::Meter::format(meter_->get_rate_5s()),
                       meter::Meter::format(meter_->get_rate_1m()));
            log_gpu_lines(figures);
            last_gpu_lines = now;
        } else if (now - last_gpu_lines >= gpu_lines_period) {
            log_gpu_lines(figures);
            last_gpu_lines = now;
        }
    }
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// Runs on the mining task. route_found groups the found nonces into batches for the CPU check and
// counts those whose job number is gone from the table or whose session is not the current one;
// each count is logged and added to drops_.
void Miner::handle_found(std::vector<gpumining::GpuMiner::WorkerFound> found, const JobTable& jobs,
                         ShareChecker& checker) {
    RoutedFound routed = route_found(std::move(found), jobs, pool_->session());
    for (CheckBatch& batch : routed.to_check) checker.push(std::move(batch));
    if (routed.unknown_job != 0) {
        drops_.unknown_job += routed.unknown_job;
        log().warn("Dropped {} found nonces: job no longer known (limit {} jobs)",
                   routed.unknown_job, jobs.capacity());
    }
    if (routed.earlier_connection != 0) {
        drops_.earlier_connection += routed.earlier_connection;
        log().info("Dropped {} shares found for an earlier connection", routed.earlier_connection);
    }
}

// Runs on the checker thread once per checked batch. Failed nonces count as hardware errors, every
// checked nonce is reported to the health tracker in order, and passed nonces become shares only
// while their job's session is still current.
void Miner::handle_verdict(const CheckBatch& batch, std::vector<std::uint64_t> passed,
                           std::vector<std::uint64_t> failed, Figures& figures,
                           gpumining::GpuHealth& health) {
    GpuFigures& gpu = *figures[batch.worker];
    if (!failed.empty()) {
        gpu.hardware_errors += failed.size();
        gpu.errors_since_line += failed.size();
        const auto now = std::chrono::steady_clock::now();
        // An error 30 s after the last line only adds to errors_since_line; the first error 60 s
        // or more after that line prints the accumulated count.
        if (!gpu.last_error_line || now - *gpu.last_error_line >= kErrorLinePeriod) {
            log().warn(
                "GPU {} [{}]: {} results failed the CPU check and were not submitted "
                "({} in all)",
                gpu.gpu_index, gpu.name, gpu.errors_since_line, gpu.hardware_errors.load());
            gpu.last_error_line = now;
            gpu.errors_since_line = 0;
        }
    }
    report_in_order(batch.nonces, failed,
                    [&](bool good) { health.result_checked(batch.worker, good); });
    if (passed.empty()) return;
    const CheckedJob& job = *batch.job;
    // The connection may have changed while the batch waited in the checker, so the session is
    // checked again here.
    if (job.session != pool_->session()) {
        drops_.earlier_connection += passed.size();
        log().info("Dropped {} shares found for an earlier connection", passed.size());
        return;
    }
    shares_found_ += passed.size();
    if (log().should_log(spdlog::level::info)) {
        log().info("Found shares: randomness([{}]) mining_request_id({}) [5s] {} - [1m] {}.",
                   fmt::join(passed, ", "), job.mining_request_id,
                   meter::Meter::format(meter_->get_rate_5s()),
                   meter::Meter::format(meter_->get_rate_1m()));
    }
    // submit_shares reports how many shares were queued and how many were refused for a full queue
    // or an earlier connection; each group is counted and logged below.
    const SubmitCounts counts = submit_shares(*pool_, job, passed);
    gpu.shares += counts.queued;
    shares_submitted_ += counts.queued;
    if (counts.queue_full != 0) {
        drops_.queue_full += counts.queue_full;
        log().warn("Dropped {} found nonces: queue full (limit {})", counts.queue_full,
                   pool_->queue_limit());
    }
    if (counts.earlier_connection != 0) {
        drops_.earlier_connection += counts.earlier_connection;
        log().info("Dropped {} shares found for an earlier connection", counts.earlier_connection);
    }
}

// Both pointers change together under view_mutex_, so view() always sees figures and health for
// the same set of GPUs.
void Miner::publish(std::shared_ptr<Figures> figures,
                    std::shared_ptr<const gpumining::GpuHealth> health) {
    std::lock_guard lock(view_mutex_);
    published_figures_ = std::move(figures);
    published_health_ = std::move(health);
}

std::shared_ptr<telemetry::TelemetrySampler> Miner::start_telemetry(
    const gpumining::GpuMiner& gpu) {
    // Without a vendor there is no telemetry, and the task runs with no sampler.
    if (!telemetry_vendor_) return nullptr;
    telemetry::SourceChoice choice = telemetry::choose_source(*telemetry_vendor_);
    if (!choice.source) {
        log().info("No GPU temperature, fan or power figures: {}", choice.reason);
        return nullptr;
    }
    std::vector<std::string> addresses;
    // One address per worker, in worker order, the same index k under which the readings are used
    // later.
    for (std::size_t k = 0; k < gpu.worker_count(); ++k) addresses.push_back(gpu.pci_address(k));
    try {
        auto sampler = std::make_shared<telemetry::TelemetrySampler>(
            std::move(choice.source), std::move(addresses), telemetry::telemetry_period());
        sampler->start();
        // Stored only after start() has succeeded, so readings() never sees a sampler that failed
        // to start.
        std::lock_guard lock(view_mutex_);
        sampler_ = sampler;
        return sampler;
    } catch (const std::exception& e) {
        // Mining goes on without the figures.
        log().warn("GPU telemetry cannot start: {}", e.what());
        return nullptr;
    }
}

// resize pads with default readings when there is no sampler or too few readings, and cuts longer
// lists, so callers can index 0 to gpus-1.
std::vector<telemetry::GpuReading> Miner::readings(std::size_t gpus) const {
    std::shared_ptr<telemetry::TelemetrySampler> sampler;
    {
        std::lock_guard lock(view_mutex_);
        sampler = sampler_;
    }
    std::vector<telemetry::GpuReading> out;
    if (sampler) out = sampler->snapshot().readings;
    out.resize(gpus);
    return out;
}

api::MinerSnapshot Miner::view() const {
    api::MinerSnapshot view;
    const PoolStatus pool = pool_->status();
    view.pool.address = pool.address;
    view.pool.connected = pool.connected;
    view.pool.tls = pool.tls;
    // Negative values are left out of the view.
    if (const auto id = job_request_id_.load(); id >= 0) {
        view.pool.job_request_id = static_cast<std::uint32_t>(id);
    }
    // A last_line_unix of 0 leaves both fields unset; otherwise the age is clamped at 0, so a wall
    // clock set back reads 0 s instead of a negative age.
    if (pool.last_line_unix != 0) {
        view.pool.last_line_unix = pool.last_line_unix;
        const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
        view.pool.last_line_age_s = std::max<std::int64_t>(0, now - pool.last_line_unix);
    }
    view.pool_reconnects = pool.reconnects;
    view.pool_switches = pool.switches;
    view.rate_5s = meter_->get_rate_5s();
    view.rate_1m = meter_->get_rate_1m();
    view.shares_found = shares_found_.load();
    view.shares_submitted = shares_submitted_.load();
    // Shares the pool connection dropped unsent count as lost to a full queue as well.
    view.shares_dropped["queue_full"] = drops_.queue_full.load() + pool.submits_dropped;
    view.shares_dropped["earlier_connection"] = drops_.earlier_connection.load();
    view.shares_dropped["unknown_job"] = drops_.unknown_job.load();
    std::shared_ptr<Figures> figures;
    std::shared_ptr<const gpumining::GpuHealth> health;
    {
        std::lock_guard lock(view_mutex_);
        figures = published_figures_;
        health = published_health_;
    }
    // Before the mining task has published its figures, only the pool and total figures are filled
    // in.
    if (!figures) return view;
    const std::vector<telemetry::GpuReading> readings = this->readings(figures->size());
    // Health may be missing; GPUs without a status read "unknown" with 0 hits lost.
    const auto statuses = health ? health->statuses() : std::vector<gpumining::GpuStatus>{};
    for (std::size_t k = 0; k < figures->size(); ++k) {
        const GpuFigures& f = *(*figures)[k];
        api::GpuSnapshot gpu;
        gpu.index = static_cast<std::uint32_t>(f.gpu_index);
        gpu.name = f.name;
        gpu.state = k < statuses.size() ? gpumining::to_string(statuses[k].state) : "unknown";
        gpu.rate_5s = f.meter->get_rate_5s();
        gpu.rate_1m = f.meter->get_rate_1m();
        gpu.hashes = f.hashes.load();
        gpu.shares = f.shares.load();
        gpu.hardware_errors = f.hardware_errors.load();
        gpu.hits_lost = k < statuses.size() ? statuses[k].hits_lost : 0;
        gpu.pci_bus = f.pci_address;
        gpu.temperature_celsius = readings[k].temperature_celsius;
        gpu.fan_percent = readings[k].fan_percent;
        gpu.power_watts = readings[k].power_watts;
        gpu.core_clock_hertz = readings[k].core_clock_hertz;
        view.hardware_errors += gpu.hardware_errors;
        view.gpus.push_back(std::move(gpu));
    }
    // Power and efficiency come from the same readings as the per-GPU entries.
    view.power_watts = telemetry::total_power_watts(readings);
    view.hashes_per_joule = telemetry::hashes_per_joule(view.rate_5s, view.power_watts);
    return view;
}

void Miner::log_gpu_lines(const Figures& figures) const {
    // Skips reading the sensors when info lines would be dropped anyway.
    if (!log().should_log(spdlog::level::info)) return;
    const std::vector<telemetry::GpuReading> readings = this->readings(figures.size());
    double rate_total = 0;
    for (std::size_t k = 0; k < figures.size(); ++k) {
        const GpuFigures& f = *figures[k];
        const double rate = f.meter->get_rate_5s();
        // The GPUs line pairs the summed power with the sum of the per-GPU 5 s rates, not with the
        // total meter's rate.
        rate_total += rate;
        // Only the figures the GPU reports: the line reads as before without telemetry.
        std::string sensors = telemetry::format_reading(readings[k]);
        if (!sensors.empty()) sensors = ", " + sensors;
        if (const auto efficiency = telemetry::hashes_per_joule(rate, readings[k].power_watts)) {
            sensors += ", " + telemetry::format_hashes_per_joule(*efficiency);
        }
        // Last, so the line starts as it always did for those who read it by eye or script.
        if (!f.pci_address.empty()) sensors += ", bus " + f.pci_address;
        log().info("GPU {} [{}]: [5s] {} - [1m] {}, shares {}, hw errors {}{}", f.gpu_index, f.name,
                   meter::Meter::format(rate), meter::Meter::format(f.meter->get_rate_1m()),
                   f.shares.load(), f.hardware_errors.load(), sensors);
    }
    // The totals line appears only when total_power_watts returns a value.
    if (const auto power = telemetry::total_power_watts(readings)) {
        const auto efficiency = telemetry::hashes_per_joule(rate_total, power);
        log().info("GPUs: {:.0f}W{}", *power,
                   efficiency ? ", " + telemetry::format_hashes_per_joule(*efficiency) : "");
    }
}

}  // namespace tazmer::miner
