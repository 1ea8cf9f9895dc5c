// The Chanmux channel layer without I/O: frames in, frames and events out.

#include <gtest/gtest.h>

#include <random>

#include "meshquill-dht/chanmux.hpp"
#include "meshquill-dht/compact_encoding.hpp"

namespace {

using namespace meshquill_dht;
using namespace meshquill_dht::chanmux;
using Event = ChannelEvent;

Bytes b(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) out.push_back(static_cast<std::uint8_t>(x));
  return out;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// One side's mux with its outgoing queue and helpers to drive it.
struct Side {
  Chanmux mux;
  OutQueue out;

  explicit Side(Limits limits = {}) : mux(limits) {}

  OpenReply open(std::string protocol, std::optional<Bytes> id = std::nullopt,
                 std::optional<Bytes> handshake = std::nullopt) {
    auto [tx, rx] = rt::oneshot<std::expected<OpenReply, ChanmuxError>>();
    dispatch(MuxCommand{MuxCommand::Open{std::move(protocol), std::move(id), std::move(handshake), std::move(tx)}},
             mux, out);
    auto reply = rx.try_recv();
    EXPECT_TRUE(reply && *reply);
    return std::move(**reply);
  }
  void send(const OpenReply& ch, std::uint32_t type, Bytes payload) {
    dispatch(MuxCommand{MuxCommand::Send{ch.local_id, ch.serial, type, std::move(payload), {}}}, mux, out);
  }
  void close(const OpenReply& ch) { dispatch(MuxCommand{MuxCommand::Close{ch.local_id, ch.serial}}, mux, out); }
  void cork() { dispatch(MuxCommand{MuxCommand::Cork{}}, mux, out); }
  void uncork() { dispatch(MuxCommand{MuxCommand::Uncork{}}, mux, out); }

  std::expected<void, ChanmuxError> receive(Bytes frame) { return handle_frame(std::move(frame), mux, out); }

  std::vector<Bytes> take_out() {
    std::vector<Bytes> v(std::make_move_iterator(out.begin()), std::make_move_iterator(out.end()));
    out.clear();
    return v;
  }
};

std::vector<Event> drain(OpenReply& ch) {
  std::vector<Event> events;
  while (auto e = ch.events.try_recv()) events.push_back(std::move(*e));
  return events;
}

Event opened(std::optional<Bytes> hs = std::nullopt) { return Event{Event::Opened{std::move(hs)}}; }
Event message(std::uint32_t type, Bytes payload) { return Event{Event::Message{type, std::move(payload)}}; }
Event closed(bool by_peer) { return Event{Event::Closed{by_peer}}; }

std::string error_text(const std::expected<void, ChanmuxError>& r) { return r ? "" : r.error().message(); }

TEST(ChanmuxFrames, EncodingsAndKey) {
  EXPECT_EQ(encode_reject(0), b({0, 2, 0}));
  EXPECT_EQ(encode_close(3), b({0, 3, 3}));
  EXPECT_EQ(encode_message(1, 5, text("hi")), b({1, 5, 'h', 'i'}));
  EXPECT_EQ(encode_open(2, "p", std::nullopt, std::nullopt), b({0, 1, 2, 1, 'p', 0}));
  EXPECT_EQ(encode_open(300, "ab", b({0xAB}), b({9, 9})), b({0, 1, 0xFD, 0x2C, 0x01, 2, 'a', 'b', 1, 0xAB, 9, 9}));
  EXPECT_EQ(channel_key("relay", b({0x0A, 0xFF})), "relay##0aff");
  EXPECT_EQ(channel_key("relay", std::nullopt), channel_key("relay", Bytes{}));

  // Invalid UTF-8 in a protocol reads with replacement characters.
  auto st = EncodingState::from_vec(b({5, 'a', 0xFF, 0xE2, 0x82, 'b'}));
  auto p = decode_protocol(st);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, "a\xEF\xBF\xBD\xEF\xBF\xBD" "b");
}

TEST(ChanmuxFrames, RefusedFramesEndTheMux) {
  struct Case {
    Bytes frame;
    std::string error;
  };
  const Case cases[] = {
      {b({0, 7}), "invalid frame: unknown control type: 7"},
      {b({0, 0, 1, 3, 0, 'x'}), "invalid frame: batch item overflows frame"},
      {b({0, 1, 1, 9, 'p'}), "encoding error: out of bounds: need 9 bytes, have 1"},
      {b({}), "encoding error: out of bounds: need 1 bytes, have 0"},
  };
  for (const auto& c : cases) {
    Side s;
    EXPECT_EQ(error_text(s.receive(c.frame)), c.error);
  }
}

// A channel id above 65535 names no channel: each frame does what it does for a channel that does
// not exist, and the session goes on. Ids past 32 bits must not wrap onto a live channel.
TEST(ChanmuxFrames, ChannelIdsAbove65535NameNoChannel) {
  const Bytes id_65536 = b({0xFE, 0x00, 0x00, 0x01, 0x00});
  const Bytes id_wraps_to_1 = b({0xFF, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00});  // 2^32 + 1
  struct Case {
    const char* name;
    Bytes frame;
    std::vector<Bytes> sent;    // what the session answers
    std::vector<Event> events;  // what the live channel (local 1, peer 1) receives
  };
  const Case cases[] = {
      {"message", cat({id_65536, b({5, 'x'})}), {}, {}},
      {"message past 32 bits", cat({id_wraps_to_1, b({5, 'x'})}), {}, {}},
      {"close", cat({b({0, 3}), id_65536}), {}, {}},
      {"close past 32 bits", cat({b({0, 3}), id_wraps_to_1}), {}, {}},
      {"reject", cat({b({0, 2}), id_65536}), {}, {}},
      {"reject past 32 bits", cat({b({0, 2}), id_wraps_to_1}), {}, {}},
      {"open", cat({b({0, 1}), id_65536, b({1, 'p', 0})}), {cat({b({0, 2}), id_65536})}, {}},
      {"open past 32 bits",
       cat({b({0, 1}), id_wraps_to_1, b({1, 'p', 0})}),
       {cat({b({0, 2}), id_wraps_to_1})},
       {}},
      // The items before the switch to the unknown channel and after the switch back still go.
      {"batch switching channels",
       cat({b({0, 0, 1, 2, 1, 'a', 0}), id_65536, b({2, 2, 'b', 0}), id_wraps_to_1, b({2, 3, 'c', 0, 1, 2, 4, 'd'})}),
       {},
       {message(1, text("a")), message(4, text("d"))}},
      {"batch starting on it", cat({b({0, 0}), id_65536, b({2, 1, 'a'})}), {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Side s;
    ASSERT_TRUE(s.receive(encode_open(1, "p", std::nullopt, std::nullopt)));
    auto ch = s.open("p");
    ASSERT_EQ(ch.local_id, 1u);
    EXPECT_EQ(drain(ch), std::vector<Event>{opened()});
    s.take_out();

    const auto r = s.receive(c.frame);
    EXPECT_TRUE(r) << error_text(r);
    EXPECT_EQ(s.take_out(), c.sent);
    EXPECT_EQ(drain(ch), c.events);
    EXPECT_EQ(s.mux.remote_channels.size(), 1u);
    // The session and its channel go on.
    ASSERT_TRUE(s.receive(encode_message(1, 9, text("after"))));
    EXPECT_EQ(drain(ch), std::vector<Event>{message(9, text("after"))});
  }
}

TEST(ChanmuxOpen, OpenWithChannelZeroIsRejected) {
  Side s;
  ASSERT_TRUE(s.receive(encode_open(0, "p", std::nullopt, std::nullopt)));
  EXPECT_EQ(s.take_out(), std::vector<Bytes>{b({0x00, 0x02, 0x00})});
  EXPECT_TRUE(s.mux.remote_channels.empty());
}

TEST(ChanmuxOpen, DuplicateRemoteIdEndsTheMux) {
  Side s;
  ASSERT_TRUE(s.receive(encode_open(4, "p", std::nullopt, std::nullopt)));
  EXPECT_EQ(error_text(s.receive(encode_open(4, "q", std::nullopt, std::nullopt))),
            "invalid frame: duplicate remote channel ID");
}

TEST(ChanmuxOpen, PeerFirstMessagesAreHeldUntilTheLocalOpen) {
  Side s;
  ASSERT_TRUE(s.receive(encode_open(7, "proto", std::nullopt, text("hello"))));
  ASSERT_TRUE(s.receive(encode_message(7, 1, text("one"))));
  ASSERT_TRUE(s.receive(encode_message(7, 2, text("two"))));
  EXPECT_GT(s.mux.held_bytes, 0u);
  // An empty id pairs with an absent one.
  auto ch = s.open("proto", Bytes{});
  EXPECT_EQ(drain(ch), (std::vector<Event>{opened(text("hello")), message(1, text("one")), message(2, text("two"))}));
  EXPECT_EQ(s.take_out(), std::vector<Bytes>{encode_open(ch.local_id, "proto", std::nullopt, std::nullopt)});
  EXPECT_EQ(s.mux.held_bytes, 0u);
  EXPECT_TRUE(s.mux.pairing.empty());
  ASSERT_TRUE(s.receive(encode_message(7, 3, text("three"))));
  EXPECT_EQ(drain(ch), std::vector<Event>{message(3, text("three"))});
}

TEST(ChanmuxOpen, LocalFirstOpensWhenThePeersOpenArrives) {
  Side s;
  auto ch = s.open("p", b({1}), b({0xAA}));
  EXPECT_EQ(ch.local_id, 1u);
  EXPECT_EQ(s.take_out(), std::vector<Bytes>{encode_open(1, "p", b({1}), b({0xAA}))});
  EXPECT_TRUE(drain(ch).empty());
  // A different id does not pair.
  ASSERT_TRUE(s.receive(encode_open(1, "p", b({2}), std::nullopt)));
  EXPECT_TRUE(drain(ch).empty());
  ASSERT_TRUE(s.receive(encode_open(2, "p", b({1}), b({0xBB}))));
  EXPECT_EQ(drain(ch), std::vector<Event>{opened(b({0xBB}))});
  s.send(ch, 9, text("x"));
  EXPECT_EQ(s.take_out(), std::vector<Bytes>{encode_message(1, 9, text("x"))});
}

// Channels "a" and "b", opened by the peer as 1 and 2 and here, with their Opened events taken.
std::pair<OpenReply, OpenReply> open_a_and_b(Side& s) {
  EXPECT_TRUE(s.receive(encode_open(1, "a", std::nullopt, std::nullopt)));
  EXPECT_TRUE(s.receive(encode_open(2, "b", std::nullopt, std::nullopt)));
  auto a = s.open("a");
  auto b = s.open("b");
  drain(a);
  drain(b);
  return {std::move(a), std::move(b)};
}

TEST(ChanmuxBatch, ItemsGoToTheChannelInForce) {
  Side s;
  auto [a, bch] = open_a_and_b(s);
  // first channel 1: item (type 5, "x"); switch to 2: item (type 6, "yz"); back to 1: item type 7.
  ASSERT_TRUE(s.receive(b({0, 0, 1, 2, 5, 'x', 0, 2, 3, 6, 'y', 'z', 0, 1, 1, 7})));
  EXPECT_EQ(drain(a), (std::vector<Event>{message(5, text("x")), message(7, {})}));
  EXPECT_EQ(drain(bch), std::vector<Event>{message(6, text("yz"))});
  // An overflowing last item fails the whole batch: nothing of it is delivered.
  EXPECT_EQ(error_text(s.receive(b({0, 0, 1, 2, 5, 'x', 4, 1}))), "invalid frame: batch item overflows frame");
  EXPECT_TRUE(drain(a).empty());
}

// An item whose type cannot be read ends the session after the items before it went, in order;
// a batch whose framing fails delivers none of its items, wherever the unreadable type stands.
TEST(ChanmuxBatch, AnUnreadableTypeStopsTheBatchThere) {
  struct Case {
    const char* name;
    Bytes frame;
    std::vector<Event> a, b;  // what channels 1 and 2 receive
    std::string error;
  };
  const Case cases[] = {
      {"third item's type is cut short",
       b({0, 0, 1, 2, 5, 'x', 1, 6, 1, 0xFD, 1, 7}),
       {message(5, text("x")), message(6, {})},
       {},
       "encoding error: out of bounds: need 2 bytes, have 0"},
      {"type beyond 32 bits after a channel switch",
       b({0, 0, 1, 1, 5, 0, 2, 2, 6, 'y', 10, 0xFF, 0, 0, 0, 0, 1, 0, 0, 0, 'z'}),
       {message(5, {})},
       {message(6, text("y"))},
       "invalid frame: message type out of range: 4294967296"},
      {"overflowing item after it",
       b({0, 0, 1, 2, 5, 'x', 1, 0xFD, 4, 1}),
       {},
       {},
       "invalid frame: batch item overflows frame"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Side s;
    auto [a, bch] = open_a_and_b(s);
    EXPECT_EQ(error_text(s.receive(c.frame)), c.error);
    EXPECT_EQ(drain(a), c.a);
    EXPECT_EQ(drain(bch), c.b);
    EXPECT_FALSE(batch_pending(s.mux));
  }
}

// A batch that waits for a lagging channel meets its unreadable item when it goes on, whether the
// session resumes it or the next frame pushes it through first; the next frame is not applied.
TEST(ChanmuxBatch, AnUnreadableTypeAfterAPauseEndsTheSession) {
  for (const bool by_next_frame : {false, true}) {
    SCOPED_TRACE(by_next_frame ? "next frame" : "resume");
    Side s(Limits{.max_channel_backlog = 1});
    ASSERT_TRUE(s.receive(encode_open(1, "a", std::nullopt, std::nullopt)));
    auto a = s.open("a");
    drain(a);
    ASSERT_TRUE(s.receive(b({0, 0, 1, 2, 5, 'x', 1, 0xFD, 1, 7})));
    ASSERT_TRUE(batch_pending(s.mux));
    EXPECT_EQ(drain(a), std::vector<Event>{message(5, text("x"))});
    a.backlog->bytes.store(0);  // the handle took it
    const auto rest = by_next_frame ? s.receive(encode_message(1, 9, text("late"))) : resume_batch(s.mux, s.out);
    EXPECT_EQ(error_text(rest), "encoding error: out of bounds: need 2 bytes, have 0");
    EXPECT_TRUE(drain(a).empty());
    EXPECT_FALSE(batch_pending(s.mux));
  }
}

TEST(ChanmuxCork, BatchesUntilTheLastUncork) {
  Side s;
  auto a = s.open("a");
  auto c = s.open("c");
  s.take_out();
  s.cork();
  s.cork();
  s.send(a, 1, text("p"));
  s.send(c, 2, text("qr"));
  s.send(c, 3, {});
  s.uncork();
  EXPECT_TRUE(s.take_out().empty());
  s.uncork();
  EXPECT_EQ(s.take_out(), std::vector<Bytes>{b({0, 0, 1, 2, 1, 'p', 0, 2, 3, 2, 'q', 'r', 1, 3})});
  s.uncork();  // below zero does nothing
  s.send(a, 4, {});
  EXPECT_EQ(s.take_out(), std::vector<Bytes>{b({1, 4})});
}

TEST(ChanmuxCork, CloseWhileCorkedSendsTheChannelsMessagesFirst) {
  Side s;
  auto a = s.open("a");
  s.take_out();
  s.cork();
  s.send(a, 1, text("last words"));
  s.close(a);
  auto out = s.take_out();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0][1], 0);  // batch
  EXPECT_EQ(out[1], encode_close(1));
  s.uncork();
  EXPECT_TRUE(s.take_out().empty());
}

TEST(ChanmuxClose, LocalCloseOnceThenReuse) {
  Side s;
  auto a = s.open("a");
  auto c = s.open("c");
  s.take_out();
  s.close(a);
  s.close(a);
  EXPECT_EQ(s.take_out(), std::vector<Bytes>{encode_close(1)});
  EXPECT_EQ(drain(a), std::vector<Event>{closed(false)});
  EXPECT_TRUE(a.events.is_closed());
  // The waiting open was purged: a later peer open of "a" waits for a new local open.
  ASSERT_TRUE(s.receive(encode_open(1, "a", std::nullopt, std::nullopt)));
  EXPECT_EQ(s.mux.remote_channels.at(1).paired, false);
  auto again = s.open("a");
  EXPECT_EQ(again.local_id, 1u);  // the freed id comes back first
  EXPECT_EQ(drain(again), std::vector<Event>{opened()});
  // A stale handle of the old channel reaches nothing.
  s.send(a, 1, text("stale"));
  s.close(a);
  EXPECT_EQ(s.take_out(), std::vector<Bytes>{encode_open(1, "a", std::nullopt, std::nullopt)});
  EXPECT_TRUE(drain(again).empty());
  (void)c;
}

TEST(ChanmuxClose, PeerCloseEndsTheChannelAndReleasesIt) {
  Side s;
  auto a = s.open("a");
  ASSERT_TRUE(s.receive(encode_open(5, "a", std::nullopt, std::nullopt)));
  s.take_out();
  ASSERT_TRUE(s.receive(encode_close(5)));
  EXPECT_EQ(drain(a), (std::vector<Event>{opened(), closed(true)}));
  EXPECT_TRUE(a.events.is_closed());
  EXPECT_TRUE(s.mux.remote_channels.empty());
  EXPECT_EQ(s.mux.local(1), nullptr);
  // The handle's late close sends nothing; the peer's id is free for a new open; our old id is
  // not handed out again (the peer may still keep a record under it).
  s.close(a);
  EXPECT_TRUE(s.take_out().empty());
  ASSERT_TRUE(s.receive(encode_open(5, "b", std::nullopt, std::nullopt)));
  auto next = s.open("b");
  EXPECT_EQ(next.local_id, 2u);
  EXPECT_EQ(drain(next), std::vector<Event>{opened()});
}

TEST(ChanmuxClose, RejectEndsALocalOpenAndFreesItsId) {
  Side s;
  auto a = s.open("a");
  s.take_out();
  ASSERT_TRUE(s.receive(encode_reject(1)));
  EXPECT_EQ(drain(a), std::vector<Event>{closed(true)});
  EXPECT_TRUE(s.mux.pairing.empty());
  ASSERT_TRUE(s.receive(encode_reject(1)));  // nothing there any more
  ASSERT_TRUE(s.receive(encode_reject(60)));
  auto c = s.open("c");
  EXPECT_EQ(c.local_id, 1u);
}

TEST(ChanmuxClose, CloseAllChannelsTellsEachOpenChannelOnce) {
  Side s;
  auto a = s.open("a");
  auto c = s.open("c");
  s.close(c);
  close_all_channels(s.mux);
  close_all_channels(s.mux);
  EXPECT_EQ(drain(a), std::vector<Event>{closed(true)});
  EXPECT_EQ(drain(c), std::vector<Event>{closed(false)});
}

TEST(ChanmuxBounds, APeerOpeningHundredThousandChannelsIsStopped) {
  Side s(Limits{.max_remote_channels = 1000, .max_held_bytes = 1 << 20});
  std::size_t rejected = 0;
  for (std::uint32_t r = 1; r <= 100'000; ++r) {
    ASSERT_TRUE(s.receive(encode_open(r, "flood", b({static_cast<int>(r & 0xFF)}), std::nullopt)));
    rejected += s.take_out().size();
    ASSERT_LE(s.mux.remote_channels.size(), 1000u);
  }
  // Past the first thousand every open is rejected, those with ids beyond 65535 included.
  EXPECT_EQ(rejected, 100'000u - 1000u);
  EXPECT_LE(s.mux.held_bytes, std::size_t{1} << 20);
  // Channels the peer closes free their places again.
  for (std::uint32_t r = 1; r <= 10; ++r) ASSERT_TRUE(s.receive(encode_close(r)));
  EXPECT_EQ(s.mux.remote_channels.size(), 990u);
  ASSERT_TRUE(s.receive(encode_open(1, "flood", std::nullopt, std::nullopt)));
  EXPECT_TRUE(s.take_out().empty());
}

TEST(ChanmuxBounds, HeldBytesOfUnopenedChannelsAreCapped) {
  Side s(Limits{.max_remote_channels = 100, .max_held_bytes = 64 * 1024});
  ASSERT_TRUE(s.receive(encode_open(1, "early", std::nullopt, std::nullopt)));
  ASSERT_TRUE(s.receive(encode_open(2, "other", std::nullopt, std::nullopt)));
  Bytes chunk(1000, 0x55);
  std::size_t sent = 0;
  while (s.mux.remote_channels.contains(1)) {
    ASSERT_TRUE(s.receive(encode_message(1, 0, chunk)));
    ASSERT_LT(++sent, 1000u);
  }
  EXPECT_LE(s.mux.held_bytes, 64u * 1024);
  EXPECT_EQ(s.take_out(), std::vector<Bytes>{encode_reject(1)});
  // The refused channel's place and bytes are free again; the other channel is untouched.
  EXPECT_TRUE(s.mux.remote_channels.contains(2));
  auto other = s.open("other");
  EXPECT_EQ(drain(other), std::vector<Event>{opened()});
  auto early = s.open("early");
  EXPECT_TRUE(drain(early).empty());  // waits for a new open from the peer
  // A huge handshake on an unmatched open is refused at once.
  ASSERT_TRUE(s.receive(encode_open(3, "big", std::nullopt, Bytes(100 * 1024, 1))));
  EXPECT_FALSE(s.mux.remote_channels.contains(3));
}

// One batch frame of many empty messages: delivery stops at the backlog limit and goes on, in
// order, as the handle takes what it was given.
TEST(ChanmuxBounds, ABatchStopsAtTheBacklogLimitOfItsChannel) {
  Side s(Limits{.max_channel_backlog = 4096});
  ASSERT_TRUE(s.receive(encode_open(1, "held", std::nullopt, std::nullopt)));
  auto ch = s.open("held");
  EXPECT_EQ(drain(ch), std::vector<Event>{opened()});
  constexpr std::size_t kItems = 10000;
  Bytes frame{0, 0, 1};
  for (std::size_t i = 0; i < kItems; ++i) {
    frame.push_back(1);
    frame.push_back(static_cast<std::uint8_t>(i % 100));
  }
  ASSERT_TRUE(s.receive(frame));
  EXPECT_TRUE(batch_pending(s.mux));
  std::size_t got = 0;
  for (int round = 0;; ++round) {
    ASSERT_LT(round, 1000);
    EXPECT_LE(ch.backlog->bytes.load(), 4096 + MESSAGE_OVERHEAD);
    for (const Event& e : drain(ch)) {
      EXPECT_EQ(e, message(static_cast<std::uint32_t>(got % 100), {}));
      ++got;
    }
    if (!batch_pending(s.mux)) break;
    ch.backlog->bytes.store(0);  // the handle took everything
    ASSERT_TRUE(resume_batch(s.mux, s.out));
  }
  EXPECT_EQ(got, kItems);
  EXPECT_FALSE(batch_pending(s.mux));
  // A batch for a channel nobody opened here is refused at the held-bytes cap as well.
  Bytes stray{0, 0, 9};
  for (std::size_t i = 0; i < kItems; ++i) stray.insert(stray.end(), {1, 0});
  ASSERT_TRUE(s.receive(encode_open(9, "stray", std::nullopt, std::nullopt)));
  ASSERT_TRUE(s.receive(stray));
  EXPECT_FALSE(s.mux.remote_channels.contains(9));
  EXPECT_LE(s.mux.held_bytes, s.mux.limits.max_held_bytes);
}

// Invariants of the channel table that must hold after any frame or command.
void check_invariants(const Chanmux& mux) {
  ASSERT_LE(mux.remote_channels.size(), mux.limits.max_remote_channels);
  ASSERT_LE(mux.held_bytes, mux.limits.max_held_bytes);
  ASSERT_LE(mux.local_channels.size(), MAX_CHANNEL_ID);
  std::size_t held = 0;
  for (const auto& [id, rec] : mux.remote_channels) {
    ASSERT_NE(id, 0u);
    if (rec.paired) {
      ASSERT_EQ(rec.held_bytes, 0u);
      ASSERT_TRUE(rec.pending.empty());
    }
    held += rec.held_bytes;
  }
  ASSERT_EQ(held, mux.held_bytes);
  for (const auto& [key, entry] : mux.pairing) {
    ASSERT_FALSE(entry.local_ids.empty() && entry.remote_ids.empty()) << key;
    for (std::uint32_t l : entry.local_ids) {
      ASSERT_TRUE(l >= 1 && l <= mux.local_channels.size());
      const LocalChannel* ch = mux.local_channels[l - 1].channel.get();
      ASSERT_NE(ch, nullptr);
      ASSERT_FALSE(ch->paired);
      ASSERT_FALSE(ch->closed);
      ASSERT_EQ(ch->key, key);
    }
    for (std::uint32_t r : entry.remote_ids) {
      auto it = mux.remote_channels.find(r);
      ASSERT_NE(it, mux.remote_channels.end());
      ASSERT_FALSE(it->second.paired);
      ASSERT_EQ(it->second.key, key);
    }
  }
}

TEST(ChanmuxBounds, HostileFrameSequencesKeepTheTableConsistent) {
  std::mt19937 rng(20240611);
  const Limits limits{.max_remote_channels = 64, .max_held_bytes = 16 * 1024};
  auto side = std::make_unique<Side>(limits);
  std::vector<OpenReply> locals;
  const char* protocols[] = {"a", "b", "relay"};
  auto pick_id = [&]() -> std::uint32_t {
    const std::uint32_t r = rng() % 1000;
    return r < 990 ? rng() % 80 : r < 997 ? 65535 - rng() % 3 : 65536 + rng() % 10;
  };
  std::size_t ended = 0, max_remote = 0, max_held = 0;
  for (int step = 0; step < 60'000; ++step) {
    Bytes frame;
    const std::uint32_t kind = rng() % 100;
    switch (kind < 30 ? 0 : kind < 55 ? 2 : kind < 65 ? 4 : kind < 70 ? 5 : kind < 71 ? 6 : kind < 95 ? 7 : 8) {
      case 0:
      case 1: {
        std::optional<Bytes> id;
        if (rng() % 2) id = Bytes{static_cast<std::uint8_t>(rng() % 3)};
        std::optional<Bytes> hs;
        if (rng() % 3 == 0) hs = Bytes(rng() % 3000, 7);
        std::uint32_t r = pick_id();
        // Mostly ids the peer does not use yet; now and then a duplicate, which ends the mux.
        for (int tries = 0; tries < 20 && side->mux.remote_channels.contains(r) && rng() % 50 != 0; ++tries) r = pick_id();
        frame = encode_open(r, protocols[rng() % 3], id, hs);
        break;
      }
      case 2:
      case 3:
        frame = encode_message(pick_id(), rng() % 4, Bytes(rng() % 2000, 1));
        break;
      case 4:
        frame = rng() % 2 ? encode_close(pick_id()) : encode_reject(pick_id());
        break;
      case 5: {
        frame = {0, 0};
        auto st = compact_encoding::encode_uint_vec(pick_id());
        frame.insert(frame.end(), st.begin(), st.end());
        for (int i = rng() % 5; i > 0; --i) {
          if (rng() % 4 == 0) {
            frame.push_back(0);
            auto ch = compact_encoding::encode_uint_vec(pick_id());
            frame.insert(frame.end(), ch.begin(), ch.end());
          } else {
            const std::uint8_t n = static_cast<std::uint8_t>(1 + rng() % 40);
            frame.push_back(n);
            for (int k = 0; k < n; ++k) frame.push_back(static_cast<std::uint8_t>(rng()));
          }
        }
        if (rng() % 50 == 0) frame.pop_back();
        break;
      }
      case 6:
        frame.resize(rng() % 12);
        for (auto& x : frame) x = static_cast<std::uint8_t>(rng() % 5 == 0 ? 0xFD + rng() % 3 : rng() % 8);
        break;
      case 7: {
        // The local side acts too.
        const std::uint32_t what = rng() % 6;
        if (what < 2 || locals.empty()) {
          std::optional<Bytes> id;
          if (rng() % 2) id = Bytes{static_cast<std::uint8_t>(rng() % 3)};
          locals.push_back(side->open(protocols[rng() % 3], id));
        } else if (what == 2) {
          side->close(locals[rng() % locals.size()]);
        } else if (what == 3) {
          side->send(locals[rng() % locals.size()], rng() % 3, Bytes(rng() % 100, 2));
        } else {
          what == 4 ? side->cork() : side->uncork();
        }
        side->take_out();
        continue;
      }
      default:
        side->take_out();
        continue;
    }
    auto r = side->receive(std::move(frame));
    side->take_out();
    ASSERT_NO_FATAL_FAILURE(check_invariants(side->mux)) << "step " << step;
    if (!r) {
      // A refused frame ends the session: start a fresh one.
      ++ended;
      close_all_channels(side->mux);
      side = std::make_unique<Side>(limits);
      locals.clear();
    }
    for (auto& ch : locals) drain(ch);
    max_remote = std::max(max_remote, side->mux.remote_channels.size());
    max_held = std::max(max_held, side->mux.held_bytes);
  }
  // The run reached both bounds and many ends (the seed is fixed, so this is the same every time).
  EXPECT_GT(ended, 100u);
  EXPECT_EQ(max_remote, limits.max_remote_channels);
  EXPECT_GT(max_held, limits.max_held_bytes / 2);
}

// Two muxes joined back to back; frames travel only when a test says so, so every interleaving
// of opens, closes and rejects can be played.
struct Wire {
  Side left, right;
  std::deque<Bytes> to_left, to_right;

  void collect() {
    for (auto& f : left.take_out()) to_right.push_back(std::move(f));
    for (auto& f : right.take_out()) to_left.push_back(std::move(f));
  }
  void deliver_to_right() {
    collect();
    while (!to_right.empty()) {
      ASSERT_TRUE(right.receive(std::move(to_right.front())));
      to_right.pop_front();
      collect();
    }
  }
  void deliver_to_left() {
    collect();
    while (!to_left.empty()) {
      ASSERT_TRUE(left.receive(std::move(to_left.front())));
      to_left.pop_front();
      collect();
    }
  }
  void settle() {
    for (int i = 0; i < 8; ++i) {
      deliver_to_right();
      deliver_to_left();
    }
  }
  bool clean() const {
    return left.mux.pairing.empty() && right.mux.pairing.empty() && left.mux.remote_channels.empty() &&
           right.mux.remote_channels.empty() && left.mux.held_bytes == 0 && right.mux.held_bytes == 0;
  }
};

TEST(ChanmuxRaces, SimultaneousOpensPairAndSimultaneousClosesLeaveNothing) {
  Wire w;
  auto l = w.left.open("x", b({1}));
  auto r = w.right.open("x", b({1}));
  w.collect();  // both opens are on the wire before either arrives
  w.settle();
  EXPECT_EQ(drain(l), std::vector<Event>{opened()});
  EXPECT_EQ(drain(r), std::vector<Event>{opened()});
  w.left.send(l, 1, text("ping"));
  w.right.send(r, 2, text("pong"));
  w.settle();
  EXPECT_EQ(drain(r), std::vector<Event>{message(1, text("ping"))});
  EXPECT_EQ(drain(l), std::vector<Event>{message(2, text("pong"))});
  w.left.close(l);
  w.right.close(r);
  w.collect();
  w.settle();
  EXPECT_EQ(drain(l), std::vector<Event>{closed(false)});
  EXPECT_EQ(drain(r), std::vector<Event>{closed(false)});
  EXPECT_TRUE(w.clean());
}

TEST(ChanmuxRaces, CloseBeforeThePeersOpenArrives) {
  Wire w;
  auto l = w.left.open("x");
  w.collect();
  w.left.close(l);  // left's open and close are both in flight
  auto r = w.right.open("x");
  w.settle();
  EXPECT_EQ(drain(l), std::vector<Event>{closed(false)});
  // Right saw the open, paired, then the close.
  EXPECT_EQ(drain(r), (std::vector<Event>{opened(), closed(true)}));
  // Left received right's open after its own channel was gone: it waits, unpaired, until right
  // closes or left opens again; a new left open pairs with it.
  auto l2 = w.left.open("x");
  w.settle();
  EXPECT_EQ(drain(l2), std::vector<Event>{opened()});
  w.left.close(l2);
  w.settle();
  EXPECT_TRUE(w.clean());
}

TEST(ChanmuxRaces, MessagesAfterACloseAreDroppedAndIdsStayConsistent) {
  Wire w;
  for (int round = 0; round < 50; ++round) {
    auto l = w.left.open("x");
    auto r = w.right.open("x");
    w.settle();
    ASSERT_EQ(drain(l), std::vector<Event>{opened()});
    ASSERT_EQ(drain(r), std::vector<Event>{opened()});
    // Right sends while left closes: right's message meets a closed channel.
    w.right.send(r, 1, text("late"));
    w.left.close(l);
    w.settle();
    EXPECT_EQ(drain(l), std::vector<Event>{closed(false)});
    EXPECT_EQ(drain(r), std::vector<Event>{closed(true)});
    ASSERT_TRUE(w.clean()) << "round " << round;
  }
  // Left reuses its freed id every round; right retired each of its ids once left closed it.
  EXPECT_EQ(w.left.mux.local_channels.size(), 1u);
  EXPECT_EQ(w.right.mux.local_channels.size(), 50u);
}

}  // namespace
