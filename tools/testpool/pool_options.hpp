#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tazmer::testpool {

// What the pool sends in answer to a subscribe.
enum class FirstReply { kSubscribed, kNotify, kTarget };

struct PoolOptions {
    std::uint16_t port = 0;  // 0: the system picks one
    bool tls = false;
    std::string graffiti = "tazmer testpool";
    // About one share in 65536 nonces: a few per second at 1 MH/s.
    std::string target = "0000ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff";
    std::size_t header_length = 180;
    unsigned work_interval_ms = 0;  // 0: one job per connection
    std::string log_lines_path;     // every received line, byte for byte

    // Misbehaviour, for client tests.
    FirstReply first_reply = FirstReply::kSubscribed;
    unsigned close_after_lines = 0;  // 0: never
    bool blank_line_after_subscribe = false;
    bool send_garbage = false;
    bool silent = false;
    bool drop_mid_line = false;
    unsigned burst = 0;                // extra jobs sent at once after the first
    unsigned stop_reading_after = 0;   // stop reading after N lines, socket kept open; 0: never
    bool stall_tls_handshake = false;  // accept TCP, then never answer (TLS never starts)
};

}  // namespace tazmer::testpool
