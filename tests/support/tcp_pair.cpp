/*
 * Connects two TCP sockets through a temporary loopback listener; the kernel's backlog lets the
 * blocking connect finish before accept runs.
 */
#include "support/tcp_pair.hpp"

namespace tw_test {

TcpPair tcp_pair(rt::Runtime& rt) {
  asio::ip::tcp::acceptor acc(rt.context(), {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket a(rt.context()), b(rt.context());
  a.connect(acc.local_endpoint());
  acc.accept(b);
  a.set_option(asio::ip::tcp::no_delay(true));
  b.set_option(asio::ip::tcp::no_delay(true));
  return {std::move(a), std::move(b)};
}

}  // namespace tw_test
