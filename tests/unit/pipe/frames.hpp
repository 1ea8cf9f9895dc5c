#pragma once
// Reads UDP frames off a tunnel stream's far end, however its reads split them.

#include <cstdint>
#include <vector>

#include <asio/awaitable.hpp>

#include "dht/duplex.hpp"
#include "pipe/udp_frame.hpp"

namespace tw_test {

// Up to `want` payloads; fewer when the stream ends or fails first.
inline asio::awaitable<std::vector<std::vector<std::uint8_t>>> read_frames(dht::Duplex& s, std::size_t want) {
  pipes::udp_frame::Decoder d;
  std::vector<std::vector<std::uint8_t>> out;
  std::vector<std::uint8_t> buf(70000);
  while (out.size() < want) {
    auto n = co_await s.read_some(buf);
    if (!n || *n == 0) break;
    auto got = pipes::udp_frame::decode(d, std::span<const std::uint8_t>(buf.data(), *n));
    if (!got) break;
    for (auto& p : *got) out.push_back(std::move(p));
  }
  co_return out;
}

}  // namespace tw_test
