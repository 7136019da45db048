#include "miner/miner.hpp"

#include <fmt/ranges.h>

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <charconv>
#include <cstdlib>
#include <random>
#include <string_view>

#include "gpumining/gpu_miner.hpp"
#include "logging/logging.hpp"
#include "main/started.hpp"
#include "meter/periodic_timer.hpp"
#include "miner/hex.hpp"
#include "miner/stratum_pool_link.hpp"
#include "stratum/stratum_client/stratum_client.hpp"

namespace tazmer::miner {
namespace {

spdlog::logger& log() {
    static spdlog::logger& logger = logging::get(logging::kMinerTarget);
    return logger;
}

using namespace std::chrono_literals;
constexpr auto kTickPeriod = 10ms;
constexpr auto kStopGrace = 2s;
constexpr std::uint32_t kHashRateReportPasses = 10'000;

// Tests shorten the client's long waits through the environment; users never set these.
std::optional<std::chrono::milliseconds> duration_from_test_env(const char* name) {
    const char* text = std::getenv(name);
    if (text == nullptr) return std::nullopt;
    std::uint64_t ms = 0;
    const std::string_view view(text);
    const auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), ms);
    if (ec != std::errc{} || end != view.data() + view.size() || ms == 0) return std::nullopt;
    return std::chrono::milliseconds(ms);
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

// One pass of the mining loop: a request, or a tick of the timer.
struct MiningEvent {
    std::optional<MinerRequest> request;
    bool tick = false;
};

// Waits for a request or a tick. Only the timer is ever waited on: a request put in the
// slot cuts the wait short through the Miner's doorbell, which runs on the task's strand,
// so a request put between the poll and the wait still wakes it.
class EventSource {
  public:
    EventSource(RequestSlot& requests, meter::PeriodicTimer& timer)
        : requests_(requests), timer_(timer), random_(std::random_device{}()) {}

    asio::awaitable<MiningEvent> next() {
        for (;;) {
            MiningEvent event;
            // Whatever is ready already, polled in a random order so neither starves.
            const bool requests_first = (random_() & 1) != 0;
            if (requests_first && poll_requests(event)) co_return event;
            if (timer_.try_tick()) {
                event.tick = true;
                co_return event;
            }
            if (!requests_first && poll_requests(event)) co_return event;
            auto [error] =
                co_await timer_.async_tick(asio::experimental::as_tuple(asio::use_awaitable));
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

Miner::Miner(asio::any_io_executor executor, std::shared_ptr<meter::Meter> meter,
             std::shared_ptr<PoolLink> pool)
    : executor_(std::move(executor)),
      mining_strand_(asio::make_strand(executor_)),
      meter_(std::move(meter)),
      pool_(std::move(pool)),
      mining_failed_(std::make_shared<FailureChannel>(executor_, 1)) {}

std::shared_ptr<Miner> Miner::create(asio::any_io_executor executor,
                                     std::shared_ptr<meter::Meter> meter,
                                     std::shared_ptr<PoolLink> pool) {
    return std::shared_ptr<Miner>(
        new Miner(std::move(executor), std::move(meter), std::move(pool)));
}

asio::awaitable<std::shared_ptr<Miner>> Miner::initialize(const Cli& cli) {
    auto executor = co_await asio::this_coro::executor;
    stratum::StratumClientConfig config = make_client_config(cli);
    if (auto stall = duration_from_test_env("TAZMER_TEST_WRITE_STALL_MS")) {
        config.write_stall_timeout = *stall;
    }
    auto meter = meter::Meter::create();
    auto client = stratum::StratumClient::create(executor, std::move(config));
    auto miner = create(executor, std::move(meter), std::make_shared<StratumPoolLink>(client));
    std::weak_ptr<stratum::MinerHandle> handle = miner;
    co_await client->set_miner(std::move(handle));
    co_return miner;
}

asio::awaitable<void> Miner::start() {
    co_await launch();
    co_await mining_failed_->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> Miner::launch() {
    co_await pool_->start();
    co_await meter_->start();
    co_await mine();
}

asio::awaitable<void> Miner::mine() {
    auto task = [self = shared_from_this()](Started started) {
        return self->mining_task(std::move(started));
    };
    co_await spawn_with_started(mining_strand_, std::move(task), "mining");
}

asio::awaitable<void> Miner::stop() {
    co_await pool_->stop();
    meter_->stop();
    send_request(request::Stop{});
}

asio::awaitable<void> Miner::set_graffiti(std::vector<std::uint8_t> graffiti) {
    if (graffiti.size() > kGraffitiLength) {
        log().warn("rejected graffiti of {} bytes: at most {} fit", graffiti.size(),
                   kGraffitiLength);
        // Mining on with the previous graffiti would make every share invalid.
        std::unique_lock lock(graffiti_mutex_);
        graffiti_.reset();
        co_return;
    }
    std::array<std::uint8_t, kGraffitiLength> padded{};
    std::copy(graffiti.begin(), graffiti.end(), padded.begin());
    std::unique_lock lock(graffiti_mutex_);
    graffiti_ = padded;
}

asio::awaitable<void> Miner::set_target(std::string target) {
    std::optional<std::vector<std::uint8_t>> bytes = decode_hex(target);
    if (!bytes || bytes->size() != 32) {
        log().warn("rejected target ({} characters): not 64 hexadecimal digits", target.size());
        co_return;
    }
    std::unique_lock lock(target_mutex_);
    std::copy(bytes->begin(), bytes->end(), target_.begin());
}

asio::awaitable<void> Miner::new_work(std::string header, std::uint32_t mining_request_id) {
    if (log().should_log(spdlog::level::debug)) {
        log().debug("new work: target({}) mining request id({})", encode_hex(target()),
                    mining_request_id);
    }
    std::optional<std::vector<std::uint8_t>> bytes = decode_hex(header);
    if (!bytes) {
        log().warn("rejected work {}: the header is not hexadecimal", mining_request_id);
        co_return;
    }
    if (bytes->size() < kMinHeaderLength || bytes->size() > kMaxHeaderLength) {
        log().warn("rejected work {}: a header of {} bytes, {} to {} expected", mining_request_id,
                   bytes->size(), kMinHeaderLength, kMaxHeaderLength);
        co_return;
    }
    const auto graffiti = this->graffiti();
    if (!graffiti) {
        log().warn("rejected work {}: no graffiti from the pool yet", mining_request_id);
        co_return;
    }
    std::copy(graffiti->begin(), graffiti->end(), bytes->begin() + kGraffitiOffset);
    send_request(
        request::NewWork{target(), mining_request_id, std::move(*bytes), pool_->session()});
    co_return;
}

asio::awaitable<void> Miner::wait_for_work() {
    send_request(request::WaitForWork{});
    co_return;
}

asio::awaitable<void> Miner::connection_ended() {
    {
        // The next connection brings its own; until then no work can be mined validly.
        std::unique_lock lock(graffiti_mutex_);
        graffiti_.reset();
    }
    send_request(request::WaitForWork{});
    log().info("Pool connection ended: GPUs paused");
    co_return;
}

void Miner::send_request(MinerRequest request) {
    if (requests_.put(std::move(request))) ring_doorbell();
}

void Miner::ring_doorbell() {
    std::weak_ptr<meter::PeriodicTimer> waiting;
    {
        std::lock_guard lock(doorbell_mutex_);
        waiting = mining_timer_;
    }
    asio::post(mining_strand_, [waiting = std::move(waiting)] {
        if (auto timer = waiting.lock()) timer->cancel();
    });
}

std::optional<std::array<std::uint8_t, kGraffitiLength>> Miner::graffiti() const {
    std::shared_lock lock(graffiti_mutex_);
    return graffiti_;
}

std::array<std::uint8_t, 32> Miner::target() const {
    std::shared_lock lock(target_mutex_);
    return target_;
}

asio::awaitable<void> Miner::mining_task(Started started) {
    started.notify();
    Result<gpumining::GpuMiner> created = gpumining::GpuMiner::create();
    if (!created) {
        log().error("mining cannot start: {}", created.error());
        requests_.close();
        mining_failed_->try_send(asio::error_code{}, created.error());
        co_return;
    }
    gpumining::GpuMiner& gpu = created.value();
    auto timer =
        std::make_shared<meter::PeriodicTimer>(co_await asio::this_coro::executor, kTickPeriod);
    {
        std::lock_guard lock(doorbell_mutex_);
        mining_timer_ = timer;
    }
    EventSource events(requests_, *timer);
    // The GPUs see a job number of ours, not the pool's request id: pools reuse ids
    // across connections, job numbers are never reused within kJobHistory jobs.
    std::vector<Job> jobs(kJobHistory);
    std::uint32_t next_job = 1;
    DropCounts drops;
    std::uint32_t report_counter = 0;

    for (;;) {
        MiningEvent event = co_await events.next();
        if (event.request) {
            if (auto* work = std::get_if<request::NewWork>(&*event.request)) {
                const std::uint32_t number = next_job++;
                jobs[number % kJobHistory] = Job{number, work->session, work->mining_request_id};
                gpu.new_work(work->header, work->target, number);
            } else if (std::holds_alternative<request::WaitForWork>(*event.request)) {
                gpu.pause();
            } else {
                log().debug("miner stop.");
                gpu.stop();
                requests_.close();
                co_await sleep_for(kStopGrace);
                co_return;
            }
        }
        if (!event.tick) continue;

        // Drained on every tick, connected or not, so nothing piles up while the pool is
        // away and the meter only ever sees hashes in the second they were reported.
        std::vector<gpumining::FoundBlock> found = gpu.get_found_block();
        if (!found.empty()) report_counter = 0;
        handle_found(std::move(found), jobs, drops);
        log_drops(drops, gpu.take_dropped_nonces());

        std::uint64_t hashes = 0;
        while (std::optional<std::uint64_t> count = gpu.hash_count_receiver().try_receive()) {
            hashes += *count;
        }
        meter_->add(hashes);

        report_counter = (report_counter + 1) % kHashRateReportPasses;
        if (report_counter == 0 && log().should_log(spdlog::level::info)) {
            log().info("Hash Rate: [5s] {} - [1m] {} ", meter::Meter::format(meter_->get_rate_5s()),
                       meter::Meter::format(meter_->get_rate_1m()));
        }
    }
}

void Miner::handle_found(std::vector<gpumining::FoundBlock> found, const std::vector<Job>& jobs,
                         DropCounts& drops) {
    const std::uint64_t live_session = pool_->session();
    for (auto& [nonces, job_number] : found) {
        const Job& job = jobs[job_number % kJobHistory];
        if (job.number != job_number) {
            drops.unknown_job += nonces.size();
            continue;
        }
        // A later connection's pool may have reused the request id: never submit there.
        if (job.session == 0 || job.session != live_session) {
            drops.earlier_connection += nonces.size();
            continue;
        }
        if (log().should_log(spdlog::level::info)) {
            log().info("Found shares: randomness([{}]) mining_request_id({}) [5s] {} - [1m] {}.",
                       fmt::join(nonces, ", "), job.mining_request_id,
                       meter::Meter::format(meter_->get_rate_5s()),
                       meter::Meter::format(meter_->get_rate_1m()));
        }
        for (std::uint64_t nonce : nonces) {
            switch (pool_->try_submit(job.session, job.mining_request_id, randomness_text(nonce))) {
                case SubmitOutcome::kQueued:
                    break;
                case SubmitOutcome::kQueueFull:
                    ++drops.queue_full;
                    break;
                case SubmitOutcome::kEarlierConnection:
                    ++drops.earlier_connection;
                    break;
            }
        }
    }
}

void Miner::log_drops(DropCounts& drops, std::uint64_t full_channel) {
    if (full_channel != 0) {
        log().warn("Dropped {} found nonces: queue full (limit {})", full_channel,
                   gpumining::kFoundNonceCapacity);
    }
    if (drops.queue_full != 0) {
        log().warn("Dropped {} found nonces: queue full (limit {})", drops.queue_full,
                   pool_->queue_limit());
    }
    if (drops.unknown_job != 0) {
        log().warn("Dropped {} found nonces: job no longer known (limit {} jobs)",
                   drops.unknown_job, kJobHistory);
    }
    if (drops.earlier_connection != 0) {
        log().info("Dropped {} shares found for an earlier connection", drops.earlier_connection);
    }
    drops = DropCounts{};
}

}  // namespace tazmer::miner
