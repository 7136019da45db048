/*
 * Runs a loopback Stratum pool for tests. TestPool accepts TCP or TLS sockets and wraps each one
 * in a Connection, which stays in live_ until close() calls forget. Each connection reads lines,
 * logs them and decodes subscribe and submit messages. A separate writer coroutine drains a
 * channel of Outgoing items, so writes never overlap. Subscribe replies are shaped by PoolOptions,
 * and each notified header is stored in that connection's jobs_ map. Submits are judged against
 * those jobs and a pool-wide set of past submissions, and the verdicts are counted in stats_.
 */
#include "test_pool.hpp"

#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/read_until.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <iostream>
#include <stdexcept>

#include "runtime/spawn_logged.hpp"
#include "self_signed_certificate.hpp"
#include "stratum/message/codec.hpp"
#include "stratum/message/input_buffer.hpp"

namespace tazmer::testpool {

using stratum::MiningNotifyMessage;
using stratum::MiningSetTargetMessage;
using stratum::MiningSubmitMessage;
using stratum::MiningSubscribedMessage;
using stratum::MiningSubscribeMessage;
using stratum::StratumMessage;

namespace {

// With as_tuple the error comes back as the first tuple element instead of being thrown, so every
// loop below checks ec and ends quietly.
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
// The read buffer is capped at the codec's limit, so a line longer than this without a newline
// makes async_read_until fail, which ends the read loop.
constexpr std::size_t kMaxLineLength = stratum::StratumMessageCodec::kMaxLineLength;

std::string encode_line(const StratumMessage& message) {
    std::string line;
    stratum::StratumMessageCodec().encode(message, line);
    return line;
}

void report_failure(const std::string& text) {
    std::cerr << "tazmer_testpool: " << text << std::endl;
}

// Bytes to write; `close_after` drops the connection once they are out.
struct Outgoing {
    std::string bytes;
    bool close_after = false;
};

}  // namespace

// Type-erased base, so TestPool can hold plain and TLS connections in one set and close them
// without knowing the stream type.
class PoolConnection {
  public:
    virtual ~PoolConnection() = default;
    virtual void close() = 0;
};

template <class Stream>
class Connection final : public PoolConnection,
                         public std::enable_shared_from_this<Connection<Stream>> {
  public:
    // The outgoing channel buffers up to 4096 pending items.
    template <class... StreamArgs>
    Connection(TestPool& pool, StreamArgs&&... stream_args)
        : pool_(pool),
          stream_(std::forward<StreamArgs>(stream_args)...),
          outgoing_(pool.io_, 4096),
          work_timer_(pool.io_),
          stall_timer_(pool.io_) {}

    asio::awaitable<void> run() {
        // The local shared_ptr keeps the object alive across suspensions, even after close() has
        // dropped the pool's copy from live_.
        auto self = this->shared_from_this();
        if constexpr (!std::is_same_v<Stream, asio::ip::tcp::socket>) {
            auto [ec] = co_await stream_.async_handshake(asio::ssl::stream_base::server, kNoThrow);
            if (ec) {
                close();
                co_return;
            }
        }
        // The writer is spawned only after a successful handshake, so nothing is written before
        // TLS is up.
        spawn_logged(pool_.io_, write_loop(self), "connection writer", report_failure);
        co_await read_loop();
        close();
    }

    // Idempotent through closed_. Closing the channel fails the writer's pending async_receive,
    // and cancelling the timers wakes the stall and work loops. forget then drops the pool's
    // reference, and the object lives on only while a coroutine still holds self.
    void close() override {
        if (closed_) return;
        closed_ = true;
        asio::error_code ignored;
        stream_.lowest_layer().close(ignored);
        outgoing_.close();
        work_timer_.cancel();
        stall_timer_.cancel();
        pool_.forget(this);
    }

  private:
    void queue(std::string bytes, bool close_after = false) {
        if (closed_) return;
        Outgoing item{std::move(bytes), close_after};
        // try_send never waits: if 4096 items are already pending, the item is not queued.
        outgoing_.try_send(asio::error_code{}, std::move(item));
    }

    // Each queued item counts as one line, whatever it holds. With close_after_lines = 3, the
    // connection closes right after the third item is written. A whole burst string counts as a
    // single line.
    asio::awaitable<void> write_loop(std::shared_ptr<Connection> self) {
        const unsigned limit = pool_.options_.close_after_lines;
        unsigned lines_sent = 0;
        for (;;) {
            auto [ec, item] = co_await outgoing_.async_receive(kNoThrow);
            if (ec) co_return;
            auto [write_error, written] =
                co_await asio::async_write(stream_, asio::buffer(item.bytes), kNoThrow);
            if (write_error) break;
            ++lines_sent;
            if (item.close_after || (limit != 0 && lines_sent >= limit)) break;
        }
        self->close();
    }

    asio::awaitable<void> read_loop() {
        std::string buffer;
        stratum::StratumMessageCodec codec;
        stratum::InputBuffer input;
        unsigned lines_read = 0;
        for (;;) {
            const unsigned stop_after = pool_.options_.stop_reading_after;
            // With stop_reading_after = 2, after two lines this waits on a timer that never
            // expires until close() cancels it, while writes keep flowing.
            if (stop_after != 0 && lines_read >= stop_after) {
                // A pool that no longer reads but keeps the connection (and its writes) up.
                stall_timer_.expires_at(asio::steady_timer::time_point::max());
                co_await stall_timer_.async_wait(kNoThrow);
                co_return;
            }
            auto [ec, length] = co_await asio::async_read_until(
                stream_, asio::dynamic_buffer(buffer, kMaxLineLength), '\n', kNoThrow);
            if (ec) co_return;
            // length includes the newline; bytes read past it stay in buffer for the next
            // iteration.
            const std::string_view line(buffer.data(), length);
            ++lines_read;
            pool_.record_line(line);
            input.append(line);
            buffer.erase(0, length);  // after the last use of `line`, which views it
            auto decoded = codec.decode(input);
            auto* message = std::get_if<StratumMessage>(&decoded);
            if (message == nullptr) continue;  // the client's own bug; nothing to answer
            if (auto* subscribe = std::get_if<MiningSubscribeMessage>(message)) {
                on_subscribe(*subscribe);
            } else if (auto* submit = std::get_if<MiningSubmitMessage>(message)) {
                // Uses this connection's own jobs and graffiti; graffiti_ stays empty unless the
                // kSubscribed path ran.
                pool_.judge_share(jobs_, graffiti_, submit->body.miningRequestId,
                                  submit->body.randomness);
            }
        }
    }

    // Every subscribe is counted and printed, even when silent. The reply's message id and client
    // id are taken before any option can drop the reply, so both counters advance either way. With
    // drop_mid_line, an 80-byte encoded reply is cut to 40 bytes and the connection closes after
    // writing them.
    void on_subscribe(const MiningSubscribeMessage& subscribe) {
        ++pool_.stats_.subscribes;
        std::cout << "subscribe name(" << subscribe.body.name << ") address("
                  << subscribe.body.publicAddress << ")" << std::endl;
        const PoolOptions& options = pool_.options_;
        if (options.silent) return;

        MiningSubscribedMessage reply{
            next_message_id_++, "mining.subscribed", {pool_.next_client_id_++, options.graffiti}};
        if (options.drop_mid_line) {
            const std::string line = encode_line(reply);
            queue(line.substr(0, line.size() / 2), true);
            return;
        }
        switch (options.first_reply) {
            // kNotify and kTarget send just that one message in place of the subscribed reply,
            // leaving graffiti_ empty.
            case FirstReply::kNotify:
                send_notify();
                return;
            case FirstReply::kTarget:
                send_target();
                return;
            case FirstReply::kSubscribed:
                break;
        }
        // Queue order is: subscribed, optional blank line, optional garbage, target, notify, then
        // the burst. Each queue call is a separate write.
        graffiti_ = options.graffiti;
        queue(encode_line(reply));
        if (options.blank_line_after_subscribe) queue("\n");
        if (options.send_garbage) queue("this is not json\n");
        send_target();
        send_notify();
        if (options.burst != 0) {
            std::string burst;
            for (unsigned i = 0; i < options.burst; ++i) burst += notify_line();
            queue(std::move(burst));
        }
        // The flag starts the work loop at most once per connection, however many subscribes
        // arrive.
        if (options.work_interval_ms != 0 && !work_loop_started_) {
            work_loop_started_ = true;
            spawn_logged(pool_.io_, work_loop(this->shared_from_this()), "work loop",
                         report_failure);
        }
    }

    void send_target() {
        MiningSetTargetMessage target{
            next_message_id_++, "mining.set_target", {pool_.options_.target}};
        queue(encode_line(target));
    }

    void send_notify() { queue(notify_line()); }

    std::string notify_line() {
        auto work = pool_.new_work();
        // The job is recorded before the notify is queued, so a later submit for this id finds its
        // header. decode_hex reads back what encode_hex just produced.
        jobs_[work.mining_request_id] = *decode_hex(work.header_hex);
        MiningNotifyMessage notify{next_message_id_++,
                                   "mining.notify",
                                   {work.mining_request_id, std::move(work.header_hex)}};
        return encode_line(notify);
    }

    // Sends a fresh notify every work_interval_ms. close() cancels the timer, the wait returns,
    // and the closed_ check ends the loop; self only keeps the object alive meanwhile.
    asio::awaitable<void> work_loop(std::shared_ptr<Connection> self) {
        while (!closed_) {
            work_timer_.expires_after(std::chrono::milliseconds(pool_.options_.work_interval_ms));
            co_await work_timer_.async_wait(kNoThrow);
            if (closed_) break;
            send_notify();
        }
        (void)self;
    }

    TestPool& pool_;
    Stream stream_;
    asio::experimental::channel<void(asio::error_code, Outgoing)> outgoing_;
    asio::steady_timer work_timer_;
    asio::steady_timer stall_timer_;
    // One counter feeds the ids of every message this connection sends.
    std::int64_t next_message_id_ = 1;
    std::string graffiti_;
    // Maps each mining request id notified on this connection to its header bytes. Entries are
    // never removed.
    std::map<std::uint32_t, std::vector<std::uint8_t>> jobs_;
    bool closed_ = false;
    bool work_loop_started_ = false;
};

// Generates a new self-signed certificate per pool when TLS is on and truncates the line log.
// Because port_ is read back from the bound socket, a requested port of 0 yields the OS-chosen
// port.
TestPool::TestPool(asio::io_context& io, PoolOptions options)
    : io_(io), options_(std::move(options)), acceptor_(io) {
    const auto target = parse_target(options_.target);
    if (!target) throw std::invalid_argument("--target needs exactly 64 hexadecimal digits");
    target_ = *target;

    if (options_.tls) {
        const PemCredentials credentials = make_self_signed_certificate();
        tls_context_.emplace(asio::ssl::context::tls_server);
        tls_context_->use_certificate_chain(asio::buffer(credentials.certificate));
        tls_context_->use_private_key(asio::buffer(credentials.private_key),
                                      asio::ssl::context::pem);
    }
    if (!options_.log_lines_path.empty()) {
        line_log_.open(options_.log_lines_path, std::ios::binary | std::ios::trunc);
        if (!line_log_) throw std::runtime_error("cannot open " + options_.log_lines_path);
    }

    const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), options_.port);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(asio::ip::tcp::acceptor::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
}

TestPool::~TestPool() = default;

void TestPool::start() {
    accept_next();
}

// Re-arms after every accept; an error or stopped_ ends the chain. Stalled sockets stay open in
// stalled_ until stop() clears them.
void TestPool::accept_next() {
    acceptor_.async_accept([this](asio::error_code ec, asio::ip::tcp::socket socket) {
        if (ec || stopped_) return;
        ++stats_.connections;
        std::cout << "connection " << stats_.connections << std::endl;
        if (options_.stall_tls_handshake) {
            // Held open and never read: the client's hello goes unanswered.
            stalled_.push_back(std::move(socket));
            accept_next();
            return;
        }
        std::shared_ptr<PoolConnection> connection;
        const std::string connection_name = "connection " + std::to_string(stats_.connections);
        if (tls_context_) {
            auto tls = std::make_shared<Connection<asio::ssl::stream<asio::ip::tcp::socket>>>(
                *this, std::move(socket), *tls_context_);
            spawn_logged(io_, tls->run(), connection_name, report_failure);
            connection = tls;
        } else {
            auto tcp =
                std::make_shared<Connection<asio::ip::tcp::socket>>(*this, std::move(socket));
            spawn_logged(io_, tcp->run(), connection_name, report_failure);
            connection = tcp;
        }
        live_.insert(std::move(connection));
        accept_next();
    });
}

void TestPool::stop() {
    stopped_ = true;
    asio::error_code ignored;
    // Closing the acceptor completes the pending accept with an error, which stops re-arming.
    acceptor_.close(ignored);
    // close() removes each connection from live_, so walk a copy.
    const auto connections = live_;
    for (const auto& connection : connections) connection->close();
    stalled_.clear();
}

// A linear search by raw pointer, since the set holds shared_ptrs. Nothing happens if the
// connection is already gone.
void TestPool::forget(PoolConnection* connection) {
    for (auto it = live_.begin(); it != live_.end(); ++it) {
        if (it->get() == connection) {
            live_.erase(it);
            return;
        }
    }
}

// Each header byte is the low 8 bits of one 64-bit draw. Request ids come from one pool-wide
// counter, so they are unique across connections.
TestPool::Work TestPool::new_work() {
    std::vector<std::uint8_t> header(options_.header_length);
    for (auto& byte : header) byte = static_cast<std::uint8_t>(random_());
    return Work{next_request_id_++, encode_hex(header)};
}

// Writes the raw line including its newline and flushes, so the file is current while the pool
// runs.
void TestPool::record_line(std::string_view line) {
    if (!line_log_.is_open()) return;
    line_log_.write(line.data(), static_cast<std::streamsize>(line.size()));
    line_log_.flush();
}

// The checks run in order: unknown job, unparsable randomness, duplicate, then digest against
// target. The (request id, nonce) pair is stored before the digest is checked. So sending the same
// failing nonce twice yields "invalid" and then "duplicate".
void TestPool::judge_share(const std::map<std::uint32_t, std::vector<std::uint8_t>>& jobs,
                           const std::string& graffiti, std::uint32_t mining_request_id,
                           const std::string& randomness) {
    const char* verdict = "invalid";
    const auto job = jobs.find(mining_request_id);
    const auto nonce = parse_randomness(randomness);
    if (job == jobs.end()) {
        verdict = "unknown_work";
        ++stats_.unknown_work;
    } else if (!nonce) {
        ++stats_.invalid;
    } else if (!submitted_.emplace(mining_request_id, *nonce).second) {
        verdict = "duplicate";
        ++stats_.duplicate;
    } else if (const auto digest = share_digest(job->second, graffiti, *nonce);
               digest && meets_target(*digest, target_)) {
        verdict = "valid";
        ++stats_.valid;
        stats_.valid_request_ids.push_back(mining_request_id);
    } else {
        ++stats_.invalid;
    }
    std::cout << "share " << mining_request_id << " " << randomness << " " << verdict << std::endl;
}

}  // namespace tazmer::testpool
