#pragma once
// Chanmux: several message channels over one secret stream.
//
// A channel is named by a protocol text and an optional id, and opens once both peers have opened
// the same pair. Every secret-stream message carries exactly one frame (all integers are compact
// uints):
//
//   message  channel (>= 1), type, payload (the rest)
//   batch    0, 0, first channel, items: n > 0 then n bytes (type + payload), or 0 then a channel
//   open     0, 1, channel, protocol (length + UTF-8), id (length + bytes), handshake (the rest)
//   reject   0, 2, channel of the refused open
//   close    0, 3, channel
//
// The state (`Chanmux`) is a plain value driven by one task: `handle_frame` applies a received
// frame, `dispatch` applies a command of a channel handle, and both append the frames to send to
// an outgoing queue. Nothing here does I/O except `run`, the session loop over a secret stream.
//
// The peer cannot make this side hold more than it allows: a channel id above 65535 names no
// channel (an open with one is rejected; a message, close or reject for one is dropped), at most
// `Limits::max_remote_channels` peer channels exist at once (further opens are rejected), what is
// held for peer channels that no local open has taken yet (handshakes and early messages) is
// capped by `Limits::max_held_bytes` (the channel that would pass the cap is rejected), and a
// channel whose handle falls `Limits::max_channel_backlog` behind makes the session stop reading
// (and stop delivering a batch part-way) until it catches up. Pairing entries live only while a
// channel waits in them.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "meshquill-dht/compact_encoding.hpp"
#include "meshquill-dht/error.hpp"
#include "rt/channel.hpp"
#include "rt/oneshot.hpp"
#include "rt/semaphore.hpp"

namespace meshquill_dht {
class SecretStream;
}

namespace meshquill_dht::chanmux {

using Bytes = std::vector<std::uint8_t>;

// The highest channel id either side's channels may have: the local side never hands out more ids
// than this, and a larger id in a received frame names no channel.
inline constexpr std::uint64_t MAX_CHANNEL_ID = 65535;

struct Limits {
  // Peer channels (paired or waiting for a local open) alive at once.
  std::size_t max_remote_channels = 1024;
  // Bytes held for peer channels that no local open has taken yet: their handshakes and the
  // messages that arrived early, over all such channels together.
  std::size_t max_held_bytes = 1 << 20;
  // Bytes of messages delivered to one channel and not yet taken by its handle. Above this the
  // session stops reading the stream until the handle catches up (or closes or drops the
  // channel), so the peer meets the transport's flow control instead of filling memory.
  std::size_t max_channel_backlog = 4 << 20;
};

// What a channel's handle has not taken yet, shared by the session and the handle.
struct Backlog {
  std::atomic<std::size_t> bytes{0};
  std::atomic<bool> waiting{false};  // the session waits for this channel to drain
};

// What a channel's handle receives, in order.
struct ChannelEvent {
  // Both sides have opened the channel; carries the peer's handshake.
  struct Opened {
    std::optional<Bytes> handshake;
    friend bool operator==(const Opened&, const Opened&) = default;
  };
  struct Message {
    std::uint32_t type = 0;
    Bytes payload;
    friend bool operator==(const Message&, const Message&) = default;
  };
  // The channel is closed; `by_peer` is false only when the local side closed it.
  struct Closed {
    bool by_peer = true;
    friend bool operator==(const Closed&, const Closed&) = default;
  };
  std::variant<Opened, Message, Closed> value;

  template <class V>
  const V* get_if() const noexcept {
    return std::get_if<V>(&value);
  }
  friend bool operator==(const ChannelEvent&, const ChannelEvent&) = default;
};

// Readable events, for logs and test failures: short payloads as text when they are printable,
// others as their size and first bytes in hex.
std::ostream& operator<<(std::ostream& os, const ChannelEvent::Opened& e);
std::ostream& operator<<(std::ostream& os, const ChannelEvent::Message& e);
std::ostream& operator<<(std::ostream& os, const ChannelEvent::Closed& e);
std::ostream& operator<<(std::ostream& os, const ChannelEvent& e);

// What one queued or held message counts besides its payload: its event in a channel queue (whose
// ring may stand half empty) and the payload's own allocation, so that a flood of empty messages
// is bounded by what it really costs.
inline constexpr std::size_t MESSAGE_OVERHEAD = 2 * sizeof(ChannelEvent) + 32;

// Bytes of messages that channel handles of one session may have queued and the session not yet
// encoded for writing (each counting MESSAGE_OVERHEAD besides its payload). A send waits for room
// beyond this, so that a peer that does not read makes senders wait instead of filling memory;
// the session itself writes no more than its own bound ahead.
inline constexpr std::size_t MAX_PENDING_SEND = 4 << 20;

// What the session hands back for an open: the channel's event queue and its local id. `serial`
// tells this channel apart from a later one that reuses the id; commands carry it.
struct OpenReply {
  rt::UnboundedReceiver<ChannelEvent> events;
  std::uint32_t local_id = 0;
  std::uint64_t serial = 0;
  std::shared_ptr<Backlog> backlog;
};

// A command from a channel handle to the session.
struct MuxCommand {
  struct Open {
    std::string protocol;
    std::optional<Bytes> id;
    std::optional<Bytes> handshake;
    rt::OneshotSender<std::expected<OpenReply, ChanmuxError>> reply;
  };
  struct Send {
    std::uint32_t local_id = 0;
    std::uint64_t serial = 0;
    std::uint32_t type = 0;
    Bytes payload;
    rt::SemaphorePermit room;  // the message's share of MAX_PENDING_SEND, back once encoded
  };
  struct Close {
    std::uint32_t local_id = 0;
    std::uint64_t serial = 0;
  };
  struct Cork {};
  struct Uncork {};
  // A channel whose backlog the session waits on has been drained a little (or let go).
  struct Resume {};
  std::variant<Open, Send, Close, Cork, Uncork, Resume> value;
};

struct LocalChannel {
  std::string protocol;
  std::optional<Bytes> id;
  std::string key;  // channel_key(protocol, id)
  std::uint64_t serial = 0;
  bool paired = false;
  std::uint32_t remote_id = 0;
  rt::UnboundedSender<ChannelEvent> events;
  std::shared_ptr<Backlog> backlog = std::make_shared<Backlog>();
  bool opened = false;
  bool closed = false;
};

struct RemoteChannel {
  std::string key;
  bool paired = false;
  // Paired: the local channel (slot index and serial).
  std::uint32_t local_index = 0;
  std::uint64_t local_serial = 0;
  // Waiting for a local open: the peer's handshake and its messages, in arrival order.
  std::optional<Bytes> handshake;
  std::vector<ChannelEvent::Message> pending;
  std::size_t held_bytes = 0;  // what this record counts against Limits::max_held_bytes
};

// One local channel slot. A slot whose channel the peer closed is retired: its channel is
// released, but its id is not handed out again, since the peer may still hold its own record
// under that id and would take a new open with it for a duplicate.
struct LocalSlot {
  std::unique_ptr<LocalChannel> channel;
  bool retired = false;
};

struct PairingEntry {
  std::vector<std::uint32_t> local_ids;   // local opens waiting for the peer's
  std::vector<std::uint32_t> remote_ids;  // peer opens waiting for a local one
};

// The part of a received batch frame not yet delivered: delivery stops at a channel whose handle
// lags too far behind and goes on once it has caught up, so that one large batch cannot pile up
// more than the backlog limit. The frame was checked whole before its first item went out.
struct PendingBatch {
  EncodingState rest;     // cursor at the next item or channel switch
  std::uint32_t channel;  // the channel in force
};

// The state of one session.
struct Chanmux {
  explicit Chanmux(Limits limits = {}) : limits(limits) {}

  Limits limits;
  std::vector<LocalSlot> local_channels;  // index = local id - 1
  std::vector<std::uint32_t> free_local;  // freed slot indexes; the last one is reused first
  std::unordered_map<std::uint32_t, RemoteChannel> remote_channels;  // by the peer's id
  std::unordered_map<std::string, PairingEntry> pairing;
  std::size_t held_bytes = 0;
  std::uint32_t cork_depth = 0;
  std::vector<std::pair<std::uint32_t, Bytes>> batch_items;  // (local id, type + payload)
  std::uint64_t next_serial = 1;
  std::vector<std::uint32_t> delivered;  // slot indexes that received messages (the loop clears it)
  std::optional<PendingBatch> batch;     // a batch waiting for a lagging channel
  EncodingState header;                  // the start of the frame being read (storage reused)

  // The live local channel with this id, or null.
  LocalChannel* local(std::uint32_t local_id) noexcept;
};

using ChanmuxState = Chanmux;
using ChanmuxCommand = MuxCommand;

// Frames to send, oldest first; each is one secret-stream message.
using OutQueue = std::deque<Bytes>;

// The pairing key: the protocol, "##", then the id in lowercase hex (two digits per byte). An
// absent and an empty id give the same key.
std::string channel_key(std::string_view protocol, const std::optional<Bytes>& id);

Bytes encode_open(std::uint32_t local_id, std::string_view protocol, const std::optional<Bytes>& id,
                  const std::optional<Bytes>& handshake);
Bytes encode_message(std::uint32_t local_id, std::uint32_t type, std::span<const std::uint8_t> payload);
Bytes encode_reject(std::uint32_t channel);
Bytes encode_close(std::uint32_t local_id);

// Read the protocol text (invalid UTF-8 sequences become U+FFFD) and the id (empty: none) of an
// open frame at the cursor.
std::expected<std::string, EncodingError> decode_protocol(EncodingState& state);
std::expected<std::optional<Bytes>, EncodingError> decode_id(EncodingState& state);

// Applies one received frame. A batch may stop part-way (`batch_pending`); the caller takes no
// further frame until `resume_batch` has delivered the rest (should it, the rest goes first).
std::expected<void, ChanmuxError> handle_frame(std::span<const std::uint8_t> frame, Chanmux& mux, OutQueue& out);

// Whether a received batch still has items to deliver.
bool batch_pending(const Chanmux& mux) noexcept;
// Goes on delivering the pending batch, up to the next channel that lags too far behind. An
// item whose type cannot be read ends the session, as `handle_frame` would.
std::expected<void, ChanmuxError> resume_batch(Chanmux& mux, OutQueue& out);

// Applies one command of a channel handle.
void dispatch(MuxCommand command, Chanmux& mux, OutQueue& out);

// Marks every local channel closed and posts Closed (by the peer) to each that was still open.
void close_all_channels(Chanmux& mux);

// Delivers one received message to the peer channel `remote_id`.
void deliver_to_slot(Chanmux& mux, std::uint32_t remote_id, std::uint32_t type, Bytes payload,
                     OutQueue& out);

// ---------------------------------------------------------------------------------------------
// Handles and the session loop.

class ChanmuxHandle;

// An open (or opening) channel. Move-only; closing is explicit (`close`), and dropping the
// handle without closing leaves the channel open until the session ends.
class Channel {
 public:
  Channel(std::string protocol, std::optional<Bytes> id, rt::UnboundedSender<MuxCommand> commands,
          rt::Semaphore room, OpenReply reply);
  Channel(Channel&&) noexcept = default;
  Channel& operator=(Channel&&) noexcept = default;

  const std::string& protocol() const noexcept { return protocol_; }
  const std::optional<Bytes>& id() const noexcept { return id_; }
  std::uint32_t local_id() const noexcept { return local_id_; }

  // Queues one message, first waiting for room among the session's pending sends. Fails with
  // StreamClosed once the session has ended, and with Internal "operation aborted" when the wait
  // for room was cancelled (nothing queued).
  asio::awaitable<std::expected<void, ChanmuxError>> send(std::uint32_t type, std::vector<std::uint8_t> payload);
  // Queues one message when there is room now: false (and nothing queued) when there is not.
  std::expected<bool, ChanmuxError> try_send(std::uint32_t type, std::vector<std::uint8_t>& payload);
  // The next event, or nothing once the session stopped feeding this channel (or when the wait
  // was cancelled: the event stays for the next call).
  asio::awaitable<std::optional<ChannelEvent>> next_event();
  // Takes events until Opened and returns the peer's handshake. Closed first: ChannelClosed;
  // the end of the events: StreamClosed; a cancelled wait: Internal "operation aborted". Messages
  // before Opened are dropped.
  asio::awaitable<std::expected<std::optional<Bytes>, ChanmuxError>> wait_opened();
  // Queues the close once.
  void close();
  // Bytes delivered to this channel and not yet taken.
  std::size_t backlog_bytes() const noexcept { return backlog_ ? backlog_->bytes.load() : 0; }

  ~Channel();

 private:
  void took(const ChannelEvent& event);

  std::string protocol_;
  std::optional<Bytes> id_;
  rt::UnboundedSender<MuxCommand> commands_;
  rt::Semaphore room_;
  rt::UnboundedReceiver<ChannelEvent> events_;
  std::uint32_t local_id_ = 0;
  std::uint64_t serial_ = 0;
  std::shared_ptr<Backlog> backlog_;
  bool close_queued_ = false;
};

// The cloneable sending end of a session's command queue; the session ends when the last clone
// is gone.
class ChanmuxHandle {
 public:
  explicit ChanmuxHandle(rt::UnboundedSender<MuxCommand> commands)
      : commands_(std::move(commands)), room_(MAX_PENDING_SEND) {}

  // Opens a channel; StreamClosed when the session has ended, Internal "operation aborted" when
  // the wait for the reply was cancelled.
  asio::awaitable<std::expected<Channel, ChanmuxError>> open_channel(
      std::string protocol, std::optional<Bytes> id = std::nullopt,
      std::optional<Bytes> handshake = std::nullopt);
  // While corked, messages are held back and leave together as one batch frame at the last
  // uncork. False once the session has ended.
  bool cork();
  bool uncork();

  bool is_closed() const { return commands_.is_closed(); }
  const rt::UnboundedSender<MuxCommand>& sender() const noexcept { return commands_; }

 private:
  rt::UnboundedSender<MuxCommand> commands_;
  rt::Semaphore room_;  // shared by every channel of the session
};

// A new session's command queue: the handle, and the receiving end for `run`.
std::pair<ChanmuxHandle, rt::UnboundedReceiver<MuxCommand>> session();

// How a session ended (Cancelled: the loop itself was cancelled; no channel got Closed).
enum class RunEnd { StreamEof, ReadError, WriteError, FrameError, HandlesDropped, Cancelled };

// Serves one session over `stream` until it ends: writes the queued frames, then waits for the
// next message or the next command, applies it, and repeats. Every end closes all channels. The
// session shares the stream, so its owner may let go of it while the session runs.
asio::awaitable<RunEnd> run(std::shared_ptr<SecretStream> stream, rt::UnboundedReceiver<MuxCommand> commands,
                            Limits limits = {});

}  // namespace meshquill_dht::chanmux

namespace meshquill_dht {
using chanmux::ChanmuxCommand;
using chanmux::ChanmuxHandle;
using chanmux::ChanmuxState;
}  // namespace meshquill_dht
