// A peer's Chanmux frames against a session with channels of its own: each frame is applied
// (batches stopping at a lagging channel and resumed), the handles now and then take their
// events, and the session's books must stay within their limits and consistent.
//
// Input: records of [control byte, two length bytes (little-endian), frame]. Control bit 0: the
// handles take their events first; bit 1: the local side opens another channel; bit 2: it closes
// its oldest one. A frame the session refuses ends the run, as it ends a real session.
#include <cstdint>
#include <cstdlib>
#include <deque>

#include "meshquill-dht/chanmux.hpp"

using namespace meshquill_dht;
using namespace meshquill_dht::chanmux;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

const char* const kProtocols[] = {"a", "b", "c"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Chanmux mux(Limits{.max_remote_channels = 16, .max_held_bytes = 4096, .max_channel_backlog = 2048});
  OutQueue out;
  std::deque<OpenReply> channels;
  std::size_t opens = 0;
  const auto open = [&] {
    auto [tx, rx] = rt::oneshot<std::expected<OpenReply, ChanmuxError>>();
    dispatch(MuxCommand{MuxCommand::Open{kProtocols[opens++ % 3], std::nullopt, std::nullopt, std::move(tx)}}, mux,
             out);
    auto reply = rx.try_recv();
    check(reply && *reply);
    channels.push_back(std::move(**reply));
  };
  const auto take_events = [&] {
    for (OpenReply& ch : channels) {
      while (auto e = ch.events.try_recv()) {
        if (const auto* m = e->get_if<ChannelEvent::Message>()) ch.backlog->bytes.fetch_sub(m->payload.size() + MESSAGE_OVERHEAD);
      }
    }
  };
  open();
  open();
  std::size_t at = 0;
  while (at + 3 <= size) {
    const std::uint8_t control = data[at];
    const std::size_t len = std::size_t{data[at + 1]} | (std::size_t{data[at + 2]} << 8);
    at += 3;
    const std::size_t n = std::min(len, size - at);
    Bytes frame(data + at, data + at + n);
    at += n;
    if (control & 1) take_events();
    if (control & 2) open();
    if ((control & 4) && !channels.empty()) {
      dispatch(MuxCommand{MuxCommand::Close{channels.front().local_id, channels.front().serial}}, mux, out);
      channels.pop_front();
    }
    if (batch_pending(mux) && !resume_batch(mux, out)) break;
    // The session reads nothing more while a batch waits or a handle lags too far behind.
    if (batch_pending(mux)) continue;
    bool lagging = false;
    for (const OpenReply& ch : channels) lagging |= ch.backlog->bytes.load() > mux.limits.max_channel_backlog;
    if (lagging) continue;
    if (!handle_frame(std::move(frame), mux, out)) break;
    check(mux.remote_channels.size() <= mux.limits.max_remote_channels);
    check(mux.held_bytes <= mux.limits.max_held_bytes);
    std::size_t held = 0;
    for (const auto& [id, rec] : mux.remote_channels) {
      check(id != 0);
      held += rec.held_bytes;
    }
    check(held == mux.held_bytes);
    for (const OpenReply& ch : channels) {
      check(ch.backlog->bytes.load() <= mux.limits.max_channel_backlog + MESSAGE_OVERHEAD + (1 << 16));
    }
    mux.delivered.clear();
    out.clear();
  }
  close_all_channels(mux);
  return 0;
}
