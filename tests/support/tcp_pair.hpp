#pragma once
// A connected pair of plain TCP sockets on 127.0.0.1 (no Nagle delay), the baseline that the
// transport benchmarks measure against.

#include <asio/ip/tcp.hpp>

#include "rt/runtime.hpp"

namespace tw_test {

struct TcpPair {
  asio::ip::tcp::socket a;
  asio::ip::tcp::socket b;
};

TcpPair tcp_pair(rt::Runtime& rt);

}  // namespace tw_test
