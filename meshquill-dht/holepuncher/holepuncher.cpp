/*
 * Manages the state of one hole punching attempt, from binding its first socket to tearing it
 * down. create() binds a socket, starts the receive adapter and returns the puncher by move. NAT
 * samples then reach the analysis either through drain_samples(), without waiting, or through
 * analyze(), which waits until it settles and judges both firewall classes. destroy() releases
 * everything and settles the analysis, and abort() adds the outcome event.
 */
#include "meshquill-dht/holepuncher/holepuncher.hpp"

#include "meshquill-dht/holepuncher/recv_adapter.hpp"
#include "rt/time.hpp"

namespace meshquill_dht::holepuncher {

EventChannel event_channel() {
  auto [tx, rx] = rt::unbounded_channel<HolepunchEvent>();
  return EventChannel{std::move(tx), std::move(rx)};
}

Holepuncher::~Holepuncher() {
  // The defaulted move copies the flags, so a moved-from initiator still looks undestroyed;
  // without this check its destructor would call destroy().
  if (!nat.signal) return;  // moved from
  if (is_initiator && !destroyed) destroy();
  if (!is_initiator) {
    for (auto& t : tasks) t.detach();
  }
}

void Holepuncher::drain_samples() {
  if (!samples) return;
  while (auto sample = samples->try_recv()) nat.add_sample(sample->reported, sample->reporter);
  // Settles only once the channel is closed and its queue is empty. Dropping the receiver also
  // steers analyze() away from it.
  if (samples->is_closed() && samples->empty()) {
    samples.reset();
    nat.settle();
  }
}

void Holepuncher::update_remote(bool remote_is_punching, Firewall firewall, const std::vector<Ipv4Peer>& addresses,
                                const std::optional<std::string>& verified_host) {
  std::vector<RemoteAddress> fresh;
  fresh.reserve(addresses.size());
  for (const Ipv4Peer& a : addresses) {
    bool verified = verified_host && *verified_host == a.host;
    // Verification is carried over by host alone, so a peer that returns with a new port stays
    // verified, while a host missing from the new list loses its mark.
    for (const RemoteAddress& old : remote_addresses) {
      if (old.verified && old.host == a.host) verified = true;
    }
    fresh.push_back(RemoteAddress{a.host, a.port, verified});
  }
  remote_addresses = std::move(fresh);
  remote_firewall = firewall;
  remote_punching = remote_is_punching;
}

void Holepuncher::destroy() {
  destroyed = true;
  punching = false;
  sockets.clear();
  samples.reset();
  nat.closed = true;
  // Settling lets analyze() leave its loop; a moved-from puncher has no signal to settle.
  if (nat.signal) nat.settle();
  for (auto& t : tasks) t.abort();
  tasks.clear();
}

void Holepuncher::abort() {
  if (destroyed) return;
  destroy();
  // destroy() leaves the connected flag and the sender in place, so both still work here.
  if (!connected || !connected->load()) (void)event_sender.send(HolepunchEvent(Aborted{}));
}

asio::awaitable<std::expected<Holepuncher, DhtIoError>> create(Firewall remote_firewall, BindArgs bind_args,
                                                               EventSender events, bool is_initiator) {
  auto bound = socket_pool::bind(bind_args.pool, bind_args.runtime);
  if (!bound) co_return std::unexpected(std::move(bound.error()));
  const auto ex = co_await asio::this_coro::executor;
  Holepuncher p;
  // Runs before the moves below, because it still needs the socket and the sender.
  if (auto task = recv_adapter::spawn(ex, *bound, is_initiator, events, p.connected)) p.tasks.push_back(std::move(*task));
  p.sockets.push_back(std::move(*bound));
  p.event_sender = std::move(events);
  p.remote_firewall = remote_firewall;
  p.is_initiator = is_initiator;
  co_return p;
}

namespace {

// Classes compare by number, so those at or above Random count as random.
bool stable(const Holepuncher& p) {
  const auto local = static_cast<uint64_t>(p.nat.firewall);
  const auto remote = static_cast<uint64_t>(p.remote_firewall);
  const auto random = static_cast<uint64_t>(Firewall::Random);
  return p.nat.firewall != Firewall::Unknown && !(local >= random && remote >= random);
}

}  // namespace

asio::awaitable<bool> analyze(Holepuncher& p, bool allow_reopen) {
  while (!p.nat.settled()) {
    if (p.samples) {
      auto sample = co_await p.samples->recv();
      if (sample) {
        p.nat.add_sample(sample->reported, sample->reporter);
      } else if (sample.error() == rt::Error::Cancelled) {
        co_return false;  // the caller gave up; the channel stays as it is
      } else {
        p.samples.reset();
        p.nat.settle();
      }
      continue;
    }
    // No sample source: someone else settles the analysis, or the caller gives up. A wait that
    // ends without the flag was cancelled, and every later wait would end at once the same way.
    co_await nat::SettleSignal::wait(p.nat.signal);
    if (!p.nat.settled()) co_return false;
  }
  if (stable(p)) co_return true;
  if (!allow_reopen) co_return false;
  co_await rt::sleep(REOPEN_PAUSE);
  // Reads the classes afresh, so an update_remote() during the pause can change the verdict.
  co_return stable(p);
}

}  // namespace meshquill_dht::holepuncher
