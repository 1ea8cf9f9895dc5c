#pragma once
// `StreamState`: everything one Drift stream knows, behind the stream's one lock, with the initial
// value of every field; `SentPacket`, the record of one sent datagram; `QueuedPacket`, a built
// datagram waiting in the send queue; `StreamOptions`, the settings applied after attach. The
// rules that read and write these fields live in the modules named beside each group.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "driftsock/error.hpp"
#include "driftsock/native/addr.hpp"
#include "driftsock/native/congestion/bbr_state.hpp"
#include "driftsock/native/congestion/pacing.hpp"
#include "driftsock/native/packet_buf.hpp"
#include "driftsock/native/registration.hpp"
#include "driftsock/native/rt_link.hpp"
#include "driftsock/native/socket_handle.hpp"
#include "driftsock/native/stream/budget.hpp"
#include "driftsock/native/stream/mtu_state.hpp"
#include "driftsock/native/stream/ring.hpp"
#include "driftsock/native/stream/seq.hpp"
#include "driftsock/native/stream/switches.hpp"
#include "rt/clock.hpp"
#include "rt/random.hpp"

namespace driftsock::native::stream {

using Instant = congestion::Instant;
using Duration = Instant::duration;

// The one-byte message that wakes a stream's processor task.
enum class StreamCommand : std::uint8_t { Kick = 0, Closing = 1 };

// Outcome of one write (or of the END of a shutdown), sent on its completion one-shot.
using WriteResult = std::expected<void, DriftError>;

// One item of the delivered-data channel: a data buffer (bytes `buf[offset..]`, in stream order,
// the buffer the datagram arrived in) or an end marker.
struct Delivery {
  PacketBuf buf;
  std::uint32_t offset = 0;
  bool end = false;

  std::size_t size() const noexcept { return end ? 0 : buf.size() - offset; }
  // The memory it keeps while it waits for the reader: its whole buffer, however few bytes of
  // it are payload.
  std::size_t held() const noexcept { return buf.capacity(); }
  static Delivery end_marker() { return Delivery{PacketBuf(), 0, true}; }
};

// A built datagram waiting in `send_queue`.
struct QueuedPacket {
  PacketBuf datagram;
  SocketAddr dest;  // 0.0.0.0:0 when queued before the stream knew its peer
  std::uint32_t seq = 0;
};

// One sent, not yet cumulatively acknowledged datagram (value of `sent_map`).
struct SentPacket {
  PacketBuf datagram;                          // header, padding and payload as sent
  std::optional<SocketAddr> destination;       // fixed destination, when it was fixed for the packet
  Instant send_time{};                         // when it was last sent
  std::optional<congestion::RateSnapshot> rate;
  std::uint32_t transmissions = 0;             // times sent again; 0 for a packet sent once
  bool sacked = false;
  bool mtu_probe = false;
  bool lost = false;
};

// A packet held in `reorder_buffer` until the gap before it is filled. The payload stays in the
// buffer the datagram arrived in.
struct HeldPacket {
  PacketBuf datagram;
  std::uint32_t payload_offset = 0;
  std::uint64_t arrival = 0;  // per-stream arrival number
  std::uint8_t kind = 0;      // flags & 0x03 (DATA, END)

  std::size_t payload_len() const noexcept {
    return datagram.size() > payload_offset ? datagram.size() - payload_offset : 0;
  }
};

// An entry of `write_waiters`: the one-shot of a write and the sequence number one past its last
// packet.
struct WriteWaiter {
  std::optional<OneshotTx<WriteResult>> done;
  std::uint32_t end_seq = 0;
};

// A path change waiting for the peer to acknowledge up to `seq`.
struct PendingPathChange {
  std::uint32_t seq = 0;
  std::optional<OneshotTx<Unit>> confirm;
  // The peer has been heard on the new path since the change: what was still aimed at the old
  // path has been sent over to the new one.
  bool peer_heard = false;
};

// Consulted on the first plausible packet of a listening stream: (socket, source port, source ip).
using FirewallHook = std::move_only_function<bool(DriftSocket, std::uint16_t, IpAddr)>;
// Told of every packet from a source other than `remote_addr`.
using PathHook = std::function<bool(const SocketAddr&)>;
// Asked, before the firewall hook, whether a listening stream's first packet may come from this
// source at all; a packet it turns down is dropped and the hook stays armed for the next one.
using SenderFilter = std::function<bool(const SocketAddr&)>;

// Receive-window auto-tuning state; present only while tuning is on.
struct RecvAuto {
  enum class Mode : std::uint8_t { GrowOnly, Shrink };
  struct ReaderBucket {
    std::uint64_t second = 0;
    std::uint64_t bytes = 0;
  };

  Mode mode = Mode::GrowOnly;
  std::uint32_t shrink_floor = 0;
  // Parameters copied from the switches at creation.
  std::uint32_t k = 2;
  bool pressure = false;
  std::uint32_t rwg = 4;     // seconds
  std::uint32_t rwt = 0;     // KiB
  std::uint32_t rwc = 8192;  // KiB

  std::optional<Instant> epoch_start;
  std::uint64_t epoch_delivered = 0;
  std::uint64_t epoch_read = 0;

  std::optional<Duration> min_rtt;
  std::uint64_t marker_target = 0;
  std::optional<Instant> marker_at;  // the RTT marker is present when this is

  std::uint64_t total_delivered = 0;

  std::optional<Instant> reader_start;
  std::array<ReaderBucket, 4> buckets{};

  std::optional<Instant> shrink_start;
  std::uint32_t shrink_epochs = 0;
  std::uint64_t shrink_taken = 0;
  std::uint64_t shrink_taken_max = 0;

  std::uint64_t pressure_acc = 0;

  // Counters behind the receive diagnostics line.
  std::uint64_t ep = 0;
  std::uint64_t grow = 0;
  std::uint64_t tkmax = 0;
  std::uint64_t pg = 0;
  std::uint64_t pgd = 0;
  std::uint64_t last_holders = 0;
};

// Counters behind the diagnostic lines; only those lines read them.
struct StreamDiag {
  // totals, never reset
  std::uint64_t rx = 0;             // packets that reached the packet intake
  std::uint64_t lost_total = 0;     // packets marked lost in total
  std::uint64_t sacked_total = 0;   // selective acknowledgements counted
  std::uint64_t marks_ack = 0;      // lost-marks by cause
  std::uint64_t marks_timer = 0;
  std::uint64_t marks_enter = 0;
  std::uint64_t marks_rto = 0;
  std::uint64_t retransmits = 0;    // packets sent again
  // since the last ZP line
  std::uint64_t rtt_n = 0;
  std::uint32_t rtt_last = 0;  // microseconds
  std::uint32_t rtt_max = 0;
  std::uint64_t rtt_dq_max_us = 0;
  std::uint64_t cum_n = 0;
  std::uint64_t sack_lookups = 0;
  std::uint64_t rack_visits = 0;
  std::uint64_t rack_calls = 0;
  std::uint64_t rack_visited_max = 0;
  std::uint64_t rwl = 0;            // send steps limited by the window
  std::vector<std::uint32_t> dq_samples;  // queue-delay samples (at most 8192 used)
  std::uint64_t dq_n = 0;           // queue-delay samples taken since the last ZP line
  std::uint64_t proc_n = 0;         // packets that reached the packet intake, never reset
  std::uint64_t q_last = 0;
  std::uint64_t q_max = 0;
  std::array<std::uint32_t, 25> ap_hist{};
  std::uint64_t ap_sum_us = 0;
  std::uint64_t ap_max_us = 0;
  std::optional<Instant> zp_start;
  std::optional<Instant> zp_last;
  // receive side (ZR)
  std::optional<Instant> zr_first;
  std::optional<Instant> zr_last;
  bool zr_final_printed = false;
  std::optional<std::uint32_t> adv_min;
  std::uint64_t ooo_max = 0;
  std::uint64_t rx_bytes = 0;
  std::uint64_t rx_packets = 0;
  std::uint64_t rd_base = 0;
  std::uint64_t rw_n = 0;
  std::optional<std::uint64_t> rw_last_us;
  std::optional<std::uint64_t> rw_min_us;
  std::uint64_t rw_bytes = 0;
  std::optional<Instant> rw_start;
  std::uint32_t rw_window = 0;
  std::uint64_t first_delivery_wall_ms = 0;
  std::uint64_t last_delivery_wall_ms = 0;
  std::uint64_t data_since_reset = 0;
};

struct StreamState {
  // Plain initial values: no channels, no socket, no budget. `native::stream::handle::build`
  // adds the channels and what the transport switches say.
  StreamState();
  StreamState(const StreamState&) = delete;
  StreamState& operator=(const StreamState&) = delete;
  ~StreamState();

  // --- identity and path
  std::uint32_t local_id = 0;
  std::uint32_t remote_id = 0;
  std::optional<SocketAddr> remote_addr;
  std::shared_ptr<UdpSocket> udp_socket;
  std::optional<UnboundedTx<StreamCommand>> command_sender;
  std::shared_ptr<PathHook> path_hook;
  FirewallHook firewall_hook;  // empty when none
  std::shared_ptr<const SenderFilter> sender_filter;  // none: any source may reach the hook
  std::optional<DriftSocket> firewall_socket;
  // The hook has been taken out to judge a first packet and has not answered yet: writes still
  // queue for the peer, as they do while the hook waits.
  bool hook_deciding = false;
  std::optional<WatchTx<bool>> control_watch;  // closed flag
  std::vector<SocketRegistration> registrations;
  std::vector<OneshotTx<Unit>> peer_waiters;
  bool connected = false;

  // --- sequence numbers
  std::uint32_t next_seq = 0;
  std::uint32_t recv_next = 0;
  std::uint32_t remote_acked = 0;
  std::optional<std::uint32_t> end_seq;
  std::optional<PendingPathChange> pending_path_change;
  std::optional<OneshotTx<Unit>> end_signal;

  // --- send side
  Ring<QueuedPacket> send_queue;
  std::uint64_t queued_bytes = 0;
  SeqRing<SentPacket> sent_map;
  SendOrder<Instant> send_order;
  SeqRingSet unsacked;
  SeqSet retransmit_queue;
  std::uint64_t inflight_bytes = 0;
  std::uint32_t sacked_count = 0;
  std::uint32_t lost_count = 0;
  std::optional<std::uint32_t> highest_sacked;
  // Set while the processor sends views of packets in `sent_map` (outside the lock): whoever
  // discards the sent packets then parks their bytes in `sent_given_up`, freed once the sends
  // are done.
  bool transmitting = false;
  // A writer put the first packet in flight itself: the processor owes the RTO timer.
  bool rto_owed = false;
  std::vector<PacketBuf> sent_given_up;
  Ring<WriteWaiter> write_waiters;
  std::optional<Waker> writer_waker;
  std::uint64_t send_buffer = 262144;
  std::uint32_t send_window_cap = 4294967295u;
  std::uint32_t remote_window = 4194304;
  bool window_probe_pending = false;

  // --- round trip and retransmission time-out
  // Round trips in microseconds (0: no sample yet); the time-out in milliseconds.
  std::uint32_t srtt_us = 0;
  std::uint32_t rttvar_us = 0;
  std::uint32_t rto_ms = 1000;
  std::uint32_t rto_timeouts = 0;
  std::uint32_t rto_count = 0;

  // --- loss detection
  std::optional<std::uint32_t> min_rtt_us;
  std::optional<std::uint32_t> rack_end;
  Duration rack_rtt{0};
  std::optional<Instant> rack_xmit_time;
  bool reordering_seen = false;
  std::uint32_t rack_examined = 0;

  // --- congestion control
  std::uint32_t cwnd = 10;
  std::uint32_t ssthresh = 65535;
  std::uint32_t max_payload = 1152;
  std::uint32_t pacing_bytes_per_ms = 0;
  std::uint8_t ca_state = 1;  // 1 open, 2 loss recovery, 3 loss after a time-out
  std::uint32_t recovery_point = 0;
  std::uint32_t delivered = 0;
  std::optional<Instant> delivered_time;
  std::optional<Instant> first_tx_time;
  std::uint32_t lost_total = 0;
  std::uint32_t app_limited = 4294967295u;
  congestion::BbrState bbr;
  congestion::Pacer pacer;

  // --- path MTU
  std::uint64_t mtu = 1200;
  std::uint64_t mtu_probe_size = 1232;
  std::uint64_t mtu_max = 1500;
  MtuState mtu_state = MtuState::Base;
  bool mtu_probe_due = false;
  std::uint32_t mtu_probe_failures = 0;

  // --- receive side
  SeqMap<HeldPacket> reorder_buffer;
  std::uint64_t arrival_counter = 0;
  std::optional<UnboundedTx<Delivery>> data_sender;
  std::uint32_t recv_window = 4194304;
  std::uint32_t recv_window_cap = 4194304;
  std::optional<std::uint32_t> advertised_window;
  std::uint64_t reorder_bytes = 0;
  std::uint64_t unread_bytes = 0;
  // The buffer memory behind unread_bytes (Delivery::held), which bounds what a peer sending
  // tiny packets to a reader that does not read can make the process keep.
  std::uint64_t unread_held = 0;
  std::shared_ptr<ReceiveBudget> recv_budget;
  std::uint64_t budget_charge = 0;
  std::optional<RecvAuto> recv_auto;
  std::optional<Instant> last_receive;
  std::uint64_t delivered_bytes = 0;
  std::optional<Instant> last_delivery;

  // --- flags
  bool end_acked = false;
  bool remote_ended = false;
  bool app_dropped = false;
  bool aborted = false;
  bool destroy_sent = false;

  // --- diagnostics
  StreamDiag diag;

  // Where the stream reads time: its socket's runtime clock once it is attached to one.
  rt::Clock clock;
  // The switches of the settings the stream was made with; none: the process's own, each read
  // from the environment when first needed.
  std::optional<fix::TransportSwitches> switches;
  // Where the stream draws random values; none: the process's secure source.
  std::shared_ptr<rt::Random> random;

  // The per-packet overhead for the current remote address: 48 (IPv4) or 68 (IPv6 or none).
  std::uint32_t overhead() const noexcept {
    return remote_addr && remote_addr->is_v4() ? kOverheadV4 : kOverheadV6;
  }
  // The seq carried by ACK, SACK, MESSAGE and WINDOW_PROBE: the front of the send queue, else
  // `next_seq`.
  std::uint32_t frontier() const noexcept { return send_queue.empty() ? next_seq : send_queue.front().seq; }
  // Packets in flight: entries of `sent_map` neither selectively acknowledged nor lost.
  std::uint32_t in_flight() const noexcept {
    return static_cast<std::uint32_t>(sent_map.size()) - sacked_count - lost_count;
  }
};

// The lock-guarded, shared stream record.
class StreamCell {
 public:
  class Guard {
   public:
    explicit Guard(StreamCell& c) : lk_(c.mu_), st_(&c.state_) {}
    StreamState* operator->() const noexcept { return st_; }
    StreamState& operator*() const noexcept { return *st_; }
    void unlock() { lk_.unlock(); }
    void lock() { lk_.lock(); }

   private:
    std::unique_lock<std::mutex> lk_;
    StreamState* st_;
  };

  StreamCell() = default;
  Guard lock() { return Guard(*this); }
  // For tests and single-owner set-up only: the state without the lock.
  StreamState& unlocked() noexcept { return state_; }

 private:
  std::mutex mu_;
  StreamState state_;
};

using SharedState = std::shared_ptr<StreamCell>;

// Fills what creation takes from the transport switches: the local id, receive-window
// auto-tuning ("rwa", and with it "rwp", "rwg", "rwt", "rwc"), the pacer's debt mode, the shared
// receive budget, and the creation instant that stamps the BBR minimum RTT.
// `switches` null: the process's own.
void fill_from_switches(StreamState& s, std::uint32_t local_id, Instant now, const fix::TransportSwitches* switches,
                        std::shared_ptr<ReceiveBudget> budget);

// Settings applied with `native::stream::configure`; absent fields change nothing.
struct StreamOptions {
  std::optional<std::uint64_t> send_buffer;
  std::optional<std::uint32_t> recv_window;  // cap; below 65537 becomes 65536
  std::optional<std::uint32_t> send_window;  // below 4097 becomes 4096
  std::optional<bool> auto_window;
  std::optional<std::uint32_t> auto_window_request;  // non-zero requests auto-tuning too
  std::shared_ptr<ReceiveBudget> recv_budget;
};

}  // namespace driftsock::native::stream
