#pragma once
// One end of a stream for tests that drive its packet intake without sockets or tasks: a
// connected state with its delivered-data channel and control watch, the processor's timers and
// the intake's context. Feed it with intake::on_packet(ctx, ...) and intake::hand_over.

#include <cstdint>
#include <memory>

#include "driftsock/native/addr.hpp"
#include "driftsock/native/stream/intake.hpp"
#include "driftsock/native/stream/processor_timers.hpp"
#include "driftsock/native/stream/state.hpp"
#include "rt/channel.hpp"
#include "rt/watch.hpp"

namespace tw_test {

struct IntakeEnd {
  IntakeEnd(std::uint32_t local_id, std::uint32_t remote_id, const driftsock::native::SocketAddr& peer,
            driftsock::native::stream::Instant now)
      : timers(now) {
    driftsock::native::stream::StreamState& s = st();
    s.local_id = local_id;
    s.remote_id = remote_id;
    s.remote_addr = peer;
    s.connected = true;
    auto [tx, rx] = rt::unbounded_channel<driftsock::native::stream::Delivery>();
    s.data_sender.emplace(std::move(tx));
    delivered = std::move(rx);
    auto [wtx, wrx] = rt::watch_channel<bool>(false);
    s.control_watch.emplace(std::move(wtx));
    ctx.state = cell;
    ctx.local_id = local_id;
    ctx.timers = &timers;
  }

  // The state, unlocked: tests run on one thread.
  driftsock::native::stream::StreamState& st() { return cell->unlocked(); }

  driftsock::native::stream::SharedState cell = std::make_shared<driftsock::native::stream::StreamCell>();
  driftsock::native::stream::ProcessorTimers timers;
  driftsock::native::stream::intake::IntakeContext ctx;
  rt::UnboundedReceiver<driftsock::native::stream::Delivery> delivered;
};

}  // namespace tw_test
