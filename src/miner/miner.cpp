#include "miner/miner.hpp"

#include <fmt/ranges.h>

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <random>

#include "gpumining/gpu_miner.hpp"
#include "logging/logging.hpp"
#include "main/signals.hpp"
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
constexpr auto kIdleSleep = 50ms;
constexpr auto kStopGrace = 2s;
constexpr std::uint32_t kHashRateReportPasses = 10'000;

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

// Ends the queue for every sender, including one already waiting for space: the
// channel's close alone would leave such a sender waiting for good.
void close_request_queue(Miner::RequestChannel& requests) {
    while (requests.try_receive([](asio::error_code, MinerRequest) {})) {
    }
    requests.close();
}

// One pass of the mining loop: a request, or a tick of the timer.
struct MiningEvent {
    std::optional<MinerRequest> request;
    bool tick = false;
};

// Waits for a request or a tick. Only the timer is ever waited on: a queued request
// cuts the wait short through the Miner's doorbell, which runs on the task's strand, so a
// request queued between the poll and the wait still wakes it. Waiting on the queue as
// well would cancel and restart a receive on every tick, which costs more than the tick.
class EventSource {
  public:
    EventSource(Miner::RequestChannel& requests, meter::PeriodicTimer& timer)
        : requests_(requests), timer_(timer), random_(std::random_device{}()) {}

    asio::awaitable<MiningEvent> next() {
        for (;;) {
            MiningEvent event;
            // Whatever is ready already, polled in a random order so neither starves.
            const bool queue_first = (random_() & 1) != 0;
            if (queue_first && poll_queue(event)) co_return event;
            if (timer_.try_tick()) {
                event.tick = true;
                co_return event;
            }
            if (!queue_first && poll_queue(event)) co_return event;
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
    bool poll_queue(MiningEvent& event) {
        return requests_.try_receive([&](asio::error_code error, MinerRequest request) {
            if (!error) event.request = std::move(request);
        }) && event.request.has_value();
    }

    Miner::RequestChannel& requests_;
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
    stratum::StratumClientConfig config{cli.pool, cli.address, cli.worker_name, cli.tls};
    gpumining::set_exit_on_gpu_down(cli.exit_on_gpu_down);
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
    auto requests = std::make_shared<RequestChannel>(executor_, kRequestQueueCapacity);
    {
        std::lock_guard lock(request_sender_mutex_);
        request_sender_ = requests;
    }
    co_await mine(std::move(requests));
}

asio::awaitable<void> Miner::mine(std::shared_ptr<RequestChannel> requests) {
    auto task = [self = shared_from_this(), requests = std::move(requests)](Started started) {
        return self->mining_task(std::move(started), requests);
    };
    co_await spawn_with_started(mining_strand_, std::move(task), "mining");
}

asio::awaitable<void> Miner::stop() {
    co_await pool_->stop();
    meter_->stop();
    MinerRequest request = request::Stop{};
    co_await send_request(std::move(request));
}

asio::awaitable<void> Miner::set_graffiti(std::vector<std::uint8_t> graffiti) {
    if (graffiti.size() > kGraffitiLength) {
        log().warn("rejected graffiti of {} bytes: at most {} fit", graffiti.size(),
                   kGraffitiLength);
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
    // Coroutine arguments are always named objects here: g++ 12 mishandles a class
    // temporary handed to a coroutine inside a co_await expression.
    MinerRequest request = request::NewWork{target(), mining_request_id, std::move(*bytes)};
    co_await send_request(std::move(request));
}

asio::awaitable<void> Miner::wait_for_work() {
    MinerRequest request = request::WaitForWork{};
    co_await send_request(std::move(request));
}

asio::awaitable<void> Miner::send_request(MinerRequest request) {
    std::shared_ptr<RequestChannel> requests;
    {
        std::lock_guard lock(request_sender_mutex_);
        requests = request_sender_;
    }
    if (!requests) co_return;
    // A failed send means the mining task has ended: the request is dropped.
    auto [error] = co_await requests->async_send(asio::error_code{}, std::move(request),
                                                 asio::experimental::as_tuple(asio::use_awaitable));
    if (!error) ring_doorbell();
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

asio::awaitable<void> Miner::mining_task(Started started,
                                         std::shared_ptr<RequestChannel> requests) {
    started.notify();
    Result<gpumining::GpuMiner> created = gpumining::GpuMiner::create();
    if (!created) {
        log().error("mining cannot start: {}", created.error());
        close_request_queue(*requests);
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
    EventSource events(*requests, *timer);
    std::uint32_t report_counter = 0;

    for (;;) {
        MiningEvent event = co_await events.next();
        if (event.request) {
            if (auto* work = std::get_if<request::NewWork>(&*event.request)) {
                gpu.new_work(work->header, work->target, work->mining_request_id);
            } else if (std::holds_alternative<request::WaitForWork>(*event.request)) {
                gpu.pause();
            } else {
                log().debug("miner stop.");
                gpu.stop();
                co_await sleep_for(kStopGrace);
                close_request_queue(*requests);
                co_return;
            }
        }
        if (!event.tick) continue;

        // A rig whose GPUs are down is better restarted by its service manager.
        if (const auto health_exit = gpu.health_exit_reason()) {
            log().error("{}", health_exit->line);
            exit_process(health_exit->status);
        }

        if (!pool_->connected() || !graffiti()) {
            // Found shares wait in the GPU channel until the pool can take them.
            co_await sleep_for(kIdleSleep);
            continue;
        }
        std::vector<gpumining::FoundBlock> found = gpu.get_found_block();
        for (const auto& [nonces, mining_request_id] : found) {
            if (log().should_log(spdlog::level::info)) {
                log().info(
                    "Found shares: randomness([{}]) mining_request_id({}) [5s] {} - [1m] {}.",
                    fmt::join(nonces, ", "), mining_request_id,
                    meter::Meter::format(meter_->get_rate_5s()),
                    meter::Meter::format(meter_->get_rate_1m()));
            }
            for (std::uint64_t nonce : nonces) {
                std::string randomness = randomness_text(nonce);
                co_await pool_->submit(mining_request_id, std::move(randomness));
            }
        }
        if (!found.empty()) report_counter = 0;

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

}  // namespace tazmer::miner
