#pragma once
// A blocking TCP client on 127.0.0.1 for tests against a real server: sends raw bytes, reads
// replies whole (by their Content-Length) or until the server closes. A receive limit of 60 s
// only keeps a broken test from hanging; no test waits for it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tw_test {

class RawClient {
 public:
  // `receive_buffer` (bytes, 0: the system's default) is set before connecting, so that the
  // window a client offers stays that small.
  explicit RawClient(std::uint16_t port, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{60, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  void shutdown_write() { ::shutdown(fd_, SHUT_WR); }

  // Everything until the server closes (or resets).
  std::string read_until_close() {
    std::string all = std::move(buffer_);
    buffer_.clear();
    while (fill(all)) {
    }
    return all;
  }

  // The head of the next reply, its body left unread; nothing when the stream ends first.
  std::optional<std::string> read_head() {
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
      if (!fill(buffer_)) return std::nullopt;
    std::string head = buffer_.substr(0, end + 4);
    buffer_.erase(0, end + 4);
    return head;
  }

  // One reply: the head and a body of its Content-Length; nothing when the stream ends first.
  std::optional<std::string> read_response() {
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
      if (!fill(buffer_)) return std::nullopt;
    std::size_t length = 0;
    const std::string head = buffer_.substr(0, end + 4);
    std::string lower = head;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (auto p = lower.find("\r\ncontent-length: "); p != std::string::npos)
      length = std::stoull(lower.substr(p + 18));
    while (buffer_.size() < end + 4 + length)
      if (!fill(buffer_)) return std::nullopt;
    std::string reply = buffer_.substr(0, end + 4 + length);
    buffer_.erase(0, end + 4 + length);
    return reply;
  }

  // Whether a byte (or the end of the stream) is there now, without waiting.
  bool readable_now() {
    char c;
    return !buffer_.empty() || ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) >= 0;
  }
  void close() {
    ::close(fd_);
    fd_ = -1;
  }

  // True when the server has closed and nothing more came.
  bool closed_by_server() { return read_until_close().empty(); }

 private:
  bool fill(std::string& into) {
    char piece[65536];
    const auto n = ::recv(fd_, piece, sizeof piece, 0);
    if (n <= 0) return false;
    into.append(piece, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buffer_;
};

}  // namespace tw_test
