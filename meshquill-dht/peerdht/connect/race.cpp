#include "meshquill-dht/peerdht/connect/race.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include <asio/this_coro.hpp>

#include "meshquill-dht/peerdht/connect/flow.hpp"
#include "rt/channel.hpp"

namespace meshquill_dht::peerdht::connect::race {

namespace {

// What wakes the race: a finished flow, or the holder stream's next item.
struct FlowDone {
  uint64_t id = 0;
  AttemptResult result;
};
struct SourceBatch {
  connect::holders::Batch addresses;
};
struct SourceEnd {
  size_t records_found = 0;
};
using RaceEvent = std::variant<FlowDone, SourceBatch, SourceEnd>;

asio::awaitable<void> run_flow(uint64_t id, CandidateBatch batch, AttemptInputs inputs,
                               rt::UnboundedSender<RaceEvent> events) {
  auto result = co_await connect::flow::try_candidates(std::move(batch), std::move(inputs));
  events.send(FlowDone{id, std::move(result)});
}

// Reads the holder stream for the race. Dropped with a race that is torn down, it releases the
// query; a race that a handshake decided takes the stream back (take_source).
asio::awaitable<void> forward_holders(std::shared_ptr<connect::holders::HolderStream> stream,
                                      rt::UnboundedSender<RaceEvent> events) {
  for (;;) {
    auto item = co_await connect::holders::next_holder(*stream);
    if (auto* batch = std::get_if<connect::holders::Batch>(&item)) {
      if (!batch->empty()) events.send(SourceBatch{std::move(*batch)});
      continue;
    }
    events.send(SourceEnd{connect::holders::records_found(*stream)});
    co_return;
  }
}

// Stops the forwarder and hands its stream back with the query still running. Nothing when the
// wait for the forwarder is cancelled: the stream is then still the forwarder's.
asio::awaitable<std::optional<connect::holders::HolderStream>> take_source(
    rt::TaskHandle<void>& forwarder, std::shared_ptr<connect::holders::HolderStream> stream) {
  if (!stream) co_return std::nullopt;
  auto stopped = co_await forwarder.abort_and_wait();
  if (!stopped) co_return std::nullopt;
  co_return std::move(*stream);
}

}  // namespace

Settled settle_attempt(Race& race, size_t index, AttemptResult result) {
  if (index < race.running.size()) {
    if (index + 1 != race.running.size()) race.running[index] = std::move(race.running.back());
    race.running.pop_back();
  }
  if (result) return std::move(*result);
  if (!connect::flow::is_retryable(result.error())) return std::move(result.error());
  if (connect::flow::is_retryable(race.error)) race.error = std::move(result.error());
  return Continue{};
}

asio::awaitable<RaceResult> race_candidates(Race race, std::optional<connect::holders::HolderStream> source,
                                            AttemptInputs inputs) {
  const auto ex = co_await asio::this_coro::executor;
  auto [tx, rx] = rt::unbounded_channel<RaceEvent>();
  RaceResult out{Exhausted{race.error}, {}, 0};
  bool source_ended = !source;
  rt::TaskHandle<void> forwarder;
  std::shared_ptr<connect::holders::HolderStream> holders;
  if (source) {
    holders = std::make_shared<connect::holders::HolderStream>(std::move(*source));
    forwarder = rt::spawn(ex, forward_holders(holders, tx));
  }
  uint64_t next_id = 0;

  for (;;) {
    while (race.running.size() < race.limit && !race.queue.empty()) {
      CandidateBatch batch = std::move(race.queue.front());
      race.queue.pop_front();
      const uint64_t id = next_id++;
      race.running.push_back(RunningFlow{id, rt::spawn(ex, run_flow(id, std::move(batch), inputs, tx))});
    }
    if (race.queue.empty() && race.running.empty() && source_ended) {
      out.end = Exhausted{std::move(race.error)};
      // The forwarder has ended with the stream: its seen list is final.
      if (holders) out.tried = holders->seen;
      co_return out;
    }
    auto event = co_await rx.recv();
    if (!event) {
      // Only a cancelled connect gets here; it is being torn down.
      out.end = Failed{PeerDhtError::ChannelClosed{}};
      co_return out;
    }
    if (auto* batch = std::get_if<SourceBatch>(&*event)) {
      for (auto& a : batch->addresses) race.queue.emplace_back(std::move(a));
      continue;
    }
    if (auto* end = std::get_if<SourceEnd>(&*event)) {
      source_ended = true;
      out.records_found = end->records_found;
      continue;
    }
    auto& done = std::get<FlowDone>(*event);
    const auto it = std::find_if(race.running.begin(), race.running.end(),
                                 [&](const RunningFlow& f) { return f.id == done.id; });
    const size_t index = static_cast<size_t>(it - race.running.begin());
    Settled settled = settle_attempt(race, index, std::move(done.result));
    if (std::holds_alternative<Continue>(settled)) continue;
    if (auto* won = std::get_if<PeerHandshakeOutcome>(&settled)) {
      out.end = Won{std::move(*won)};
    } else {
      out.end = Failed{std::move(std::get<PeerDhtError>(settled))};
    }
    // Taken back when the race is decided, also holders that the forwarder read after the
    // deciding attempt ended, before the race saw them.
    out.source = co_await take_source(forwarder, std::move(holders));
    if (out.source) out.tried = out.source->seen;
    co_return out;
  }
}

}  // namespace meshquill_dht::peerdht::connect::race
