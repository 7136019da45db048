#pragma once
// A bare TCP client for requests an HTTP library would refuse to send: malformed and
// oversized heads, bodies, idle connections, connections that never send anything.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace tazmer::api::testing {

class RawConnection {
  public:
    // `receive_buffer`: when not 0, the socket's SO_RCVBUF, for a client that reads little.
    explicit RawConnection(std::uint16_t port, const std::string& host = "127.0.0.1",
                           int receive_buffer = 0);
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    // The bytes the kernel took before the peer closed (or 10 s without progress).
    std::size_t send(const std::string& bytes);
    // The status code of the next response, read whole (head and Content-Length body, no
    // body after a HEAD request); empty when the connection closed or `timeout` passed first.
    std::optional<int> read_status(std::chrono::milliseconds timeout, bool to_head = false);
    // The whole last response read by read_status.
    const std::string& last_response() const { return last_; }
    // True when the peer closes the connection within `timeout`.
    bool closed_within(std::chrono::milliseconds timeout);

  private:
    // Reads what arrives within `timeout`; false on close or timeout.
    bool receive(std::chrono::milliseconds timeout);

    int fd_ = -1;
    std::string buffer_;
    std::string last_;
    bool closed_ = false;
};

// One request on a fresh connection: "METHOD /path" with "Host: localhost" plus
// `headers`; returns the status.
std::optional<int> request_status(std::uint16_t port, const std::string& method,
                                  const std::string& path, const std::string& headers = "");

}  // namespace tazmer::api::testing
