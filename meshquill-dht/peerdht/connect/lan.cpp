/*
 * Probes a server's LAN candidates one by one and races that dial against the hole punch. Both
 * contests, puncher against node for one candidate and dial against punch for the whole connect,
 * run on first_answer, which takes two coroutines that return true when they have an answer. The
 * bool only decides the race; the answer itself travels through a shared optional that a side
 * fills before it returns true. race_lan_and_punch is the way in, lan_dial walks the candidates,
 * and probe_candidate settles each one.
 */
#include "meshquill-dht/peerdht/connect/lan.hpp"

#include <memory>
#include <utility>

#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "diag/diag.hpp"
#include "rt/notify.hpp"
#include "rt/race.hpp"
#include "rt/time.hpp"

namespace meshquill_dht::peerdht::connect::lan {

namespace {

constexpr const char* kTarget = "meshquill_dht::peerdht::connect_lan";

// A side that has nothing waits here until the other side decides the race.
asio::awaitable<bool> or_park(asio::awaitable<bool> side, std::shared_ptr<int> without_answer) {
  const bool answered = co_await std::move(side);
  if (answered) co_return true;
  // Both sides share this counter. The first to come up empty makes it 1 and parks, so the race
  // stays open for the other; the second makes it 2 and returns false, which ends the race without
  // an answer.
  if (++*without_answer == 2) co_return false;
  // Nothing else can reach this local object to notify it, so the wait ends only when the parked
  // side is cancelled.
  const rt::Notify never;
  (void)co_await never.wait();
  co_return false;
}

// Borrows the prober, which therefore has to outlive this coroutine. The answer takes over the
// socket that the probe came in on.
asio::awaitable<bool> puncher_probe(lan_probe::LanProber& prober, Ipv4Peer candidate,
                                    std::shared_ptr<std::optional<lan_probe::LanAnswer>> out) {
  auto hit = co_await lan_probe::probe_loop(prober.puncher, prober.events, std::move(candidate));
  if (!hit) co_return false;
  out->emplace(lan_probe::LanAnswer{hit->from, std::move(hit->socket)});
  co_return true;
}

asio::awaitable<bool> node_probe(PeerDhtHandle node, Ipv4Peer candidate,
                                 std::shared_ptr<std::optional<lan_probe::LanAnswer>> out) {
  auto reached = co_await lan_probe::probe_round(std::move(node), std::move(candidate));
  if (!reached) co_return false;
  // The socket stays empty for an answer through the node; lan_dial tells the two ways apart by it
  // in its trace.
  out->emplace(lan_probe::LanAnswer{*reached, std::nullopt});
  co_return true;
}

// A reflected probe that is already queued when the node's answer came in: the puncher is
// looked at first, so it wins.
std::optional<lan_probe::LanAnswer> queued_puncher_answer(lan_probe::LanProber& prober) {
  // The answer is built with the puncher's first socket, so without one there is nothing to
  // return. Checked before try_recv, so that no event is taken off the queue in vain.
  if (prober.puncher.sockets.empty()) return std::nullopt;
  auto event = prober.events.try_recv();
  if (!event) return std::nullopt;
  // An event of another kind has been taken off the queue by now and is dropped; the node's answer
  // then stands.
  const auto* connected = std::get_if<holepuncher::Connected>(&*event);
  if (!connected) return std::nullopt;
  return lan_probe::LanAnswer{connected->from, prober.puncher.sockets.front().socket};
}

asio::awaitable<bool> lan_side(asio::awaitable<std::optional<PunchOutcome>> lan,
                               std::shared_ptr<std::optional<PunchOutcome>> out) {
  auto found = co_await std::move(lan);
  if (!found) co_return false;
  *out = std::move(found);
  co_return true;
}

asio::awaitable<bool> punch_side(asio::awaitable<PunchResult> punch, std::shared_ptr<std::optional<PunchResult>> out) {
  auto result = co_await std::move(punch);
  const bool ok = result.has_value();
  // Stored even when it is an error: returning false only says that the punch did not win, and
  // race hands out this stored error once the dial has found nothing either.
  out->emplace(std::move(result));
  co_return ok;
}

asio::awaitable<bool> cancelled() {
  // The cancellation state belongs to the whole chain of awaiting coroutines, so this helper sees
  // a cancellation aimed at lan_dial although it is a coroutine of its own.
  const auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

std::string candidates_text(const std::vector<Ipv4Peer>& candidates) {
  std::vector<std::string> texts;
  texts.reserve(candidates.size());
  for (const auto& c : candidates) texts.push_back(c.message());
  return fmt::format("[{}]", fmt::join(texts, ", "));
}

// Copies the handshake and the payload instead of pointing at them, because the dial keeps its
// context while the punch runs beside it with inputs of its own.
LanDialContext dial_context(const connect::holepunch::HolepunchInputs& punch, std::vector<Ipv4Peer> candidates) {
  LanDialContext ctx;
  ctx.candidates = std::move(candidates);
  ctx.remote_firewall = firewall_from_wire(punch.server_payload.firewall);
  ctx.handshake = punch.handshake;
  ctx.server_payload = punch.server_payload;
  ctx.stream_id = punch.stream_id;
  return ctx;
}

asio::awaitable<Winner> first_answer(asio::awaitable<bool> first, asio::awaitable<bool> second) {
  auto without_answer = std::make_shared<int>(0);
  std::optional<bool> r0;
  std::optional<bool> r1;
  auto a = rt::into(or_park(std::move(first), without_answer), &r0);
  auto b = rt::into(or_park(std::move(second), without_answer), &r1);
  const auto end = co_await rt::race(std::move(a), std::move(b));
  // A side that ended in an exception has left no value in r0 or r1, so its error has to be looked
  // at before the optional is read.
  const std::exception_ptr& e0 = end.errors[0];
  const std::exception_ptr& e1 = end.errors[1];
  // Whatever finished in the same turn: the first side before the second.
  if (!e0 && *r0) co_return Winner::First;
  if (!e1 && *r1) co_return Winner::Second;
  // An answer outweighs an exception of the other side. Without an answer a real error is passed
  // on, the first side's before the second's, while operation_aborted only marks a cancelled side
  // and ends as Neither.
  if (e0 && !rt::detail::is_operation_aborted(e0)) std::rethrow_exception(e0);
  if (e1 && !rt::detail::is_operation_aborted(e1)) std::rethrow_exception(e1);
  co_return Winner::Neither;
}

// Neither as "nothing taken", so that a time-out keeps an answer that came in its own turn.
asio::awaitable<std::optional<Winner>> answered(asio::awaitable<Winner> both) {
  const Winner winner = co_await std::move(both);
  if (winner == Winner::Neither) co_return std::nullopt;
  co_return winner;
}

asio::awaitable<std::optional<lan_probe::LanAnswer>> probe_candidate(lan_probe::LanProber& prober, Ipv4Peer candidate) {
  auto by_puncher = std::make_shared<std::optional<lan_probe::LanAnswer>>();
  auto by_node = std::make_shared<std::optional<lan_probe::LanAnswer>>();
  auto puncher = puncher_probe(prober, candidate, by_puncher);
  auto node = node_probe(prober.node, candidate, by_node);
  auto both = answered(first_answer(std::move(puncher), std::move(node)));
  // An answer that is in when the time runs out still counts.
  const std::optional<std::optional<Winner>> decided = co_await rt::timeout(CANDIDATE_TIME, std::move(both));
  // Empty at either level means no answer: the time ran out or both sides gave up.
  if (!decided || !*decided) co_return std::nullopt;
  switch (**decided) {
    case Winner::First:
      // The slot is filled here, since puncher_probe stores its answer before it returns the true
      // that makes it the winner.
      co_return std::move(*by_puncher);
    case Winner::Second:
      if (auto queued = queued_puncher_answer(prober)) co_return queued;
      co_return std::move(*by_node);
    case Winner::Neither:
      break;
  }
  co_return std::nullopt;
}

asio::awaitable<std::optional<PunchOutcome>> lan_dial(PeerDhtHandle dht, LanDialContext ctx,
                                                      holepuncher::BindArgs bind_args) {
  DIAG_DEBUG(kTarget, "lan dial: probing candidates", diag::f("candidates", candidates_text(ctx.candidates)));
  auto made = co_await lan_probe::make_prober(std::move(dht), ctx.remote_firewall, std::move(bind_args));
  // A missing prober is no error of the connect. The dial ends without a path, the reason shows
  // only in the trace, and the punch decides alone.
  if (!made) {
    DIAG_DEBUG(kTarget, "lan dial: prober unavailable",
               diag::f("error", PeerDhtError(PeerDhtError::HolepunchFailed{}).message()));
    co_return std::nullopt;
  }
  lan_probe::LanProber prober = std::move(*made);
  // One prober serves the whole walk. The candidates are not probed side by side, so three silent
  // ones can hold the dial for about 6 s.
  for (const Ipv4Peer& candidate : ctx.candidates) {
    auto answer = co_await probe_candidate(prober, candidate);
    if (answer) {
      DIAG_DEBUG(kTarget, "lan dial: candidate answered", diag::f("addr", answer->addr),
                 diag::f("via", answer->socket ? "puncher" : "node"));
      co_return connect::holepunch::trace_punch_successful(ctx.handshake, ctx.server_payload, ctx.stream_id,
                                                          answer->addr, std::move(answer->socket));
    }
    // An empty answer does not tell a silent candidate from a cancelled probe, so the state is
    // asked for here. Otherwise a dial that has already lost the race could go on to the next
    // candidate.
    const bool dropped = co_await cancelled();
    if (dropped) co_return std::nullopt;
  }
  DIAG_DEBUG(kTarget, "lan dial: no candidate answered");
  co_return std::nullopt;
}

asio::awaitable<PunchResult> race(asio::awaitable<std::optional<PunchOutcome>> lan, asio::awaitable<PunchResult> punch) {
  auto dialled = std::make_shared<std::optional<PunchOutcome>>();
  auto punched = std::make_shared<std::optional<PunchResult>>();
  auto lan_first = lan_side(std::move(lan), dialled);
  auto punch_second = punch_side(std::move(punch), punched);
  const Winner winner = co_await first_answer(std::move(lan_first), std::move(punch_second));
  switch (winner) {
    case Winner::First:
      co_return std::move(**dialled);
    case Winner::Second:
    case Winner::Neither:
      // The dial found nothing: the punch's own result, its error included.
      if (*punched) co_return std::move(**punched);
      break;
  }
  // Only a race that was itself dropped ends without either.
  co_return std::unexpected(PeerDhtError(PeerDhtError::HolepunchAborted{}));
}

asio::awaitable<PunchResult> race_lan_and_punch(connect::holepunch::HolepunchInputs punch,
                                                std::vector<Ipv4Peer> lan_candidates) {
  if (lan_candidates.empty()) co_return co_await connect::holepunch::holepunch(std::move(punch));
  // The context, the node handle and the bind arguments are copied out before punch is moved into
  // the hole punch; read after that, they would come from a moved-from object.
  LanDialContext ctx = dial_context(punch, std::move(lan_candidates));
  PeerDhtHandle dht = punch.dht;
  holepuncher::BindArgs bind_args = punch.bind_args;
  // An asio awaitable starts when it is awaited, so neither the dial nor the punch runs yet; both
  // begin inside race.
  auto dial = lan_dial(std::move(dht), std::move(ctx), std::move(bind_args));
  auto holepunch = connect::holepunch::holepunch(std::move(punch));
  co_return co_await race(std::move(dial), std::move(holepunch));
}

}  // namespace meshquill_dht::peerdht::connect::lan
