#include "meshquill-dht/secret_stream/transport.hpp"

#include "driftsock/driftsock.hpp"

namespace meshquill_dht::secret_stream {

IoError io_error_from(const std::error_code& ec) {
  // The transport's own codes carry their kind and exact text.
  if (ec.category() == driftsock::stream_category()) {
    return driftsock::to_io_error(ec);
  }
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return IoError::from_os(ec.value());
  }
  if (ec == asio::error::eof) return IoError(IoKind::UnexpectedEof);
  return IoError(IoKind::Other, ec.message());
}

}  // namespace meshquill_dht::secret_stream
