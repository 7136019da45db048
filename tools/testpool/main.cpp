// tazmer_testpool: a local pool for trying and testing the miner. Prints
// "listening on 127.0.0.1:PORT" first, one line per connection, subscribe and share, and
// a summary when it ends (SIGINT, SIGTERM or --duration-s).

#include <CLI/CLI.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <csignal>
#include <exception>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>

#include "pool_options.hpp"
#include "test_pool.hpp"

namespace {

using tazmer::testpool::FirstReply;
using tazmer::testpool::PoolOptions;

// Truncates the file, writes the text plus a line feed, and reports whether the stream is still
// good after writing.
bool write_file(const std::string& path, const std::string& text) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text << '\n';
    return static_cast<bool>(file);
}

}  // namespace

int main(int argc, char** argv) {
    PoolOptions options;
    double duration_s = 0;
    std::string json_summary_path;

    CLI::App app{"Local pool for testing tazmer_gpu_oremill"};
    app.add_option("--port", options.port, "TCP port on 127.0.0.1 (0: pick a free one)")
        ->capture_default_str();
    app.add_flag("--tls", options.tls, "TLS with a self-signed certificate made at start");
    app.add_option("--graffiti", options.graffiti, "graffiti given to every subscriber")
        ->capture_default_str();
    app.add_option("--target", options.target, "share target, 64 hexadecimal digits")
        ->capture_default_str();
    app.add_option("--header-len", options.header_length, "header length in bytes")
        ->capture_default_str()
        ->check(CLI::Range(1, 65536 / 4));
    app.add_option("--work-interval-ms", options.work_interval_ms,
                   "new work every so many ms (0: one job per connection)")
        ->capture_default_str();
    app.add_option("--duration-s", duration_s, "end after so many seconds (0: at a signal)")
        ->capture_default_str()
        ->check(CLI::NonNegativeNumber);
    app.add_option("--json-summary", json_summary_path, "write the final counts to FILE as JSON");
    app.add_option("--log-lines", options.log_lines_path, "write every received line to FILE");
    const std::map<std::string, FirstReply> replies = {{"subscribed", FirstReply::kSubscribed},
                                                       {"notify", FirstReply::kNotify},
                                                       {"target", FirstReply::kTarget}};
    app.add_option("--first-reply", options.first_reply, "answer a subscribe with this")
        ->transform(CLI::CheckedTransformer(replies, CLI::ignore_case));
    app.add_option("--close-after-lines", options.close_after_lines,
                   "hang up after sending N lines (0: never)");
    app.add_flag("--send-blank-line-after-subscribe", options.blank_line_after_subscribe);
    app.add_flag("--send-garbage", options.send_garbage, "send a non-JSON line after subscribing");
    app.add_flag("--silent", options.silent, "never answer");
    app.add_flag("--drop-mid-line", options.drop_mid_line,
                 "answer a subscribe with half a line, then hang up");
    app.add_option("--burst", options.burst,
                   "after the first job, send N more at once in one write (0: none)");
    app.add_flag("--stall-tls-handshake", options.stall_tls_handshake,
                 "accept connections and never answer, so a TLS handshake never completes");
    app.add_option("--stop-reading-after", options.stop_reading_after,
                   "stop reading a connection after N lines, keeping it open (0: never)");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // app.exit prints the help or the error and returns 0 for --help, so only real parse
        // errors become status 2.
        const int status = app.exit(e);
        return status == 0 ? 0 : 2;
    }

    try {
        // One thread runs everything: the pool, the signal watch and the deadline.
        asio::io_context io(1);
        tazmer::testpool::TestPool pool(io, options);
        pool.start();
        // endl flushes, so a parent reading the pipe sees the port at once; the tests wait on
        // exactly this line.
        std::cout << "listening on 127.0.0.1:" << pool.port() << std::endl;

        asio::signal_set signals(io, SIGINT, SIGTERM);
        asio::steady_timer deadline(io);
        // Stops the pool and cancels both waits, so main's own handlers no longer keep io.run from
        // returning.
        const auto finish = [&] {
            pool.stop();
            signals.cancel();
            deadline.cancel();
        };
        signals.async_wait([&](asio::error_code ec, int) {
            // A cancelled wait returns with an error code and does nothing, so whichever of signal
            // or deadline fires first cancels the other.
            if (!ec) finish();
        });
        if (duration_s > 0) {
            // Fractional seconds are allowed: 0.5 becomes 500 ms on the steady clock.
            deadline.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(duration_s)));
            deadline.async_wait([&](asio::error_code ec) {
                if (!ec) finish();
            });
        }
        io.run();

        // Printed only after io.run has returned, that is, after the pool has stopped.
        std::cout << pool.stats().summary_line() << std::endl;
        // A failed JSON write sets the exit status to 1 even though the summary line was already
        // printed.
        if (!json_summary_path.empty() && !write_file(json_summary_path, pool.stats().to_json())) {
            std::cerr << "cannot write " << json_summary_path << std::endl;
            return 1;
        }
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "tazmer_testpool: " << e.what() << std::endl;
        return 1;
    }
}
