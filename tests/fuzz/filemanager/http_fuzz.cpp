// The file manager's request input: a head (everything before the first blank line) through the
// head parser, and the rest as a chunked body through the body reader, collecting under a small
// cap and draining, arriving in pieces whose size the input picks.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "filemanager/conn.hpp"
#include "filemanager/http/body.hpp"
#include "filemanager/http/head.hpp"

namespace {

using namespace filemanager;

// Serves fixed bytes in pieces of `piece` bytes, then the end of the stream.
class FixedStream final : public Stream {
 public:
  FixedStream(std::string_view bytes, std::size_t piece) : bytes_(bytes), piece_(piece) {}
  asio::awaitable<IoResult<std::size_t>> peek() override { co_return bytes_.empty() ? 0 : 1; }
  asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> out) override {
    const std::size_t n = std::min({out.size(), piece_, bytes_.size()});
    if (n > 0) std::memcpy(out.data(), bytes_.data(), n);
    bytes_.remove_prefix(n);
    co_return n;
  }
  asio::awaitable<IoResult<std::size_t>> write_some(std::span<const std::uint8_t> data) override {
    co_return data.size();
  }
  void shutdown_send() override {}

 private:
  std::string_view bytes_;
  std::size_t piece_;
};

asio::awaitable<void> read_chunked(std::string_view body, std::size_t piece, bool drain) {
  static const std::shared_ptr<const FilemanagerState> state = [] {
    StateOptions o;
    o.root = ".";
    return make_state(std::move(o));
  }();
  HttpConnection c(std::make_unique<FixedStream>(body, piece), state, {});
  idle::IdleTimer idle(c);
  if (drain) co_await http::body::drain_body(BodyFraming::chunked(), c, idle);
  else co_await http::body::read_body(BodyFraming::chunked(), c, idle, 4096);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static asio::io_context ctx;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto end = in.find("\r\n\r\n");
  http::head::parse_head(in.substr(0, std::min(end, http::head::kMaxHeadBytes)));
  const std::string_view body = end == std::string_view::npos ? in : in.substr(end + 4);
  const std::size_t piece = size == 0 ? 1 : 1 + data[0] % 16;
  for (bool drain : {false, true}) {
    asio::co_spawn(ctx, read_chunked(body, drain ? 16384 : piece, drain), asio::detached);
    ctx.run();
    ctx.restart();
  }
  return 0;
}
