// Mutable records: which reply a get keeps, where a put stores, and both over the loopback test
// network.

#include <gtest/gtest.h>

#include "dht/factory.hpp"
#include "dht/records.hpp"
#include "driftsock/native/socket.hpp"
#include "meshquill-dht/compact_encoding.hpp"
#include "meshquill-dht/peerdht/mutable_record.hpp"
#include "rt/runtime.hpp"
#include "support/testnet.hpp"
#include "unit/dht/facade_util.hpp"

namespace {

using meshquill_dht::Bytes32;
using meshquill_dht::KeyPair;
using meshquill_dht::rpc::QueryReply;
namespace peerdht = meshquill_dht::peerdht;
namespace rpc = meshquill_dht::rpc;
using dht_test::options_with;
using dht_test::stop_dht;

// Every seed byte is b, so equal numbers give the same key pair and a test can name an owner by a
// small number.
KeyPair key_of(uint8_t b) {
  std::array<uint8_t, 32> seed;
  seed.fill(b);
  return KeyPair::from_seed(seed);
}

std::vector<uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// The port is the sender's only varying part. It matters only where a test must tell which reply
// was picked, so it defaults to 1.
QueryReply reply_with(std::optional<std::vector<uint8_t>> value, std::optional<Bytes32> token = std::nullopt,
                      uint16_t port = 1) {
  QueryReply r;
  r.from = meshquill_dht::Ipv4Peer{"127.0.0.1", port};
  r.value = std::move(value);
  r.token = token;
  return r;
}

// The encoder's result is dereferenced unchecked, so value must be one that encodes.
std::vector<uint8_t> signed_record(const KeyPair& kp, uint64_t seq, std::string_view value) {
  return *meshquill_dht::compact_encoding::encode_mutable_record(peerdht::sign_mutable(kp, seq, bytes(value)));
}

TEST(MutableGetChoice, NewestCorrectlySignedRecordWins) {
  const KeyPair owner = key_of(1);
  const KeyPair other = key_of(2);
  const auto four = reply_with(signed_record(owner, 4, "four"));
  const auto seven = reply_with(signed_record(owner, 7, "seven"));
  // Both orders are tried because keeping the first reply would pass with seven in front, and
  // keeping the last would pass with seven at the end.
  for (const auto& replies : {std::vector{four, seven}, std::vector{seven, four}}) {
    const auto got = dht::records::newest(replies, owner.public_key);
    ASSERT_TRUE(got.has_value());
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(*got, (dht::MutableValue{7, bytes("seven")}));
  }

  // With equal seqs the earlier reply stays: a later one must have a strictly higher seq to
  // replace it.
  const std::vector tie = {reply_with(signed_record(owner, 5, "first")), reply_with(signed_record(owner, 5, "second"))};
  EXPECT_EQ(dht::records::newest(tie, owner.public_key), (dht::MutableValue{5, bytes("first")}));

  // A record signed by another key counts for nothing, also when its seq is higher.
  const auto forged = reply_with(signed_record(other, 9, "forged"));
  EXPECT_FALSE(dht::records::newest(std::vector{forged}, owner.public_key).has_value());
  // The forged reply comes first with seq 9 against 4, so its seq must not become the mark that
  // later records have to beat.
  EXPECT_EQ(dht::records::newest(std::vector{forged, four}, owner.public_key), (dht::MutableValue{4, bytes("four")}));

  // No value, a value cut short of its signature, a value that is no record.
  auto cut = signed_record(owner, 8, "cut");
  cut.resize(cut.size() - 1);
  // The cut record carries seq 8, above 4, so accepting it would show in the result. The good
  // record stands last, so each bad reply must be passed over without ending the search.
  const std::vector skipped = {reply_with(std::nullopt), reply_with(cut), reply_with(bytes("x")), four};
  EXPECT_EQ(dht::records::newest(skipped, owner.public_key), (dht::MutableValue{4, bytes("four")}));

  // Seq 0 with an empty value is still a record, distinct from finding none.
  EXPECT_EQ(dht::records::newest(std::vector{reply_with(signed_record(owner, 0, ""))}, owner.public_key),
            (dht::MutableValue{0, {}}));
  EXPECT_FALSE(dht::records::newest(std::vector<QueryReply>{}, owner.public_key).has_value());
}

TEST(MutablePutTargets, OnlyRepliesWithATokenGetAPut) {
  Bytes32 token{};
  token[0] = 7;
  // Only the middle reply has a token. Port 2 in the result therefore shows that address and token
  // come from the same reply.
  const std::vector replies = {reply_with(std::nullopt, std::nullopt, 1), reply_with(std::nullopt, token, 2),
                               reply_with(std::nullopt, std::nullopt, 3)};
  const auto targets = dht::records::put_targets(replies);
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_EQ(targets[0].to.port, 2);
  EXPECT_EQ(targets[0].token, token);
  EXPECT_TRUE(dht::records::put_targets(std::vector{replies[0]}).empty());
}

constexpr std::string_view kRecord = R"({"host":"127.0.0.1","port":8080})";

TEST(MutableRecords, PutOnOneNodeIsReadFromAnother) {
  auto clock = std::make_shared<rt::TestClock>(rt::TestClock::Mode::Manual);
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 1, .clock = clock}};
  // The lambda is called in place and its closure lives until block_on returns, so the coroutine
  // can use its captures after suspending.
  runtime.block_on([&]() -> asio::awaitable<void> {
    const tidewisp::testing::TestNetOptions net_options{.nodes = 8, .host = "127.0.0.1"};
    auto net = co_await tidewisp::testing::start_testnet(net_options);
    auto writer_options = options_with(net.bootstrap());
    // The reader knows just the last bootstrap address while the writer gets the whole list, so
    // the two need not start from the same node.
    auto reader_options = options_with({net.bootstrap().back()});
    auto writer = co_await dht::factory::create_dht(writer_options);
    auto reader = co_await dht::factory::create_dht(reader_options);
    EXPECT_TRUE(writer.has_value() && reader.has_value());
    // The ASSERT macros use a plain return, which a coroutine does not allow, hence EXPECT
    // followed by co_return.
    if (!writer || !reader) co_return;
    (void)co_await rpc::handle::wait_bootstrapped(writer->state->node);
    (void)co_await rpc::handle::wait_bootstrapped(reader->state->node);

    const KeyPair owner = key_of(3);
    // The outer result tells whether the get ran, the inner one whether a record was found. Before
    // the first put that is success without a value.
    auto none = co_await dht::mutable_get(*reader, owner.public_key);
    EXPECT_TRUE(none.has_value() && !none->has_value());

    std::vector<uint8_t> record = bytes(kRecord);
    // Seq 2 leaves room for the lower seq 1 put further down.
    auto put = co_await dht::mutable_put(*writer, owner, record, 2);
    EXPECT_TRUE(put.has_value()) << (put ? "" : put.error().message());
    auto got = co_await dht::mutable_get(*reader, owner.public_key);
    EXPECT_TRUE(got.has_value() && got->has_value());
    if (got && *got) {
      EXPECT_EQ(**got, (dht::MutableValue{2, record}));
    }

    // The nodes refuse a lower seq; the put itself still succeeds and the newer record stays.
    std::vector<uint8_t> older = {'o', 'l', 'd'};
    auto lower = co_await dht::mutable_put(*writer, owner, older, 1);
    EXPECT_TRUE(lower.has_value());
    got = co_await dht::mutable_get(*reader, owner.public_key);
    EXPECT_TRUE(got.has_value() && got->has_value() && (*got)->seq == 2);

    // A facade that is destroyed asks nobody.
    reader->state->destroyed = true;
    // Only the flag has been set and stop_dht has not run yet, so this error comes from the flag.
    auto destroyed = co_await dht::mutable_get(*reader, owner.public_key);
    EXPECT_FALSE(destroyed.has_value());
    if (!destroyed) {
      EXPECT_EQ(destroyed.error().message(), "NODE_DESTROYED: Node destroyed");
    }
    // Seq 3 is above the stored 2, so the failure cannot be put down to an old seq.
    auto destroyed_put = co_await dht::mutable_put(*reader, owner, older, 3);
    EXPECT_FALSE(destroyed_put.has_value());

    co_await stop_dht(*writer);
    co_await stop_dht(*reader);
    // The test never set the writer's flag itself; after stop_dht a get reports the same error.
    auto gone = co_await dht::mutable_get(*writer, owner.public_key);
    EXPECT_FALSE(gone.has_value());
    if (!gone) {
      EXPECT_EQ(gone.error().message(), "NODE_DESTROYED: Node destroyed");
    }
    co_await tidewisp::testing::stop_testnet(net);
  }());
}

TEST(MutableRecords, PutThatNoNodeAnswersFails) {
  // With no answers the put can end only by running out of time. Nothing here advances the clock,
  // so it has to be in Auto mode.
  auto clock = std::make_shared<rt::TestClock>(rt::TestClock::Mode::Auto);
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 1, .clock = clock}};
  runtime.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // A bound port where nobody answers.
    auto silent = driftsock::native::socket::create();
    // Port 0 lets the system choose a free port, which is read back below for the bootstrap
    // address.
    EXPECT_TRUE(driftsock::native::socket::bind(silent, driftsock::SocketAddr::v4(127, 0, 0, 1, 0), ex).has_value());
    const auto port = driftsock::native::socket::local_addr(silent)->port;
    auto options = options_with({fmt::format("127.0.0.1:{}", port)});
    // Creating the facade succeeds although its only bootstrap address is silent; the failure
    // shows first in the put.
    auto made = co_await dht::factory::create_dht(options);
    EXPECT_TRUE(made.has_value());
    if (!made) co_return;
    const KeyPair owner = key_of(4);
    const std::vector<uint8_t> value = {'v'};
    auto put = co_await dht::mutable_put(*made, owner, value, 1);
    EXPECT_FALSE(put.has_value());
    if (!put) {
      EXPECT_EQ(put.error().message(), "Too few nodes responded");
      EXPECT_EQ(put.error().kind(), 5u);  // Backend, no code in front
    }
    co_await stop_dht(*made);
    // The socket stays bound until the facade has stopped, so no other process can take the port
    // and answer during the test.
    driftsock::native::socket::close(silent);
  }());
}

}  // namespace
