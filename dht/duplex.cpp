/*
 * A default and two helpers built on the virtual write_some, so they serve whatever stream
 * implements it.
 */
#include "dht/duplex.hpp"

namespace dht {

asio::awaitable<Duplex::Result<std::size_t>> Duplex::write_vectored(
    std::span<const std::span<const std::uint8_t>> buffers) {
  for (const auto& buffer : buffers) {
    if (!buffer.empty()) co_return co_await write_some(buffer);
  }
  co_return 0;
}

asio::awaitable<Duplex::Result<void>> write_all(Duplex& stream, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    auto n = co_await stream.write_some(data);
    if (!n) co_return std::unexpected(n.error());
    // Data never shrinks on a zero-byte write, so without this exit the loop could go on forever.
    if (*n == 0) co_return std::unexpected(driftsock::IoError(driftsock::IoKind::WriteZero, "write zero"));
    data = data.subspan(*n);
  }
  co_return Duplex::Result<void>{};
}

bool same_context(const asio::any_io_executor& a, const asio::any_io_executor& b) {
  if (!a || !b) return false;
  // Contexts are compared by address, so two strands of one io_context count as the same.
  return &asio::query(a, asio::execution::context) == &asio::query(b, asio::execution::context);
}

}  // namespace dht
