/*
 * Learns how DHT nodes see a hole puncher's first socket and feeds their answers to the puncher as
 * NAT samples. spawn takes the socket's receivers, starts the forwarders to the node and, if the
 * firewall class is still unknown, picks targets and starts auto_sample. That runs one task per
 * target, collects their ends on an internal channel and passes usable replies to the sample
 * channel. The receiver stored in the puncher doubles as the stop signal: once it is gone, the
 * remaining asks are dropped.
 */
#include "meshquill-dht/nat_sampler.hpp"

#include <algorithm>

#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "diag/diag.hpp"
#include "meshquill-dht/holepuncher/holepuncher.hpp"
#include "meshquill-dht/rpc/handle.hpp"
#include "meshquill-dht/spawn_unit.hpp"
#include "rt/race.hpp"
#include "rt/task.hpp"
#include "rt/time.hpp"

namespace meshquill_dht::nat_sampler {

namespace {

constexpr const char* kTarget = "meshquill_dht::nat_sampler";

// How one sample task ended: its result, or why it has none.
struct Finished {
  // A copy kept for the report, because the task moves its own target into sample_one.
  Ipv4Peer target;
  std::optional<rpc::SimpleResult> result;  // none: the task failed before it had one
  std::string failure;
};

// Runs one ask and reports its end on `done`, also when the task fails on the way.
asio::awaitable<void> sample_task(rpc::RpcHandle handle, socket_pool::DriftSocket socket, Ipv4Peer target,
                                  rt::UnboundedSender<Finished> done) {
  // Its destructor reports when the coroutine unwinds before a result exists, for instance on an
  // exception. Without that report auto_sample would keep counting the task as outstanding and
  // wait for it.
  struct Report {
    rt::UnboundedSender<Finished>& done;
    Finished finished;
    bool sent = false;
    ~Report() {
      if (!sent) (void)done.send(std::move(finished));
    }
  } report{done, Finished{target, std::nullopt, "sample task ended without a result"}};
  auto [asked, result] = co_await sample_one(std::move(handle), std::move(socket), std::move(target));
  report.finished.result = std::move(result);
  // Set before the send, so the destructor does not report a second time with the moved-from
  // value.
  report.sent = true;
  (void)done.send(std::move(report.finished));
}

// Wakes when the next sample task has ended or when the hole puncher no longer wants samples.
struct Woken {
  std::optional<Finished> finished;
  bool unwanted = false;
};

// Leaves `finished` empty if the channel closes, which the caller must tell apart from a finished
// task.
asio::awaitable<void> next_finished(rt::UnboundedReceiver<Finished>* rx, Woken* woken) {
  if (auto f = co_await rx->recv()) woken->finished = std::move(*f);
}

asio::awaitable<void> unwanted(const SampleSender* samples, Woken* woken) {
  auto gone = co_await samples->closed();
  if (gone) woken->unwanted = true;
}

// Passes on a sample only if the task finished, the ping succeeded and the reply carries `to`.
// Other endings are logged and yield no sample; the caller has already counted the task as ended.
void deliver(const SampleSender& samples, Finished&& f) {
  if (!f.result) {
    DIAG_WARN(kTarget, "auto_sample: join error", diag::f("err", f.failure));
    return;
  }
  if (!*f.result) {
    DIAG_WARN(kTarget, "auto_sample: ping_via_socket failed", diag::f("err", f.result->error().message()));
    return;
  }
  const auto& reply = **f.result;
  if (!reply.to) {
    DIAG_WARN(kTarget, "auto_sample: ping reply missing reflexive `to`; skipping",
              diag::f("from", fmt::format("{}:{}", f.target.host, f.target.port)));
    return;
  }
  (void)samples.send(NatSample{*reply.to, f.target});  // a puncher that has gone drops it
}

}  // namespace

std::vector<Ipv4Peer> choose_targets(const RoutingTable& table) {
  // These pointers borrow from the table, so it must not change before the function returns; the
  // targets themselves are copies. spawn therefore calls this inside the table's `with` callback.
  std::vector<const RoutingNode*> all;
  for (size_t b = 0; b < RoutingTable::BUCKETS; ++b)
    for (const auto& n : table.bucket(b)) all.push_back(&n);
  std::stable_sort(all.begin(), all.end(), [](const RoutingNode* a, const RoutingNode* b) { return a->seen > b->seen; });
  // With 7 nodes all 7 are asked; with 8 the newest 5 are skipped and 3 remain; with 20 the nodes
  // at positions 5 to 13 are asked.
  const size_t skip = all.size() >= SKIP_FROM ? SKIP_RECENT : 0;
  std::vector<Ipv4Peer> targets;
  for (size_t i = skip; i < all.size() && targets.size() < MAX_TARGETS; ++i)
    targets.push_back(Ipv4Peer{all[i]->host, all[i]->port});
  return targets;
}

asio::awaitable<void> spawn(holepuncher::Holepuncher& puncher, const rpc::RpcHandle& handle) {
  if (puncher.sockets.empty()) co_return;
  socket_pool::PunchSocket& first = puncher.sockets.front();
  if (!first.responses) co_return;  // sampled before
  auto responses = std::move(*first.responses);
  // The emptied optional marks the socket as taken, which is what makes a second call return
  // early.
  first.responses.reset();
  const auto ex = co_await asio::this_coro::executor;
  if (first.pings) {
    auto pings = std::move(*first.pings);
    first.pings.reset();
    spawn_unit::spawn_detached(ex, socket_pool::requests::forward(std::move(pings), handle));
  }
  spawn_unit::spawn_detached(ex, forward_responses(std::move(responses), handle));
  // The forwarders above are needed whatever the class is; only the sampling depends on it.
  if (puncher.nat.firewall != Firewall::Unknown) co_return;

  auto [samples_tx, samples_rx] = rt::unbounded_channel<NatSample>();
  std::vector<Ipv4Peer> targets = handle.table->with([](const RoutingTable& t) { return choose_targets(t); });
  spawn_unit::spawn_detached(ex, auto_sample(handle, first.socket, std::move(targets), std::move(samples_tx)));
  puncher.samples.reset();
  puncher.samples = std::move(samples_rx);
}

asio::awaitable<void> forward_responses(socket_pool::ResponseReceiver responses, rpc::RpcHandle handle) {
  while (auto response = co_await responses.recv()) {
    (void)handle.commands.send(rpc::NodeCommand(std::move(*response)));  // a node that has gone drops it
  }
}

asio::awaitable<void> auto_sample(rpc::RpcHandle handle, socket_pool::DriftSocket socket,
                                  std::vector<Ipv4Peer> targets, SampleSender samples) {
  const auto ex = co_await asio::this_coro::executor;
  rt::TaskGroup group;  // dropped on the way out: whatever still runs is aborted
  auto [done_tx, done_rx] = rt::unbounded_channel<Finished>();
  for (auto& target : targets) group.spawn(ex, sample_task(handle, socket, std::move(target), done_tx));
  size_t outstanding = targets.size();
  while (outstanding > 0) {
    // Both racers write into this one object, so the outcome is read from here and the race's own
    // result is ignored.
    Woken woken;
    (void)co_await rt::race(next_finished(&done_rx, &woken), unwanted(&samples, &woken));
    if (woken.unwanted) co_return;
    if (!woken.finished) co_return;  // cannot happen: this task holds a sender
    // Failed asks count too, so the loop ends after one report per target; with no targets it does
    // not run at all.
    --outstanding;
    deliver(samples, std::move(*woken.finished));
  }
}

asio::awaitable<std::pair<Ipv4Peer, rpc::SimpleResult>> sample_one(rpc::RpcHandle handle,
                                                                     socket_pool::DriftSocket socket, Ipv4Peer target) {
  auto asked = co_await rt::timeout(SAMPLE_DEADLINE, rpc::handle::ping_via_socket(std::move(handle), target, std::move(socket)));
  // A missed deadline is turned into an ordinary ping error, so deliver logs it like any other
  // failed ping.
  if (!asked) co_return std::pair{std::move(target), rpc::SimpleResult(std::unexpected(NodeError(NodeError::ChannelClosed{})))};
  co_return std::pair{std::move(target), std::move(*asked)};
}

}  // namespace meshquill_dht::nat_sampler
