/*
 * Multiplexes many protocol channels over one ordered stream of frames, without doing I/O itself.
 * Received frames enter through handle_frame and local commands through dispatch; both change the
 * one Chanmux, which has no lock here, and append outgoing frames to the caller's queue. A channel
 * opens when both sides have opened the same key, and whichever came first waits in the pairing
 * table. Messages that arrive before that are held under a session-wide byte budget; later ones go
 * to the channel's event queue and count in its backlog. A batch may stop at a lagging channel
 * until resume_batch or the next frame continues it.
 */
#include "meshquill-dht/chanmux.hpp"

#include <algorithm>
#include <limits>
#include <ostream>
#include <utility>

#include <fmt/format.h>

#include "meshquill-dht/compact_encoding.hpp"
#include "diag/diag.hpp"
#include "jsval/utf8.hpp"

namespace meshquill_dht::chanmux {

namespace ce = compact_encoding;

namespace {

// These values follow a leading channel number of 0, which marks a control frame. Any other
// leading number is the sender's channel id, and a message type follows it.
constexpr std::uint64_t CONTROL_BATCH = 0;
constexpr std::uint64_t CONTROL_OPEN = 1;
constexpr std::uint64_t CONTROL_REJECT = 2;
constexpr std::uint64_t CONTROL_CLOSE = 3;

ChanmuxError invalid_frame(std::string text) {
  return ChanmuxError(ChanmuxError::InvalidFrame{std::move(text)});
}

// No channel has id 0 on either side, so a frame that names 0 finds none.
constexpr std::uint32_t NO_CHANNEL = 0;

// A channel id of a received frame. An id above MAX_CHANNEL_ID names no channel of this session
// and reads as NO_CHANNEL: the frame then does what it does for a channel that does not exist (a
// message or batch item is dropped, a close or reject changes nothing) and the session goes on.
std::expected<std::uint32_t, ChanmuxError> read_channel(EncodingState& st) {
  auto v = ce::decode_uint(st);
  if (!v) return std::unexpected(ChanmuxError(v.error()));
  if (*v > MAX_CHANNEL_ID) return NO_CHANNEL;
  return static_cast<std::uint32_t>(*v);
}

// An oversized type is an error for the caller, unlike an oversized channel id, which read_channel
// turns into NO_CHANNEL.
std::expected<std::uint32_t, ChanmuxError> read_type(EncodingState& st) {
  auto v = ce::decode_uint(st);
  if (!v) return std::unexpected(ChanmuxError(v.error()));
  if (*v > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(invalid_frame(fmt::format("message type out of range: {}", *v)));
  }
  return static_cast<std::uint32_t>(*v);
}

// The channel is 64 bits wide so that a refused id above MAX_CHANNEL_ID can be sent back
// unchanged. The 2 in the size stands for the leading 0 and the control number, one byte each.
Bytes encode_control(std::uint64_t control, std::uint64_t channel) {
  auto st = EncodingState::with_size(2 + ce::uint_size(channel));
  ce::encode_uint(st, 0);
  ce::encode_uint(st, control);
  ce::encode_uint(st, channel);
  return std::move(st).finish();
}

// The end is st.end and not the buffer's end, so inside a batch, where deliver_batch narrows
// st.end, this copies one item's payload and not the items after it.
Bytes rest_of(const EncodingState& st) {
  if (st.start >= st.end) return {};
  return Bytes(st.buffer.begin() + static_cast<std::ptrdiff_t>(st.start),
               st.buffer.begin() + static_cast<std::ptrdiff_t>(st.end));
}

// The result of send is ignored for Opened and Closed: they add nothing to the backlog, so a
// failed send leaves nothing to undo.
void post(LocalChannel& ch, ChannelEvent::Opened e) { ch.events.send(ChannelEvent{std::move(e)}); }
void post(LocalChannel& ch, ChannelEvent::Closed e) { ch.events.send(ChannelEvent{std::move(e)}); }

// Counted before it is queued, so that the handle never takes more than was counted.
void post_message(Chanmux& mux, std::uint32_t index, LocalChannel& ch, ChannelEvent::Message m) {
  const std::size_t cost = m.payload.size() + MESSAGE_OVERHEAD;
  ch.backlog->bytes.fetch_add(cost);
  if (ch.events.send(ChannelEvent{std::move(m)})) {
    // Notes which channel got something, so that its backlog can be looked at after the frame. An
    // index may appear more than once.
    mux.delivered.push_back(index);
  } else {
    // The receiver has gone, so nobody will take the message and its cost is given back.
    ch.backlog->bytes.fetch_sub(cost);
  }
}

template <class Id>
void erase_first(std::vector<Id>& ids, Id id) {
  // Removes one occurrence and keeps the order of the others, which is the order in which they
  // pair.
  auto it = std::find(ids.begin(), ids.end(), id);
  if (it != ids.end()) ids.erase(it);
}

// Removes a waiting id from its pairing entry and drops the entry once nobody waits in it.
void purge_waiting(Chanmux& mux, const std::string& key, std::uint32_t id, bool local) {
  auto it = mux.pairing.find(key);
  if (it == mux.pairing.end()) return;
  erase_first(local ? it->second.local_ids : it->second.remote_ids, id);
  if (it->second.local_ids.empty() && it->second.remote_ids.empty()) mux.pairing.erase(it);
}

// Takes the oldest id waiting on one side (`local` or the peer's) of the pairing entry `key`.
std::optional<std::uint32_t> take_waiting(Chanmux& mux, const std::string& key, bool local) {
  auto it = mux.pairing.find(key);
  if (it == mux.pairing.end()) return std::nullopt;
  std::vector<std::uint32_t>& ids = local ? it->second.local_ids : it->second.remote_ids;
  if (ids.empty()) return std::nullopt;
  const std::uint32_t id = ids.front();
  // Taken from the front: if 3 and then 5 wait under a key, the next open from the other side
  // pairs with 3. Two channels with equal keys thus pair in the order they were opened.
  ids.erase(ids.begin());
  // Erasing the entry also ends the life of ids, which is why the id was copied out before.
  if (it->second.local_ids.empty() && it->second.remote_ids.empty()) mux.pairing.erase(it);
  return id;
}

// Pairs the peer channel `r` with the local channel at `index`, whichever side opened first: the
// channel opens with the peer's handshake, then gets what the peer sent meanwhile.
void pair_channels(Chanmux& mux, std::uint32_t r, RemoteChannel& rec, std::uint32_t index, LocalChannel& ch) {
  rec.paired = true;
  rec.local_index = index;
  // The index alone is not enough, because a freed slot can be given to a new channel. The serial
  // tells the two apart.
  rec.local_serial = ch.serial;
  // The messages leave the session's held budget here and are counted again, one by one, in the
  // channel's own backlog by post_message.
  mux.held_bytes -= rec.held_bytes;
  rec.held_bytes = 0;
  auto pending = std::move(rec.pending);
  rec.pending.clear();
  ch.paired = true;
  ch.remote_id = r;
  ch.opened = true;
  // Opened is queued before the held messages, so the handle sees the handshake first and then the
  // messages in the order they came.
  post(ch, ChannelEvent::Opened{std::move(rec.handshake)});
  rec.handshake.reset();
  for (auto& m : pending) post_message(mux, index, ch, std::move(m));
  DIAG_DEBUG("meshquill_dht::chanmux", "chanmux channel fully opened", diag::f("protocol", ch.protocol),
             diag::f("local_id", index + 1), diag::f("remote_id", r));
}

// Frees the peer channel record `remote_id`, with whatever it held and its pairing wait.
void free_remote(Chanmux& mux, std::uint32_t remote_id) {
  auto it = mux.remote_channels.find(remote_id);
  if (it == mux.remote_channels.end()) return;
  // Only an unpaired record still waits in the pairing table; a paired one had its id taken out by
  // take_waiting.
  if (!it->second.paired) purge_waiting(mux, it->second.key, remote_id, false);
  mux.held_bytes -= it->second.held_bytes;
  mux.remote_channels.erase(it);
}

// Refuses a peer channel: its record goes, and the peer learns it with a reject frame.
void reject_remote(Chanmux& mux, std::uint32_t remote_id, OutQueue& out) {
  // The record's bytes and its wait are released before the reject is queued. References into the
  // record are invalid after this call.
  free_remote(mux, remote_id);
  out.push_back(encode_reject(remote_id));
}

// The record paired with this local channel, if it still points at it.
void free_paired_remote(Chanmux& mux, const LocalChannel& ch, std::uint32_t index) {
  if (!ch.paired) return;
  auto it = mux.remote_channels.find(ch.remote_id);
  // The peer may have closed this id and opened it again for another channel, so the record is
  // erased only if its index and serial still name this one.
  if (it != mux.remote_channels.end() && it->second.paired && it->second.local_index == index &&
      it->second.local_serial == ch.serial) {
    mux.remote_channels.erase(it);
  }
}

// With retire set, the slot stays in the vector but its index is not put on the free list, so the
// id is not handed out again. Otherwise the next open may reuse it. The channel object is
// destroyed either way, so pointers to it end here.
void release_local(Chanmux& mux, std::uint32_t index, bool retire) {
  LocalSlot& slot = mux.local_channels[index];
  slot.channel.reset();
  if (retire) {
    slot.retired = true;
  } else {
    mux.free_local.push_back(index);
  }
}

LocalChannel* paired_local(Chanmux& mux, const RemoteChannel& rec) {
  if (!rec.paired || rec.local_index >= mux.local_channels.size()) return nullptr;
  LocalChannel* ch = mux.local_channels[rec.local_index].channel.get();
  // A different serial means that the slot now belongs to a later channel, which must not get the
  // old one's messages.
  return ch && ch->serial == rec.local_serial ? ch : nullptr;
}

// Items must not be empty, since the first one names the starting channel. Items (1, a), (1, b),
// (2, c) become 0, 0, 1, len a, len b, 0, 2, len c: a length of 0 announces a new channel. That is
// unambiguous because each item starts with its type and so has at least one byte.
Bytes encode_batch(const std::vector<std::pair<std::uint32_t, Bytes>>& items) {
  // This first pass must count exactly what the second one writes, as the buffer is sized from it.
  std::size_t size = 2 + ce::uint_size(items.front().first);
  std::uint32_t current = items.front().first;
  for (const auto& [channel, bytes] : items) {
    if (channel != current) {
      size += 1 + ce::uint_size(channel);
      current = channel;
    }
    size += ce::buffer_size(bytes.size());
  }
  auto st = EncodingState::with_size(size);
  ce::encode_uint(st, 0);
  ce::encode_uint(st, CONTROL_BATCH);
  current = items.front().first;
  ce::encode_uint(st, current);
  for (const auto& [channel, bytes] : items) {
    if (channel != current) {
      ce::encode_uint(st, 0);
      ce::encode_uint(st, channel);
      current = channel;
    }
    ce::encode_buffer(st, bytes);
  }
  return std::move(st).finish();
}

void flush_batch(Chanmux& mux, OutQueue& out) {
  // encode_batch reads the first item, so an empty batch has to stop here.
  if (mux.batch_items.empty()) return;
  out.push_back(encode_batch(mux.batch_items));
  mux.batch_items.clear();
}

std::expected<void, ChanmuxError> handle_open(EncodingState& st, Chanmux& mux, OutQueue& out) {
  auto remote_id = ce::decode_uint(st);
  if (!remote_id) return std::unexpected(ChanmuxError(remote_id.error()));
  auto protocol = decode_protocol(st);
  if (!protocol) return std::unexpected(ChanmuxError(protocol.error()));
  auto id = decode_id(st);
  if (!id) return std::unexpected(ChanmuxError(id.error()));
  Bytes rest = rest_of(st);
  std::optional<Bytes> handshake;
  // The handshake has no length of its own: it is the rest of the frame, so an empty one reads as
  // none.
  if (!rest.empty()) handshake = std::move(rest);

  // Id 0 marks control frames and cannot name a channel, so the open is refused, but the session
  // goes on.
  if (*remote_id == 0) {
    out.push_back(encode_reject(0));
    return {};
  }
  if (*remote_id > MAX_CHANNEL_ID) {
    // The peer learns that its channel will not open here rather than wait for it forever.
    DIAG_DEBUG("meshquill_dht::chanmux", "chanmux remote channel refused", diag::f("protocol", *protocol),
               diag::f("remote_id", *remote_id), diag::f("reason", "channel id out of range"));
    out.push_back(encode_control(CONTROL_REJECT, *remote_id));
    return {};
  }
  const auto r = static_cast<std::uint32_t>(*remote_id);
  // Unlike the refusals around it, a reused id is an error for the caller: frames for it could no
  // longer be told apart.
  if (mux.remote_channels.contains(r)) return std::unexpected(invalid_frame("duplicate remote channel ID"));
  if (mux.remote_channels.size() >= mux.limits.max_remote_channels) {
    DIAG_DEBUG("meshquill_dht::chanmux", "chanmux remote channel refused", diag::f("protocol", *protocol),
               diag::f("remote_id", r), diag::f("reason", "too many channels"));
    out.push_back(encode_reject(r));
    return {};
  }

  std::string key = channel_key(*protocol, *id);
  // A local channel already waits for this key, so the two pair at once and nothing is charged to
  // the held budget.
  if (const auto local_id = take_waiting(mux, key, true)) {
    // The slot is still filled: close and reject take an id out of the pairing table before they
    // release its slot.
    const std::uint32_t index = *local_id - 1;
    RemoteChannel rec;
    rec.key = std::move(key);
    rec.handshake = std::move(handshake);
    // pair_channels changes the record, so it must get the stored one and not the local copy.
    RemoteChannel& stored = mux.remote_channels.emplace(r, std::move(rec)).first->second;
    pair_channels(mux, r, stored, index, *mux.local_channels[index].channel);
    return {};
  }

  const std::size_t held = key.size() + (handshake ? handshake->size() : 0);
  // The key counts as well as the handshake, so opens without a handshake also use up the budget.
  // The min keeps the unsigned subtraction from wrapping: with a limit of 100 and 90 held, 10 fit
  // and 11 are refused; with 120 held, the room is 0.
  if (held > mux.limits.max_held_bytes - std::min(mux.held_bytes, mux.limits.max_held_bytes)) {
    DIAG_DEBUG("meshquill_dht::chanmux", "chanmux remote channel refused", diag::f("protocol", *protocol),
               diag::f("remote_id", r), diag::f("reason", "held bytes limit"));
    out.push_back(encode_reject(r));
    return {};
  }
  RemoteChannel rec;
  // Copied, because the key is moved into the pairing table below.
  rec.key = key;
  rec.handshake = std::move(handshake);
  rec.held_bytes = held;
  mux.held_bytes += held;
  mux.remote_channels.emplace(r, std::move(rec));
  mux.pairing[std::move(key)].remote_ids.push_back(r);
  DIAG_DEBUG("meshquill_dht::chanmux", "chanmux remote channel queued (awaiting local create)",
             diag::f("protocol", *protocol), diag::f("remote_id", r));
  return {};
}

// Whether the peer channel's handle has fallen too far behind to take more now.
bool lagging(Chanmux& mux, std::uint32_t remote_id) {
  auto it = mux.remote_channels.find(remote_id);
  if (it == mux.remote_channels.end()) return false;
  const LocalChannel* ch = paired_local(mux, it->second);
  // A closed channel or one without a receiver takes no more messages, so waiting for it could
  // stall the batch for good.
  if (!ch || ch->closed || ch->events.is_closed()) return false;
  // A backlog exactly at the limit still takes the next message, so it can pass the limit by one
  // message.
  if (ch->backlog->bytes.load() <= mux.limits.max_channel_backlog) return false;
  mux.delivered.push_back(it->second.local_index);  // so that the loop waits for it
  return true;
}

// Delivers the pending batch's items, stopping before an item for a lagging channel when
// `bounded`. The batch's framing was checked whole; an item whose type cannot be read ends the
// delivery there, after the items before it went.
std::expected<void, ChanmuxError> deliver_batch(Chanmux& mux, OutQueue& out, bool bounded) {
  while (mux.batch) {
    EncodingState& st = mux.batch->rest;
    if (st.remaining() == 0) {
      mux.batch.reset();
      return {};
    }
    // The check comes before the length is read, so a stopped batch resumes at the start of this
    // same item.
    if (bounded && lagging(mux, mux.batch->channel)) return {};
    auto n = ce::decode_uint(st);
    // Read without an error check, like the channel below, because handle_batch has already walked
    // the whole frame.
    if (*n == 0) {
      mux.batch->channel = *read_channel(st);
      continue;
    }
    const std::size_t item_end = st.start + static_cast<std::size_t>(*n);
    const std::size_t frame_end = st.end;
    // The end is narrowed to this item so that its type cannot be read from the bytes of the next
    // one. For a length of 3 and a one-byte type, the payload is the remaining 2 bytes.
    st.end = item_end;
    auto type = read_type(st);
    if (!type) {
      mux.batch.reset();
      return std::unexpected(type.error());
    }
    Bytes payload = rest_of(st);
    st.start = item_end;
    // The frame's end is put back before delivery, so that the loop finds the next item.
    st.end = frame_end;
    deliver_to_slot(mux, mux.batch->channel, *type, std::move(payload), out);
  }
  return {};
}

std::expected<void, ChanmuxError> handle_batch(EncodingState& st, Chanmux& mux, OutQueue& out) {
  auto first = read_channel(st);
  if (!first) return std::unexpected(first.error());
  // The frame's framing is checked whole before anything of it is delivered, without keeping
  // anything per item: a batch of millions of empty items costs no memory of its own. Item types
  // are read as the items go: one that cannot be read stops the batch after the items before it.
  const std::size_t items = st.start;
  while (st.remaining() > 0) {
    auto n = ce::decode_uint(st);
    if (!n) return std::unexpected(ChanmuxError(n.error()));
    if (*n == 0) {
      auto next = read_channel(st);
      if (!next) return std::unexpected(next.error());
      continue;
    }
    // Compared at full width before the cast, so a huge length cannot shrink into a valid one.
    if (*n > st.remaining()) return std::unexpected(invalid_frame("batch item overflows frame"));
    st.start += static_cast<std::size_t>(*n);
  }
  st.start = items;
  // The state moves into the mux because delivery may stop midway and continue in a later call.
  mux.batch = PendingBatch{std::move(st), *first};
  return deliver_batch(mux, out, /*bounded=*/true);
}

void handle_remote_close(std::uint32_t r, Chanmux& mux) {
  auto it = mux.remote_channels.find(r);
  if (it == mux.remote_channels.end()) return;
  if (LocalChannel* ch = paired_local(mux, it->second)) {
    const std::uint32_t index = it->second.local_index;
    if (!ch->closed) {
      ch->closed = true;
      post(*ch, ChannelEvent::Closed{true});
    }
    mux.remote_channels.erase(it);
    // After a close by the peer the local id is retired, whereas a local close or a reject makes
    // it free for reuse.
    release_local(mux, index, /*retire=*/true);
    return;
  }
  free_remote(mux, r);
}

void handle_reject(std::uint32_t l, Chanmux& mux) {
  // read_channel gives 0 for an id out of range, so this test covers those too.
  if (l == 0 || l > mux.local_channels.size()) return;
  const std::uint32_t index = l - 1;
  LocalChannel* ch = mux.local_channels[index].channel.get();
  if (!ch) return;
  if (!ch->closed) {
    ch->closed = true;
    // Reported as closed by the peer, whether the channel was already open or still waiting.
    post(*ch, ChannelEvent::Closed{true});
  }
  if (ch->paired) {
    free_paired_remote(mux, *ch, index);
  } else {
    purge_waiting(mux, ch->key, l, true);
  }
  release_local(mux, index, /*retire=*/false);
}

// Short printable bytes as quoted text, anything else as its size and first bytes in hex.
void print_event_bytes(std::ostream& os, const Bytes& bytes) {
  constexpr std::size_t MAX_TEXT = 64;
  constexpr std::size_t MAX_HEX = 32;
  const bool printable = std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b >= 0x20 && b < 0x7f; });
  // all_of is true for no bytes, so emptiness is tested apart and prints as "0 bytes". The bytes
  // 01 ff print as "2 bytes 01ff".
  if (!bytes.empty() && printable && bytes.size() <= MAX_TEXT) {
    os << '"' << std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()) << '"';
    return;
  }
  os << bytes.size() << (bytes.size() == 1 ? " byte" : " bytes");
  const std::size_t shown = std::min(bytes.size(), MAX_HEX);
  for (std::size_t i = 0; i < shown; ++i) os << (i == 0 ? " " : "") << fmt::format("{:02x}", bytes[i]);
  if (shown < bytes.size()) os << "...";
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const ChannelEvent::Opened& e) {
  os << "Opened{handshake: ";
  if (e.handshake) {
    print_event_bytes(os, *e.handshake);
  } else {
    os << "none";
  }
  return os << '}';
}

std::ostream& operator<<(std::ostream& os, const ChannelEvent::Message& e) {
  os << "Message{type: " << e.type << ", payload: ";
  print_event_bytes(os, e.payload);
  return os << '}';
}

std::ostream& operator<<(std::ostream& os, const ChannelEvent::Closed& e) {
  return os << (e.by_peer ? "Closed{by the peer}" : "Closed{by this side}");
}

std::ostream& operator<<(std::ostream& os, const ChannelEvent& e) {
  std::visit([&os](const auto& v) { os << v; }, e.value);
  return os;
}

LocalChannel* Chanmux::local(std::uint32_t local_id) noexcept {
  // Ids start at 1 and slots at 0, so id 1 is slot 0. The result may be null for a freed slot or a
  // later channel under the same id; callers compare serials.
  if (local_id == 0 || local_id > local_channels.size()) return nullptr;
  return local_channels[local_id - 1].channel.get();
}

// Protocol "chat" with id 0a ff gives "chat##0aff", and without an id "chat##". Both sides must
// build the same text to pair. Hex digits contain no '#', so the last "##" marks where the id
// begins.
std::string channel_key(std::string_view protocol, const std::optional<Bytes>& id) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string key;
  key.reserve(protocol.size() + 2 + (id ? id->size() * 2 : 0));
  key.append(protocol);
  key.append("##");
  if (id) {
    for (std::uint8_t b : *id) {
      key.push_back(HEX[b >> 4]);
      key.push_back(HEX[b & 15]);
    }
  }
  return key;
}

Bytes encode_open(std::uint32_t local_id, std::string_view protocol, const std::optional<Bytes>& id,
                  const std::optional<Bytes>& handshake) {
  const std::size_t id_len = id ? id->size() : 0;
  const std::size_t hs_len = handshake ? handshake->size() : 0;
  auto st = EncodingState::with_size(2 + ce::uint_size(local_id) + ce::buffer_size(protocol.size()) +
                                     ce::buffer_size(id_len) + hs_len);
  ce::encode_uint(st, 0);
  ce::encode_uint(st, CONTROL_OPEN);
  ce::encode_uint(st, local_id);
  ce::encode_buffer(st, std::span(reinterpret_cast<const std::uint8_t*>(protocol.data()), protocol.size()));
  // A missing id is written as an empty buffer, which decode_id reads back as none.
  ce::encode_buffer(st, id ? std::span<const std::uint8_t>(*id) : std::span<const std::uint8_t>());
  if (handshake) ce::encode_fixed(st, *handshake);
  return std::move(st).finish();
}

Bytes encode_message(std::uint32_t local_id, std::uint32_t type, std::span<const std::uint8_t> payload) {
  auto st = EncodingState::with_size(ce::uint_size(local_id) + ce::uint_size(type) + payload.size());
  ce::encode_uint(st, local_id);
  ce::encode_uint(st, type);
  // The payload has no length prefix; it runs to the end of the frame.
  ce::encode_fixed(st, payload);
  return std::move(st).finish();
}

Bytes encode_reject(std::uint32_t channel) { return encode_control(CONTROL_REJECT, channel); }
Bytes encode_close(std::uint32_t local_id) { return encode_control(CONTROL_CLOSE, local_id); }

std::expected<std::string, EncodingError> decode_protocol(EncodingState& state) {
  auto len = ce::decode_uint(state);
  if (!len) return std::unexpected(len.error());
  if (*len > state.remaining()) {
    return std::unexpected(EncodingError(EncodingError::OutOfBounds{*len, state.remaining()}));
  }
  const auto n = static_cast<std::size_t>(*len);
  std::string text =
      jsval::utf8::to_valid(std::string_view(reinterpret_cast<const char*>(state.buffer.data() + state.start), n));
  // Advances by the raw length n and not by the text's size, which the conversion to valid UTF-8
  // can change.
  state.start += n;
  return text;
}

std::expected<std::optional<Bytes>, EncodingError> decode_id(EncodingState& state) {
  auto bytes = ce::decode_buffer(state);
  if (!bytes) return std::unexpected(bytes.error());
  if (bytes->empty()) return std::optional<Bytes>();
  return std::optional<Bytes>(std::move(*bytes));
}

bool batch_pending(const Chanmux& mux) noexcept { return mux.batch.has_value(); }

std::expected<void, ChanmuxError> resume_batch(Chanmux& mux, OutQueue& out) {
  return deliver_batch(mux, out, /*bounded=*/true);
}

std::expected<void, ChanmuxError> handle_frame(std::span<const std::uint8_t> frame, Chanmux& mux, OutQueue& out) {
  // Frames apply in order: a batch still pending goes first.
  if (auto rest = deliver_batch(mux, out, /*bounded=*/false); !rest) return rest;
  // The channel and type are read from a copy of the frame's first bytes (two compact uints take
  // at most 18), kept for the next frame, so that a message's payload is copied once: into its
  // event.
  constexpr std::size_t HEADER_BYTES = 18;
  // Reusing the mux's buffer saves an allocation per frame.
  EncodingState& head = mux.header;
  const std::size_t k = std::min(frame.size(), HEADER_BYTES);
  head.buffer.assign(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(k));
  head.start = 0;
  head.end = k;
  auto channel = ce::decode_uint(head);
  if (!channel) return std::unexpected(ChanmuxError(channel.error()));
  if (*channel != 0) {
    auto type = read_type(head);
    if (!type) return std::unexpected(type.error());
    // Checked after the type was read, so a malformed type is an error even for a channel that
    // does not exist.
    if (*channel > MAX_CHANNEL_ID) return {};  // names no channel: dropped
    deliver_to_slot(mux, static_cast<std::uint32_t>(*channel), *type,
                    Bytes(frame.begin() + static_cast<std::ptrdiff_t>(head.start), frame.end()), out);
    return {};
  }
  auto st = EncodingState::from_bytes(frame);
  // Continues behind the leading 0, whose encoded length the header read has just measured.
  st.start = head.start;
  auto control = ce::decode_uint(st);
  if (!control) return std::unexpected(ChanmuxError(control.error()));
  switch (*control) {
    case CONTROL_BATCH:
      return handle_batch(st, mux, out);
    case CONTROL_OPEN:
      return handle_open(st, mux, out);
    case CONTROL_REJECT: {
      auto l = read_channel(st);
      if (!l) return std::unexpected(l.error());
      handle_reject(*l, mux);
      return {};
    }
    case CONTROL_CLOSE: {
      auto r = read_channel(st);
      if (!r) return std::unexpected(r.error());
      handle_remote_close(*r, mux);
      return {};
    }
    default:
      return std::unexpected(invalid_frame(fmt::format("unknown control type: {}", *control)));
  }
}

void deliver_to_slot(Chanmux& mux, std::uint32_t remote_id, std::uint32_t type, Bytes payload,
                     OutQueue& out) {
  if (remote_id == 0) return;
  auto it = mux.remote_channels.find(remote_id);
  if (it == mux.remote_channels.end()) return;
  RemoteChannel& rec = it->second;
  if (rec.paired) {
    // A paired record whose local channel is gone or closed has nobody to deliver to.
    LocalChannel* ch = paired_local(mux, rec);
    // Otherwise the message is dropped without a reply to the peer.
    if (ch && ch->opened && !ch->closed) {
      post_message(mux, rec.local_index, *ch, ChannelEvent::Message{type, std::move(payload)});
    }
    return;
  }
  const std::size_t need = payload.size() + MESSAGE_OVERHEAD;
  if (need > mux.limits.max_held_bytes - std::min(mux.held_bytes, mux.limits.max_held_bytes)) {
    DIAG_DEBUG("meshquill_dht::chanmux", "chanmux remote channel refused", diag::f("key", rec.key),
               diag::f("remote_id", remote_id), diag::f("reason", "held bytes limit"));
    // Going over the budget costs the whole channel and not just this message, as a gap in its
    // stream would go unnoticed. The log line comes first because rec is gone afterwards.
    reject_remote(mux, remote_id, out);
    return;
  }
  rec.held_bytes += need;
  mux.held_bytes += need;
  rec.pending.push_back(ChannelEvent::Message{type, std::move(payload)});
}

// Runs one local command. Commands carry an id and a serial, and Send and Close ignore a pair that
// no longer matches, so a stale handle cannot reach a later channel that got its id.
void dispatch(MuxCommand command, Chanmux& mux, OutQueue& out) {
  std::visit(
      [&](auto& cmd) {
        using C = std::decay_t<decltype(cmd)>;
        if constexpr (std::is_same_v<C, MuxCommand::Open>) {
          std::uint32_t index;
          // Freed slots go first, the latest one before the others. A new slot is added while the
          // count is below MAX_CHANNEL_ID, so the highest id is MAX_CHANNEL_ID itself.
          if (!mux.free_local.empty()) {
            index = mux.free_local.back();
            mux.free_local.pop_back();
          } else if (mux.local_channels.size() < MAX_CHANNEL_ID) {
            index = static_cast<std::uint32_t>(mux.local_channels.size());
            mux.local_channels.emplace_back();
          } else {
            cmd.reply.send(std::unexpected(ChanmuxError(ChanmuxError::Internal{"no free channel id"})));
            return;
          }
          const std::uint32_t local_id = index + 1;
          auto [events_tx, events_rx] = rt::unbounded_channel<ChannelEvent>();
          auto ch = std::make_unique<LocalChannel>();
          ch->protocol = cmd.protocol;
          ch->id = cmd.id;
          ch->key = channel_key(cmd.protocol, cmd.id);
          ch->serial = mux.next_serial++;
          ch->events = std::move(events_tx);
          // The reference stays good when the vector grows, since the slot holds a pointer and the
          // channel does not move.
          LocalChannel& local = *ch;
          mux.local_channels[index].channel = std::move(ch);

          // The open frame goes out even when the peer's channel already waits here, because the
          // peer pairs by receiving it. It also precedes any message on this id.
          out.push_back(encode_open(local_id, cmd.protocol, cmd.id, cmd.handshake));
          if (const auto r = take_waiting(mux, local.key, false)) {
            pair_channels(mux, *r, mux.remote_channels.at(*r), index, local);
          } else {
            mux.pairing[local.key].local_ids.push_back(local_id);
          }
          const std::uint64_t serial = local.serial;
          // Sent last, when the channel is registered and perhaps already paired: Opened may be in
          // the queue before the caller gets it, and the Close below finds a complete channel. The
          // serial was copied beforehand for that Close.
          if (!cmd.reply.send(OpenReply{std::move(events_rx), local_id, serial, local.backlog})) {
            // Nobody waits for this channel any more: close it rather than keep it forever.
            dispatch(MuxCommand{MuxCommand::Close{local_id, serial}}, mux, out);
          }
        } else if constexpr (std::is_same_v<C, MuxCommand::Send>) {
          LocalChannel* ch = mux.local(cmd.local_id);
          if (!ch || ch->serial != cmd.serial || ch->closed) return;
          if (mux.cork_depth == 0) {
            out.push_back(encode_message(cmd.local_id, cmd.type, cmd.payload));
          } else {
            // A corked item holds the type and payload; its channel id is kept beside it, and
            // encode_batch writes it once for a run of items.
            auto st = EncodingState::with_size(ce::uint_size(cmd.type) + cmd.payload.size());
            ce::encode_uint(st, cmd.type);
            ce::encode_fixed(st, cmd.payload);
            mux.batch_items.emplace_back(cmd.local_id, std::move(st).finish());
          }
        } else if constexpr (std::is_same_v<C, MuxCommand::Close>) {
          LocalChannel* ch = mux.local(cmd.local_id);
          if (!ch || ch->serial != cmd.serial || ch->closed) return;
          // Messages of this channel still held back by a cork leave before its close, or the
          // peer would drop them.
          if (std::any_of(mux.batch_items.begin(), mux.batch_items.end(),
                          [&](const auto& item) { return item.first == cmd.local_id; })) {
            // The whole batch goes, other channels' items included, which keeps the order of
            // sending. The cork stays in force for later sends.
            flush_batch(mux, out);
          }
          const std::uint32_t index = cmd.local_id - 1;
          ch->closed = true;
          post(*ch, ChannelEvent::Closed{false});
          out.push_back(encode_close(cmd.local_id));
          if (ch->paired) {
            free_paired_remote(mux, *ch, index);
          } else {
            // Without this, a later open from the peer would pair with an id whose slot is empty.
            purge_waiting(mux, ch->key, cmd.local_id, true);
          }
          release_local(mux, index, /*retire=*/false);
        } else if constexpr (std::is_same_v<C, MuxCommand::Cork>) {
          ++mux.cork_depth;
        } else if constexpr (std::is_same_v<C, MuxCommand::Uncork>) {
          // An uncork without a cork is ignored, or the unsigned depth would wrap. Corks nest: at
          // depth 2 the first uncork sends nothing and the second flushes.
          if (mux.cork_depth == 0) return;
          if (--mux.cork_depth == 0) flush_batch(mux, out);
        } else if constexpr (std::is_same_v<C, MuxCommand::Resume>) {
          // Only wakes the session, which then looks at the backlogs again.
        }
      },
      command.value);
}

// Tells each channel still open that it has ended, as if by the peer. It sends no frames and
// leaves slots, records and the pairing table as they are; marking the channels closed makes a
// second call post nothing more.
void close_all_channels(Chanmux& mux) {
  for (LocalSlot& slot : mux.local_channels) {
    if (!slot.channel || slot.channel->closed) continue;
    slot.channel->closed = true;
    post(*slot.channel, ChannelEvent::Closed{true});
  }
}

}  // namespace meshquill_dht::chanmux
