/*
 * Turns nonce counts into hash rates. While running_ is set, add() accumulates into an atomic. The
 * task spawned by start() wakes every second through a PeriodicTimer and calls sample(), which
 * swaps the count out, converts it with rate_per_second and pushes it into the 8- and 64-sample
 * windows. Each window sits behind its own shared_mutex, so readers of one window never wait on
 * the other. stop() clears running_ and the count, and the task leaves at its next tick.
 */
#include "meter/meter.hpp"

#include <fmt/format.h>

#include <array>
#include <asio/this_coro.hpp>
#include <limits>
#include <mutex>

#include "logging/logging.hpp"
#include "meter/periodic_timer.hpp"
#include "runtime/started.hpp"

namespace tazmer::meter {
namespace {

// Looked up once and kept in a function-local static, whose initialisation the language makes
// thread-safe.
spdlog::logger& log() {
    static spdlog::logger& logger = logging::get(logging::kMeterTarget);
    return logger;
}

constexpr auto kSamplePeriod = std::chrono::seconds(1);

}  // namespace

// Divides before multiplying: 2500 hashes over 1999 ms give 1 per ms, hence 1000 per second.
std::optional<std::uint64_t> rate_per_second(std::uint64_t hashes, Clock::time_point last,
                                             Clock::time_point now) {
    // Readings in the wrong order give no rate instead of a wrapped span.
    if (now < last) return std::nullopt;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count();
    if (ms == 0) return std::nullopt;
    const std::uint64_t per_ms = hashes / static_cast<std::uint64_t>(ms);
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // per_ms * 1000 passes the uint64 maximum exactly when per_ms exceeds max/1000, so that case
    // returns the maximum.
    return per_ms > kMax / 1000 ? kMax : per_ms * 1000;
}

std::shared_ptr<Meter> Meter::create() {
    // Uses new because the constructor is private; a Meter must be owned by a shared_ptr for
    // shared_from_this in start().
    return std::shared_ptr<Meter>(new Meter());
}

asio::awaitable<void> Meter::start() {
    // exchange sets running_ and returns its old value, so only the first of several start calls
    // spawns the task.
    if (running_.exchange(true)) co_return;
    auto executor = co_await asio::this_coro::executor;
    // g++ 12 workaround: see README, Development.
    auto task = [self = shared_from_this()](Started started) -> asio::awaitable<void> {
        started.notify();
        co_await self->run();
    };
    co_await spawn_with_started(executor, std::move(task), "meter");
}

asio::awaitable<void> Meter::run() {
    PeriodicTimer timer(co_await asio::this_coro::executor, kSamplePeriod);
    // The immediate first tick only sets the baseline: a span of microseconds says nothing
    // about the rate, and counts added until then belong to the first real sample.
    std::optional<Clock::time_point> last;
    for (;;) {
        co_await timer.tick();
        // Checked after every wait, so no sample is taken once stop() has run.
        if (!running_.load()) {
            log().debug("Meter stop.");
            co_return;
        }
        const Clock::time_point now = Clock::now();
        // The first tick only records the baseline; every later tick samples against it.
        if (last) {
            sample(*last, now);
        } else {
            last = now;
        }
    }
}

void Meter::stop() {
    // Only the call that actually clears running_ resets the count; add() ignores counts that
    // arrive afterwards.
    if (running_.exchange(false)) accumulated_.store(0);
}

void Meter::add(std::uint64_t count) {
    if (running_.load(std::memory_order_relaxed)) accumulated_.fetch_add(count);
}

double Meter::get_rate_5s() const {
    // Shared lock: several readers may average a window at once, while sample() takes the unique
    // lock to push.
    std::shared_lock lock(rate_5s_mutex_);
    return rate_5s_.average();
}

double Meter::get_rate_1m() const {
    std::shared_lock lock(rate_1m_mutex_);
    return rate_1m_.average();
}

std::string Meter::format(double rate) {
    struct Unit {
        double limit;
        double scale;
        const char* suffix;
    };
    // The first unit whose limit exceeds the rate is used: 2.5e6 is not below 1e6 but is below
    // 1e9, so it prints "2.50 MH/s".
    static constexpr std::array<Unit, 5> kUnits{{{1e3, 1.0, " H/s"},
                                                 {1e6, 1e3, " KH/s"},
                                                 {1e9, 1e6, " MH/s"},
                                                 {1e12, 1e9, " GH/s"},
                                                 {1e15, 1e12, " TH/s"}}};
    for (const Unit& unit : kUnits) {
        if (rate < unit.limit) return fmt::format("{:.2f}{}", rate / unit.scale, unit.suffix);
    }
    // Rates of 1e15 and above all print in PH/s.
    return fmt::format("{:.2f} PH/s", rate / 1e15);
}

bool Meter::sample(Clock::time_point& last, Clock::time_point now) {
    // exchange(0) reads the count and starts the next one in one atomic step, so a racing add()
    // lands in this sample or the next.
    const std::uint64_t hashes = accumulated_.exchange(0);
    const std::optional<std::uint64_t> rate = rate_per_second(hashes, last, now);
    if (!rate) return false;
    const auto value = static_cast<double>(*rate);
    {
        // Each window is locked separately and briefly, so a reader may see the new value in one
        // window before the other.
        std::unique_lock lock(rate_5s_mutex_);
        rate_5s_.push(value);
    }
    {
        std::unique_lock lock(rate_1m_mutex_);
        rate_1m_.push(value);
    }
    last = now;
    return true;
}

}  // namespace tazmer::meter
