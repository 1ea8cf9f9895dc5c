// Fuzzes the DHT datagram decoder, as every datagram from the network reaches it.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/meshquill-dht/round_trip.hpp"
#include "meshquill-dht/messages.hpp"

using namespace meshquill_dht;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto decoded = messages::decode_message(std::span<const uint8_t>(data, size));
  // The error text is built and thrown away so that the message code also runs for every kind of
  // refusal the input can cause.
  if (!decoded) {
    (void)decoded.error().message();
    return 0;
  }
  fuzz_wire::round_trip(
      *decoded,
      [](const RpcMessage& m) {
        // The encoder is chosen by what the variant holds, so a request is never written as a
        // response; std::get would throw on anything but a response.
        if (auto* request = std::get_if<RpcRequest>(&m)) return messages::encode_request(*request);
        return messages::encode_response(std::get<RpcResponse>(m));
      },
      [](const std::vector<uint8_t>& bytes) { return messages::decode_message(bytes); });
  return 0;
}
