// The key lookup: the protocol a record names, and records read back from the loopback test
// network.

#include <gtest/gtest.h>

#include "dht/records.hpp"
#include "jsval/json_parse.hpp"
#include "rt/runtime.hpp"
#include "server/ping.hpp"
#include "unit/server-start/server_util.hpp"

namespace {

using jsval::Value;
using meshquill_dht::KeyPair;

// Dereferences the result unchecked, so the text must be valid JSON.
Value parsed(std::string_view json) { return *jsval::json_parse::parse(json); }

// The udp entry is judged by JavaScript truthiness: "0" and [] count as set, while 0, null and ""
// do not and give tcp. In these cases tcp+udp also needs tagged to be the boolean true; the string
// "true" leaves it at udp. A new protocol entry goes at the end of the object.
TEST(LookupProtocol, FromTheUdpAndTaggedEntries) {
  const struct {
    const char* record;
    const char* out;
  } cases[] = {
      {R"({"host":"h","port":1})", R"({"host":"h","port":1,"protocol":"tcp"})"},
      {R"({"udp":"both","tagged":true})", R"({"udp":"both","tagged":true,"protocol":"tcp+udp"})"},
      {R"({"udp":"both","tagged":false})", R"({"udp":"both","tagged":false,"protocol":"udp"})"},
      {R"({"udp":"both","tagged":"true"})", R"({"udp":"both","tagged":"true","protocol":"udp"})"},
      {R"({"udp":"both"})", R"({"udp":"both","protocol":"udp"})"},
      {R"({"udp":"0"})", R"({"udp":"0","protocol":"udp"})"},
      {R"({"udp":0})", R"({"udp":0,"protocol":"tcp"})"},
      {R"({"udp":null})", R"({"udp":null,"protocol":"tcp"})"},
      {R"({"udp":""})", R"({"udp":"","protocol":"tcp"})"},
      {R"({"udp":[]})", R"({"udp":[],"protocol":"udp"})"},
      // An existing entry is replaced where it stands.
      {R"({"protocol":"x","udp":true,"port":2})", R"({"protocol":"udp","udp":true,"port":2})"},
      // Not an object: unchanged.
      {R"("text")", R"("text")"},
      {R"(7)", R"(7)"},
  };
  for (const auto& c : cases) {
    // Comparing the serialized text checks the order of the entries as well as their values.
    EXPECT_EQ(jsval::value::to_json_string(server::ping::with_protocol(parsed(c.record))), c.out) << c.record;
  }
}

// One value to store and what the lookup should make of it. An empty out means a lookup that
// succeeds but finds no usable record, which is different from a failed lookup.
struct LookupCase {
  LookupCase(uint8_t s, std::string v, std::optional<std::string> o) : seed(s), value(std::move(v)), out(std::move(o)) {}
  // Has to differ between cases, so that each one stores and reads under its own key.
  uint8_t seed;
  // Stored byte for byte, so it may be empty, not JSON or not valid UTF-8.
  std::string value;
  std::optional<std::string> out;  // none: absent
};

std::vector<LookupCase> lookup_cases() {
  return {
      {61, R"({"host":"127.0.0.1","udp":"both","port":8080,"tagged":true})",
       R"({"host":"127.0.0.1","udp":"both","port":8080,"tagged":true,"protocol":"tcp+udp"})"},
      {62, "not json", std::nullopt},
      {63, "", std::nullopt},
      {64, "\"bare\"", "\"bare\""},
      // Invalid UTF-8 inside a string reads as U+FFFD.
      {65, "{\"host\":\"a\xff\"}", "{\"host\":\"a\xef\xbf\xbd\",\"protocol\":\"tcp\"}"},
  };
}

TEST(LookupServer, ReadsTheRecordUnderAKey) {
  // Nothing in the test body advances this manual clock.
  auto clock = std::make_shared<rt::TestClock>(rt::TestClock::Mode::Manual);
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 1, .clock = clock}};
  runtime.block_on([&]() -> asio::awaitable<void> {
    const tidewisp::testing::TestNetOptions options{.nodes = 6, .host = "127.0.0.1"};
    auto net = co_await tidewisp::testing::start_testnet(options);
    dht::Dht d = co_await server_test::facade_on(net);

    const std::vector<LookupCase> cases = lookup_cases();
    for (const auto& c : cases) {
      // Sets the first byte and leaves the other 31 zero, so seed 61 gives {61, 0, ..., 0}.
      const KeyPair key = KeyPair::from_seed(std::array<uint8_t, 32>{c.seed});
      std::vector<uint8_t> value(c.value.begin(), c.value.end());
      auto put = co_await dht::mutable_put(d, key, std::move(value), 0);
      EXPECT_TRUE(put.has_value());
      // Two layers: the outer one tells whether the lookup itself worked, the inner one whether it
      // yielded a record.
      auto got = co_await server::ping::lookup_server(d, key.public_key);
      EXPECT_TRUE(got.has_value()) << c.value;
      // The checks below dereference got, which is not allowed after a failure.
      if (!got) continue;
      EXPECT_EQ(got->has_value(), c.out.has_value()) << c.value;
      if (*got && c.out) {
        EXPECT_EQ(jsval::value::to_json_string(**got), *c.out);
      }
    }

    // Nothing stored under the key.
    const KeyPair nobody = KeyPair::from_seed(std::array<uint8_t, 32>{66});
    auto none = co_await server::ping::lookup_server(d, nobody.public_key);
    EXPECT_TRUE(none.has_value() && !none->has_value());

    // Simulates a destroyed node through the flag alone. The lookup must now fail in the outer
    // layer instead of reporting an absent record.
    d.state->destroyed = true;
    auto destroyed = co_await server::ping::lookup_server(d, nobody.public_key);
    EXPECT_FALSE(destroyed.has_value());
    if (!destroyed) {
      EXPECT_EQ(destroyed.error().message(), "NODE_DESTROYED: Node destroyed");
    }
    // Cleared again so that the facade is stopped in its normal state, before the network it runs
    // on.
    d.state->destroyed = false;

    co_await server_test::stop_facade(d);
    co_await tidewisp::testing::stop_testnet(net);
  }());
}

}  // namespace
