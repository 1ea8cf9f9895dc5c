#include "meshquill-dht/secret_stream/transport.hpp"

namespace meshquill_dht::secret_stream {

IoError io_error_from(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return IoError::from_os(ec.value());
  }
  if (ec == asio::error::eof) return IoError(IoKind::UnexpectedEof);
  return IoError(IoKind::Other, ec.message());
}

}  // namespace meshquill_dht::secret_stream
