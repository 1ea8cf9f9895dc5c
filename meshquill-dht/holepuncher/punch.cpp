// The strategies of probes.cpp run on a real puncher: its sockets, its flags, its adapters.
#include <array>

#include "meshquill-dht/holepuncher/holepuncher.hpp"
#include "meshquill-dht/holepuncher/recv_adapter.hpp"

namespace meshquill_dht::holepuncher::probes {

namespace {

constexpr std::array<uint8_t, 1> PROBE{0};

// Holds references to the puncher and the bind arguments, so both must outlive the punch()
// coroutine whose frame holds this object.
class PuncherProber final : public Prober {
 public:
  PuncherProber(Holepuncher& p, const BindArgs& args, asio::any_io_executor ex)
      : p_(p), args_(args), ex_(std::move(ex)) {}

  bool destroyed() const override { return p_.destroyed; }
  bool punching() const override { return p_.punching; }
  void start_punching() override { p_.punching = true; }
  Firewall local_firewall() const override { return p_.nat.firewall; }
  Firewall remote_firewall() const override { return p_.remote_firewall; }
  const std::vector<RemoteAddress>& remote_addresses() const override { return p_.remote_addresses; }
  bool is_initiator() const override { return p_.is_initiator; }
  size_t socket_count() const override { return p_.sockets.size(); }

  void send(size_t index, const SocketAddr& to, bool ttl5) override {
    // Covers a puncher without sockets too, so the strategies may send from socket 0 without
    // asking for the count.
    if (index >= p_.sockets.size()) return;
    const driftsock::DriftSocket& s = p_.sockets[index].socket;
    if (ttl5) {
      (void)driftsock::send_ttl_probe(s, to);
    } else {
      (void)driftsock::send_datagram(s, PROBE, to);
    }
  }

  asio::awaitable<bool> open_socket(const SocketAddr& target) override {
    auto bound = socket_pool::bind(args_.pool, args_.runtime);
    if (!bound) co_return false;
    (void)driftsock::send_ttl_probe(bound->socket, target);
    // The adapter must be started before the socket moves into the list, since spawn() takes the
    // receivers out of `*bound`. All adapters share p_.connected, so one Connected is fired for
    // the puncher, not one for each socket. Without a probe receiver there is no task, but the
    // socket is still added and can send.
    if (auto task = recv_adapter::spawn(ex_, *bound, p_.is_initiator, p_.event_sender, p_.connected)) {
      p_.tasks.push_back(std::move(*task));
    }
    p_.sockets.push_back(std::move(*bound));
    co_return true;
  }

  void abort() override { p_.abort(); }

 private:
  Holepuncher& p_;
  const BindArgs& args_;
  asio::any_io_executor ex_;
};

}  // namespace

asio::awaitable<bool> punch(Holepuncher& puncher, const BindArgs& bind_args) {
  // The adapters of newly opened sockets are spawned on the executor that runs the punch itself.
  const auto ex = co_await asio::this_coro::executor;
  PuncherProber prober(puncher, bind_args, ex);
  const bool ran = co_await run(prober);
  co_return ran;
}

}  // namespace meshquill_dht::holepuncher::probes
