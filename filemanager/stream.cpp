/*
 * Gives the connection code a byte stream over a TCP socket, and a wrapper that puts a time limit
 * on writes. Socket results come back as values: the peer's end of data is a count of 0, other
 * failures are an IoError. The wrapper passes calls to the stream it owns until one write times
 * out, and from then on refuses reads, peeks and writes. write_all builds on write_some and works
 * with either stream.
 */
#include "filemanager/stream.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <tuple>

#include <asio/experimental/as_tuple.hpp>
#include <asio/buffer.hpp>
#include <asio/use_awaitable.hpp>

#include "rt/time.hpp"

namespace filemanager {
namespace {

// Makes each socket operation return its error code beside the count instead of throwing it.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

class TcpStream final : public Stream {
 public:
  explicit TcpStream(asio::ip::tcp::socket s) : s_(std::move(s)) {}

  asio::awaitable<IoResult<std::size_t>> peek() override {
    std::uint8_t byte = 0;
    // The peeked byte lands in a scratch variable and stays in the socket's queue, so the next
    // read_some still delivers it.
    auto [ec, n] = co_await s_.async_receive(asio::buffer(&byte, 1), asio::socket_base::message_peek, kTuple);
    if (ec == asio::error::eof) co_return 0;
    if (ec) co_return std::unexpected(IoError::from(ec));
    co_return n;
  }

  asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> out) override {
    auto [ec, n] = co_await s_.async_read_some(asio::buffer(out.data(), out.size()), kTuple);
    if (ec == asio::error::eof) co_return 0;
    if (ec) co_return std::unexpected(IoError::from(ec));
    co_return n;
  }

  asio::awaitable<IoResult<std::size_t>> write_some(std::span<const std::uint8_t> data) override {
    auto [ec, n] = co_await s_.async_write_some(asio::buffer(data.data(), data.size()), kTuple);
    if (ec) co_return std::unexpected(IoError::from(ec));
    co_return n;
  }

  void shutdown_send() override {
    std::error_code ec;
    s_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  }

  void set_no_delay() override {
    std::error_code ec;
    s_.set_option(asio::ip::tcp::no_delay(true), ec);
  }

  void limit_unsent(std::size_t bytes) override {
    // The option takes an int. The result of the call is dropped because the limit is only a
    // refinement: without it writes still work, with more data held in the kernel.
    const int limit = static_cast<int>(bytes);
    (void)::setsockopt(s_.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &limit, sizeof limit);
  }

 private:
  asio::ip::tcp::socket s_;
};

class WriteTimeoutStream final : public Stream {
 public:
  WriteTimeoutStream(StreamPtr inner, rt::Duration limit) : inner_(std::move(inner)), limit_(limit) {}

  asio::awaitable<IoResult<std::size_t>> peek() override {
    if (broken_) co_return std::unexpected(stalled());
    co_return co_await inner_->peek();
  }

  asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> out) override {
    if (broken_) co_return std::unexpected(stalled());
    co_return co_await inner_->read_some(out);
  }

  asio::awaitable<IoResult<std::size_t>> write_some(std::span<const std::uint8_t> data) override {
    if (broken_) co_return std::unexpected(stalled());
    // The limit starts afresh with each call, so a slow client that keeps taking some bytes is not
    // cut off. An error the inner write reports in time is passed on as it is and does not mark
    // the stream broken.
    auto n = co_await rt::timeout(limit_, inner_->write_some(data));
    if (n) co_return std::move(*n);
    broken_ = true;
    co_return std::unexpected(stalled());
  }

  void shutdown_send() override { inner_->shutdown_send(); }
  void set_no_delay() override { inner_->set_no_delay(); }
  void limit_unsent(std::size_t bytes) override { inner_->limit_unsent(bytes); }

 private:
  static IoError stalled() { return {IoKind::TimedOut, "write timed out"}; }

  StreamPtr inner_;
  rt::Duration limit_;
  bool broken_ = false;
};


}  // namespace

StreamPtr tcp_stream(asio::ip::tcp::socket socket) { return std::make_unique<TcpStream>(std::move(socket)); }

StreamPtr with_write_timeout(StreamPtr s, rt::Duration limit) {
  return std::make_unique<WriteTimeoutStream>(std::move(s), limit);
}

asio::awaitable<IoResult<void>> write_all(Stream& s, std::span<const std::uint8_t> data) {
  // write_some may take only a prefix, so the rest is offered again; empty data succeeds without a
  // write.
  while (!data.empty()) {
    auto n = co_await s.write_some(data);
    if (!n) co_return std::unexpected(std::move(n.error()));
    // Without this check a stream that keeps taking nothing would make the loop spin for ever.
    if (*n == 0) co_return std::unexpected(IoError{IoKind::WriteZero, "write zero"});
    data = data.subspan(*n);
  }
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<void>> write_all(Stream& s, std::string_view data) {
  // Not a coroutine itself: it hands back the other overload's awaitable, which holds only a view,
  // so the caller's bytes must live until the write has finished.
  return write_all(s, std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

}  // namespace filemanager
