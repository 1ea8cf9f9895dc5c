#pragma once
// An in-memory connection for the connection loop: the test's end sends pieces (each arrives as
// one read, so tests choose the packet boundaries) and reads what the server wrote until the
// server ends its sending direction. Runs on the test clock: nothing here waits on the kernel.

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>

#include "filemanager/stream.hpp"
#include "rt/channel.hpp"

namespace tw_test {

class MemStream final : public filemanager::Stream {
 public:
  MemStream(rt::UnboundedReceiver<std::string> in, rt::UnboundedSender<std::string> out)
      : in_(std::move(in)), out_(std::move(out)) {}

  asio::awaitable<filemanager::IoResult<std::size_t>> peek() override {
    if (auto r = co_await fill(); !r) co_return std::unexpected(r.error());
    co_return pending_.size() == at_ ? 0 : 1;
  }

  asio::awaitable<filemanager::IoResult<std::size_t>> read_some(std::span<std::uint8_t> out) override {
    if (auto r = co_await fill(); !r) co_return std::unexpected(r.error());
    const std::size_t n = std::min(out.size(), pending_.size() - at_);
    std::memcpy(out.data(), pending_.data() + at_, n);
    at_ += n;
    co_return n;
  }

  asio::awaitable<filemanager::IoResult<std::size_t>> write_some(std::span<const std::uint8_t> data) override {
    if (!out_) co_return std::unexpected(filemanager::IoError{filemanager::IoKind::Other, "broken pipe"});
    out_->send(std::string(reinterpret_cast<const char*>(data.data()), data.size()));
    co_return data.size();
  }

  void shutdown_send() override { out_.reset(); }

 private:
  // Waits for the next piece when none is pending; nothing is pending at the end of the stream.
  asio::awaitable<filemanager::IoResult<void>> fill() {
    if (pending_.size() > at_ || eof_) co_return filemanager::IoResult<void>{};
    auto v = co_await in_.recv();
    at_ = 0;
    pending_.clear();
    if (v) pending_ = std::move(*v);
    else if (v.error() == rt::Error::Closed) eof_ = true;
    else co_return std::unexpected(filemanager::IoError{filemanager::IoKind::Other, "cancelled"});
    co_return filemanager::IoResult<void>{};
  }

  rt::UnboundedReceiver<std::string> in_;
  std::optional<rt::UnboundedSender<std::string>> out_;
  std::string pending_;  // the piece being read, from at_
  std::size_t at_ = 0;
  bool eof_ = false;
};

// The test's end of a MemStream.
struct MemPeer {
  std::optional<rt::UnboundedSender<std::string>> to_server;
  rt::UnboundedReceiver<std::string> from_server;

  void send(std::string piece) { to_server->send(std::move(piece)); }
  // The server's reads see the end of the stream.
  void close() { to_server.reset(); }
  // Everything the server writes until it ends its sending direction.
  asio::awaitable<std::string> read_all() {
    std::string all;
    while (auto piece = co_await from_server.recv()) all += *piece;
    co_return all;
  }
  // Everything up to and including the first `end` (all there is when the server ends first).
  asio::awaitable<std::string> read_until(std::string_view end) {
    std::string all;
    while (all.find(end) == std::string::npos) {
      auto piece = co_await from_server.recv();
      if (!piece) break;
      all += *piece;
    }
    co_return all;
  }
  // At least `n` bytes (fewer when the server ends first).
  asio::awaitable<std::string> read_at_least(std::size_t n) {
    std::string all;
    while (all.size() < n) {
      auto piece = co_await from_server.recv();
      if (!piece) break;
      all += *piece;
    }
    co_return all;
  }
};

inline std::pair<filemanager::StreamPtr, MemPeer> mem_pair() {
  auto [to_server, server_in] = rt::unbounded_channel<std::string>();
  auto [server_out, from_server] = rt::unbounded_channel<std::string>();
  auto stream = std::make_unique<MemStream>(std::move(server_in), std::move(server_out));
  return {std::move(stream), MemPeer{std::move(to_server), std::move(from_server)}};
}

}  // namespace tw_test
