#include "filemanager/stream.hpp"

#include <tuple>

#include <asio/experimental/as_tuple.hpp>
#include <asio/buffer.hpp>
#include <asio/use_awaitable.hpp>

namespace filemanager {
namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

class TcpStream final : public Stream {
 public:
  explicit TcpStream(asio::ip::tcp::socket s) : s_(std::move(s)) {}

  asio::awaitable<IoResult<std::size_t>> peek() override {
    std::uint8_t byte = 0;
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

 private:
  asio::ip::tcp::socket s_;
};

}  // namespace

StreamPtr tcp_stream(asio::ip::tcp::socket socket) { return std::make_unique<TcpStream>(std::move(socket)); }

asio::awaitable<IoResult<void>> write_all(Stream& s, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    auto n = co_await s.write_some(data);
    if (!n) co_return std::unexpected(std::move(n.error()));
    if (*n == 0) co_return std::unexpected(IoError{IoKind::WriteZero, "write zero"});
    data = data.subspan(*n);
  }
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<void>> write_all(Stream& s, std::string_view data) {
  return write_all(s, std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

}  // namespace filemanager
