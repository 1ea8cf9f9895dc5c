// Two ends of a stream exchanging packets through an in-memory link with a fake clock. Both run
// the stream's own machinery: the sending end its send step, its packet intake for the
// acknowledgements (with the timers they move) and its loss, congestion, pacing, MTU and time-out
// handling; the receiving end its packet intake (reorder buffer, in-order delivery) and its ACK
// and SACK builder, and a reader that takes every delivery at once. A 10 MiB transfer must arrive
// whole and in order, and every write must complete exactly once.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "driftsock/native/congestion/bbr.hpp"
#include "driftsock/native/header.hpp"
#include "driftsock/native/stream/incoming.hpp"
#include "driftsock/native/stream/intake.hpp"
#include "driftsock/native/stream/recv_window.hpp"
#include "driftsock/native/stream/rto.hpp"
#include "driftsock/native/stream/send_step.hpp"
#include "driftsock/native/stream/sent_map_rack.hpp"
#include "rt/oneshot.hpp"
#include "support/intake_end.hpp"
#include "test_sender.hpp"

namespace {

using namespace std::chrono_literals;
using driftsock::native::PacketBuf;
using driftsock::native::PacketMsg;
using driftsock::native::SocketAddr;
using driftsock::native::congestion::BbrMode;
using driftsock::native::stream::ProcessorTimers;
using driftsock::native::stream::QueuedPacket;
using driftsock::native::stream::SharedState;
using driftsock::native::stream::StreamCell;
using driftsock::native::stream::StreamState;
using driftsock::native::stream::Timer;
using driftsock::native::stream::WriteResult;
using driftsock::native::stream::WriteWaiter;
using driftsock::native::stream::seq_diff;
namespace header = driftsock::native::header;
namespace incoming = driftsock::native::stream::incoming;
namespace intake = driftsock::native::stream::intake;
namespace recv_window = driftsock::native::stream::recv_window;
namespace rto = driftsock::native::stream::rto;
namespace rack = driftsock::native::stream::sent_map_rack;
namespace send_step = driftsock::native::stream::send_step;
namespace bbr = driftsock::native::congestion::bbr;
using tw_test::Duration;
using tw_test::Instant;

const Instant T0{std::chrono::seconds(1000)};
constexpr std::uint64_t kTransfer = 10 << 20;
constexpr std::uint64_t kWriteSize = 64 << 10;
constexpr std::size_t kIpUdp = 28;
constexpr std::uint32_t kWindow = 4194304;

std::uint8_t pattern(std::uint64_t offset) { return static_cast<std::uint8_t>((offset * 131 + offset / 251) ^ 0x5A); }

struct Scenario {
  const char* name;
  double loss;          // each direction
  double reorder;       // share of packets delayed by `reorder_by`
  std::uint64_t seed;
  std::size_t path_mtu;  // larger IP datagrams are dropped
  std::uint32_t first_seq;
};

struct Stats {
  Duration elapsed{};
  std::uint64_t retransmits = 0;
  std::uint32_t rto_count = 0;
  std::uint64_t writes_done = 0;
  std::uint64_t duplicates = 0;
  double final_bw_wire = 0;  // BBR's estimate in wire bytes per ms
  std::optional<Duration> reached;  // when the estimate first came within 10 % of the bottleneck
  std::uint32_t rounds_at_reach = 0;
  std::uint64_t final_mtu = 0;
};

class Sim {
 public:
  static constexpr Duration kDelay = 10ms;      // one way
  static constexpr double kRate = 6000.0;       // wire bytes per ms at the bottleneck (48 Mbit/s)
  static constexpr Duration kReorderBy = 4ms;

  explicit Sim(const Scenario& sc) : sc_(sc), rng_(sc.seed) {
    a_.local_id = 1;
    a_.remote_id = 2;
    a_.remote_addr = kReceiverAddr;
    a_.connected = true;
    a_.bbr.min_rtt_stamp = T0;
    a_.next_seq = a_.remote_acked = sc.first_seq;
    actx_.state = a_cell_;
    actx_.local_id = 1;
    actx_.timers = &atimers_;
    b_.st().recv_next = sc.first_seq;
    b_.st().recv_window = kWindow;
  }

  Stats run() {
    now_ = T0;
    write_more();
    std::uint64_t events = 0;
    while (!(written_ == kTransfer && a_.sent_map.empty() && a_.send_queue.empty())) {
      if (now_ - T0 > 120s || failed_) {
        ADD_FAILURE() << sc_.name << ": transfer stuck at " << delivered_bytes_ << " bytes";
        break;
      }
      step();
      if (++events % 16 == 0) check_invariants();
    }
    check_invariants();
    EXPECT_EQ(delivered_bytes_, kTransfer) << sc_.name;
    EXPECT_EQ(a_.inflight_bytes, 0u);
    EXPECT_EQ(a_.lost_count + a_.sacked_count, 0u);
    EXPECT_TRUE(a_.send_order.empty() && a_.unsacked.empty() && a_.retransmit_queue.empty());
    EXPECT_EQ(a_.remote_acked, a_.next_seq);
    // Every write completed, once.
    std::uint64_t ok = 0;
    for (auto& rx : writes_) {
      auto r = rx.try_recv();
      if (r && r->has_value()) ++ok;
      EXPECT_FALSE(rx.try_recv().has_value());
    }
    stats_.writes_done = ok;
    EXPECT_EQ(ok, (kTransfer + kWriteSize - 1) / kWriteSize) << sc_.name;
    stats_.elapsed = now_ - T0;
    stats_.retransmits = a_.diag.retransmits;
    stats_.rto_count = a_.rto_count;
    stats_.final_bw_wire = a_.bbr.max_bw * static_cast<double>(a_.mtu);
    stats_.final_mtu = a_.mtu;
    return stats_;
  }

  StreamState& sender() { return a_; }

 private:
  // --- the link
  bool coin(double p) { return p > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
  Duration jitter() { return coin(sc_.reorder) ? kReorderBy : Duration(0); }

  void to_receiver(PacketBuf d) {
    const std::size_t wire = d.size() + kIpUdp;
    if (wire > sc_.path_mtu || coin(sc_.loss)) return;
    // The bottleneck serialises datagrams at kRate; the queue in front of it is unbounded.
    const Instant start = std::max(now_, link_free_);
    link_free_ = start + std::chrono::duration_cast<Duration>(std::chrono::duration<double, std::milli>(wire / kRate));
    data_.emplace(std::pair{link_free_ + kDelay + jitter(), seq_no_++}, std::move(d));
  }

  void to_sender(PacketBuf d) {
    if (coin(sc_.loss)) return;
    acks_.emplace(std::pair{now_ + kDelay + jitter(), seq_no_++}, std::move(d));
  }

  // --- the receiving end: its own intake, and a reader that takes every delivery at once
  void receive(PacketBuf d) {
    if (seq_diff(tw_test::read_u32(d, 12), b_.st().recv_next) < 0) ++stats_.duplicates;
    PacketMsg m{std::move(d), std::nullopt, kSenderAddr};
    const intake::IntakeResult r = intake::on_packet(b_.ctx, m, now_);
    intake::hand_over(b_.ctx, now_);
    read_all();
    if (r.ack) to_sender(header::build_ack(b_.st()));
  }

  // As the byte-stream reader does: every delivery taken opens the window, and an ACK tells the
  // peer when that is worth it.
  void read_all() {
    while (auto d = b_.delivered.try_recv()) {
      if (d->end) continue;
      deliver(std::span(d->buf.data() + d->offset, d->size()));
      StreamState& b = b_.st();
      recv_window::on_taken(b, d->held());
      if (recv_window::on_read(b, d->size(), now_)) to_sender(header::build_ack(b));
    }
  }

  void deliver(std::span<const std::uint8_t> payload) {
    for (std::uint8_t byte : payload) {
      if (byte != pattern(delivered_bytes_)) {
        ADD_FAILURE() << sc_.name << ": wrong byte at offset " << delivered_bytes_;
        failed_ = true;
        return;
      }
      ++delivered_bytes_;
    }
  }

  // --- the sending end, as its processor task would drive it
  void write_more() {
    const auto noop = [] {};
    while (written_ < kTransfer) {
      a_.writer_waker = noop;
      if (!incoming::write_room(a_)) return;  // parked until an acknowledgement makes room
      const bool idle = a_.send_queue.empty() && a_.sent_map.empty();
      if (idle) bbr::update(a_, now_);
      const std::uint64_t end = std::min(kTransfer, written_ + kWriteSize);
      const std::uint64_t max_payload = a_.mtu - a_.overhead();
      while (written_ < end) {
        const std::size_t n = static_cast<std::size_t>(std::min(max_payload, end - written_));
        std::vector<std::uint8_t> bytes(n);
        for (std::size_t i = 0; i < n; ++i) bytes[i] = pattern(written_ + i);
        PacketBuf d = tw_test::data_packet(a_.next_seq, bytes);
        a_.queued_bytes += d.size();
        a_.send_queue.push_back(QueuedPacket{std::move(d), *a_.remote_addr, a_.next_seq});
        ++a_.next_seq;
        written_ += n;
      }
      auto [tx, rx] = rt::oneshot<WriteResult>();
      a_.write_waiters.push_back(WriteWaiter{std::move(tx), a_.next_seq});
      writes_.push_back(std::move(rx));
      // A kick: at once when nothing is in flight, else through the pacing timer.
      if (a_.sent_map.empty()) {
        kick();
      } else {
        pacing_ = now_;
      }
    }
    a_.writer_waker.reset();
  }

  void kick() {
    send_step::SendStepOutput& out = step_out_;
    out.clear();
    send_step::run_locked(a_, now_, out);
    for (const auto& d : out.datagrams) {  // views into the sent map: copied as they leave
      PacketBuf copy(d.bytes.size());
      std::memcpy(copy.data(), d.bytes.data(), d.bytes.size());
      to_receiver(std::move(copy));
    }
    if (out.rto_arm) atimers_.arm(Timer::Rto, now_ + *out.rto_arm);
    const bool more = !a_.send_queue.empty() || a_.lost_count != 0 || !a_.sent_map.empty();
    if (more) pacing_ = out.pacing_delay ? std::optional(now_ + *out.pacing_delay) : std::nullopt;
  }

  // An acknowledgement reaches the sending end's intake, which moves its timers and finishes
  // the writes it covers.
  void on_ack(PacketBuf d) {
    PacketMsg m{std::move(d), std::nullopt, kReceiverAddr};
    (void)intake::on_packet(actx_, m, now_);
    intake::hand_over(actx_, now_);
    track_bbr();
    if (a_.writer_waker || written_ < kTransfer) write_more();
    if (!a_.send_queue.empty() || a_.lost_count != 0) kick();
  }

  void track_bbr() {
    if (trace_ && now_ - last_trace_ >= 10ms) {
      last_trace_ = now_;
      std::printf("t=%5lld mode=%d cwnd=%5u inflight=%5u pace=%6u max_bw=%.3f min_rtt=%u us queue=%4lld ms srtt=%u us round=%u\n",
                  static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(now_ - T0).count()),
                  static_cast<int>(a_.bbr.mode), a_.cwnd, a_.in_flight(), a_.pacing_bytes_per_ms, a_.bbr.max_bw,
                  a_.bbr.min_rtt,
                  static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(link_free_ - now_).count()),
                  a_.srtt_us, a_.bbr.round_count);
    }
    if (stats_.reached || a_.bbr.max_bw * static_cast<double>(a_.mtu) < 0.9 * kRate) return;
    stats_.reached = now_ - T0;
    stats_.rounds_at_reach = a_.bbr.round_count;
  }

  void step() {
    Instant next = Instant::max();
    if (!data_.empty()) next = std::min(next, data_.begin()->first.first);
    if (!acks_.empty()) next = std::min(next, acks_.begin()->first.first);
    if (pacing_) next = std::min(next, *pacing_);
    next = std::min({next, atimers_.due(Timer::Rto), atimers_.due(Timer::Loss)});
    ASSERT_NE(next, Instant::max()) << sc_.name << ": nothing left to happen";
    now_ = std::max(now_, next);
    if (!data_.empty() && data_.begin()->first.first <= now_) {
      PacketBuf d = std::move(data_.begin()->second);
      data_.erase(data_.begin());
      receive(std::move(d));
    } else if (!acks_.empty() && acks_.begin()->first.first <= now_) {
      PacketBuf d = std::move(acks_.begin()->second);
      acks_.erase(acks_.begin());
      on_ack(std::move(d));
    } else if (atimers_.fired(Timer::Rto, now_)) {
      // As the processor handles its time-out timer.
      rto::RtoOutcome out = rto::on_timeout(a_, now_);
      if (out.kind == rto::RtoOutcome::Kind::Failed) {
        failed_ = true;
        return;
      }
      atimers_.arm(Timer::Rto, now_ + out.rearm);
      pacing_ = now_;
    } else if (atimers_.fired(Timer::Loss, now_)) {
      atimers_.disarm(Timer::Loss, now_);
      rack::mark_lost(a_, now_);
      if (a_.lost_count != 0) pacing_ = now_;
    } else if (pacing_ && *pacing_ <= now_) {
      pacing_.reset();
      kick();
    }
  }

  void check_invariants() {
    std::uint32_t sacked = 0, lost = 0, live = 0;
    std::uint64_t bytes = 0;
    for (auto it = a_.sent_map.begin(); it != a_.sent_map.end(); ++it) {
      const auto& p = it.value();
      sacked += p.sacked;
      lost += p.lost;
      if (!p.sacked) bytes += p.datagram.size();
      if (!p.sacked && !p.lost) {
        ++live;
        ASSERT_TRUE(a_.send_order.contains(p.send_time, it.seq())) << it.seq();
      }
      ASSERT_EQ(a_.unsacked.contains(it.seq()), !p.sacked) << it.seq();
      ASSERT_EQ(a_.retransmit_queue.contains(it.seq()), p.lost) << it.seq();
    }
    ASSERT_EQ(a_.sacked_count, sacked);
    ASSERT_EQ(a_.lost_count, lost);
    ASSERT_EQ(a_.inflight_bytes, bytes);
    ASSERT_EQ(a_.send_order.size(), live);
  }

  Scenario sc_;
  std::mt19937_64 rng_;
  Instant now_ = T0;
  Instant link_free_ = T0;
  // TW_SIM_TRACE=1 prints the congestion state every 10 ms of simulated time.
  const bool trace_ = std::getenv("TW_SIM_TRACE") != nullptr;
  Instant last_trace_ = T0;
  std::uint64_t seq_no_ = 0;
  std::map<std::pair<Instant, std::uint64_t>, PacketBuf> data_;
  std::map<std::pair<Instant, std::uint64_t>, PacketBuf> acks_;

  static inline const SocketAddr kSenderAddr = SocketAddr::v4(10, 0, 0, 1, 5000);
  static inline const SocketAddr kReceiverAddr = SocketAddr::v4(10, 0, 0, 2, 5000);

  SharedState a_cell_ = std::make_shared<StreamCell>();
  StreamState& a_ = a_cell_->unlocked();
  ProcessorTimers atimers_{T0};
  intake::IntakeContext actx_;
  send_step::SendStepOutput step_out_;  // reused by every step, as the processor does
  std::uint64_t written_ = 0;
  std::vector<rt::OneshotReceiver<WriteResult>> writes_;
  std::optional<Instant> pacing_;
  bool failed_ = false;

  tw_test::IntakeEnd b_{2, 1, kSenderAddr, T0};
  std::uint64_t delivered_bytes_ = 0;

  Stats stats_;
};

// The payload bytes per ms the bottleneck carries at the full MTU.
constexpr double kPayloadRate = Sim::kRate * 1452 / 1500;

double goodput(const Stats& st) {
  return static_cast<double>(kTransfer) / std::chrono::duration<double, std::milli>(st.elapsed).count();
}

void print(const char* name, const Stats& st, const StreamState& a) {
  std::printf("%-13s %6.0f ms  goodput %5.0f B/ms  resent %5llu  rto %2u  dup %4llu  mtu %4llu  rtt max %3u ms\n", name,
              std::chrono::duration<double, std::milli>(st.elapsed).count(), goodput(st),
              static_cast<unsigned long long>(st.retransmits), st.rto_count,
              static_cast<unsigned long long>(st.duplicates), static_cast<unsigned long long>(st.final_mtu),
              a.diag.rtt_max / 1000);
}

class Transfer : public ::testing::TestWithParam<Scenario> {};

TEST_P(Transfer, ArrivesWholeAndEveryWriteCompletesOnce) {
  const Scenario& sc = GetParam();
  Sim sim(sc);
  const Stats st = sim.run();
  print(sc.name, st, sim.sender());
  EXPECT_EQ(st.final_mtu, sc.path_mtu >= 1500 ? 1500 : (sc.path_mtu - 1200) / 32 * 32 + 1200);
  // Random loss is not congestion: the link stays well used.
  EXPECT_GT(goodput(st), (sc.loss > 0.1 ? 0.5 : 0.75) * kPayloadRate);
}

INSTANTIATE_TEST_SUITE_P(
    Link, Transfer,
    ::testing::Values(Scenario{"loss1", 0.01, 0.01, 2, 1500, 0}, Scenario{"loss5", 0.05, 0.02, 3, 1500, 0},
                      Scenario{"loss20", 0.20, 0.02, 4, 1500, 0}, Scenario{"reorder", 0, 0.05, 5, 1500, 0},
                      // A path that drops datagrams above 1400 bytes, with sequence numbers that wrap.
                      Scenario{"mtu1400_wrap", 0.01, 0, 6, 1400, 0xFFFFF000u}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TransferBbr, CleanLinkReachesTheBottleneckWithinAFewRoundTrips) {
  Sim sim(Scenario{"clean", 0, 0, 1, 1500, 0});
  const Stats st = sim.run();
  print("clean", st, sim.sender());
  EXPECT_EQ(st.retransmits, 0u) << "nothing is lost on a clean link";
  EXPECT_EQ(st.final_mtu, 1500u);
  ASSERT_TRUE(st.reached) << "the estimate never came within 10 % of the bottleneck";
  const double rtts = std::chrono::duration<double, std::milli>(*st.reached).count() / 20.0;
  std::printf("bottleneck estimate within 10 %% after %.1f round trips (%u BBR rounds); final %.0f of %.0f B/ms\n",
              rtts, st.rounds_at_reach, st.final_bw_wire, Sim::kRate);
  EXPECT_LE(rtts, 10.0);
  // Millisecond intervals make the estimate err a little high, never low.
  EXPECT_GE(st.final_bw_wire, 0.95 * Sim::kRate);
  EXPECT_LE(st.final_bw_wire, 1.10 * Sim::kRate);
  EXPECT_GT(goodput(st), 0.9 * kPayloadRate);
  EXPECT_NE(sim.sender().bbr.mode, BbrMode::Startup);
  // Start-up fills the bottleneck's queue only up to its window target (2.89 times the
  // bandwidth-delay product plus what arrived early): no round trip beyond five base ones.
  EXPECT_LE(sim.sender().diag.rtt_max, 100'000u);
}

}  // namespace
