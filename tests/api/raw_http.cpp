/*
 * Implements a blocking TCP test client over POSIX sockets. The constructor connects or throws
 * std::system_error. send pushes bytes until done or the kernel stops taking them. receive is the
 * only reader: it appends to buffer_ and latches closed_ at end of stream. read_status and
 * closed_within both drive receive against a single deadline, and read_status cuts whole responses
 * off the front of buffer_ so pipelined responses can be read one at a time.
 */
#include "api/raw_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace tazmer::api::testing {

RawConnection::RawConnection(std::uint16_t port, const std::string& host, int receive_buffer) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
    // Set before connect, so the small buffer is already in effect when the connection is
    // established.
    if (receive_buffer != 0) {
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        const int error = errno;
        ::close(fd_);
        throw std::system_error(error, std::generic_category(), "connect");
    }
    // A server that stops reading must not hang a test in send().
    const timeval timeout{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
}

RawConnection::~RawConnection() {
    ::close(fd_);
}

std::size_t RawConnection::send(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE
        // that would end the test process.
        const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;  // the server may close before reading everything
        sent += static_cast<std::size_t>(n);
    }
    return sent;
}

bool RawConnection::receive(std::chrono::milliseconds timeout) {
    if (closed_) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char chunk[4096];
    const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
    // Zero means the peer closed and a negative value means an error; either way the connection
    // counts as closed for good.
    if (n <= 0) {
        closed_ = true;
        return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
}

std::optional<int> RawConnection::read_status(std::chrono::milliseconds timeout, bool to_head) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto head_end = buffer_.find("\r\n\r\n");
        if (head_end != std::string::npos) {
            std::size_t length = 0;
            const auto at = buffer_.find("Content-Length: ");
            // Only a header before the blank line counts, and only with this exact spelling and
            // case; after a HEAD request the body length is taken as 0.
            if (at != std::string::npos && at < head_end && !to_head) {
                length = std::strtoul(buffer_.c_str() + at + 16, nullptr, 10);
            }
            // Example: with head_end 100 and Content-Length 5, 109 bytes are needed; those become
            // last_, and any later bytes stay buffered for the next call.
            if (buffer_.size() >= head_end + 4 + length) {
                last_ = buffer_.substr(0, head_end + 4 + length);
                buffer_.erase(0, last_.size());
                return std::atoi(last_.c_str() + 9);  // "HTTP/1.1 200"
            }
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Each wait gets only what is left of the original timeout, so data arriving in pieces
        // cannot stretch the total wait.
        if (left.count() <= 0 || !receive(left)) return std::nullopt;
    }
}

bool RawConnection::closed_within(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!closed_) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        // Bytes that arrive are kept in buffer_; only end of stream or the deadline ends the loop.
        receive(left);
    }
    return true;
}

std::optional<int> request_status(std::uint16_t port, const std::string& method,
                                  const std::string& path, const std::string& headers) {
    RawConnection connection(port);
    // Each line in `headers` must end in CRLF; Connection: close asks the server to close after
    // this one response.
    connection.send(method + " " + path + " HTTP/1.1\r\nHost: localhost\r\n" + headers +
                    "Connection: close\r\n\r\n");
    return connection.read_status(std::chrono::seconds(5));
}

}  // namespace tazmer::api::testing
