// PONDRAKE_BOOTSTRAP entries and the node settings made from the options.

#include <gtest/gtest.h>

#include "dht/bootstrap.hpp"
#include "dht/factory.hpp"

namespace {

using dht::BootstrapEntry;
using dht::DhtOptions;
using dht::bootstrap::parse_entry;

// The port is what follows the last colon, so "a:b:c:0" gives host "a:b:c" and port 0. A leading
// plus and leading zeros are accepted: "+080" is 80. The host is kept as typed, with its case,
// brackets and leading space. The flag is true for the loopback and unspecified addresses and for
// localhost.
TEST(BootstrapEntryParse, Accepted) {
  struct Case {
    std::string text;
    BootstrapEntry want;
  };
  const std::vector<Case> cases = {
      {"localhost:49737", {"localhost", 49737, true}},
      {"LOCALHOST:1", {"LOCALHOST", 1, true}},
      {"[::1]:9", {"[::1]", 9, true}},
      {"[::]:9", {"[::]", 9, true}},
      {"0.0.0.0:5", {"0.0.0.0", 5, true}},
      {"127.8.9.10:00007", {"127.8.9.10", 7, true}},
      {"example:+080", {"example", 80, false}},
      {"example:65535", {"example", 65535, false}},
      {"[fe80::1]:49737", {"[fe80::1]", 49737, false}},
      {"1.2.3.4@host:49737", {"1.2.3.4@host", 49737, false}},
      {"128.0.0.1:1", {"128.0.0.1", 1, false}},
      {" example:1", {" example", 1, false}},
      {"a:b:c:0", {"a:b:c", 0, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse_entry(c.text);
    // Stops here on failure, since the next line dereferences the result.
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(BootstrapEntryParse, RejectedWithTheWholeEntry) {
  // The port must fit in 16 bits and have at least one digit, with at most one plus before it and
  // nothing after it, not even a space. An empty host or a missing colon also fails.
  for (std::string text : {"example:65536", "example:", "example:+", "example:-", ":80", "example", "example:8a",
                           "example:1 ", "example:-1", "example:++1", ""}) {
    SCOPED_TRACE(text);
    auto got = parse_entry(text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "Invalid bootstrap address: " + text);
    EXPECT_EQ(got.error().kind(), 5u);  // Backend
  }
}

TEST(NodeSettings, WithoutBootstrapOptionThePublicNodesAreUsedUnparsed) {
  DhtOptions options;
  // Known nodes are passed on as pairs of text and port, and do not replace the default bootstrap
  // list.
  options.nodes = {dht::SocketAddrV4{{10, 0, 0, 1}, 7}};
  auto node = dht::factory::node_options(options);
  ASSERT_TRUE(node.has_value());
  EXPECT_EQ(node->bootstrap,
            (std::vector<std::string>{"88.99.3.86:49737", "142.93.90.113:49737", "138.68.147.8:49737"}));
  EXPECT_EQ(node->nodes, (std::vector<std::pair<std::string, uint16_t>>{{"10.0.0.1", 7}}));
  EXPECT_EQ(node->host, "0.0.0.0");
  EXPECT_TRUE(node->firewalled);
  // Unset is a third state, distinct from false; only the loopback list below sets a value.
  EXPECT_FALSE(node->ephemeral.has_value());
  EXPECT_TRUE(node->adaptive);
  EXPECT_EQ(node->port, 0);
  EXPECT_EQ(node->concurrency, 10u);
  EXPECT_EQ(node->max_window, 80u);
  EXPECT_EQ(node->stable_ticks, 240u);
}

TEST(NodeSettings, LoopbackOnlyListBindsToLoopback) {
  DhtOptions options;
  options.bootstrap = {{"localhost:49737", "LOCALHOST:1", "[::1]:9", "0.0.0.0:5"}};
  // Differs from the default, to show that the option is passed on whatever the bootstrap list
  // holds.
  options.adaptive = false;
  auto node = dht::factory::node_options(options);
  ASSERT_TRUE(node.has_value());
  EXPECT_EQ(node->bootstrap,
            (std::vector<std::string>{"127.0.0.1:49737", "127.0.0.1:1", "127.0.0.1:9", "127.0.0.1:5"}));
  EXPECT_EQ(node->host, "127.0.0.1");
  EXPECT_FALSE(node->firewalled);
  EXPECT_EQ(node->ephemeral, std::optional<bool>(true));
  EXPECT_FALSE(node->adaptive);
}

TEST(NodeSettings, MixedListIsNotLoopbackOnly) {
  DhtOptions options;
  // One entry that is not local is enough to keep the general settings. The output is rebuilt from
  // the parsed parts, which is why "+080" comes out as 80.
  options.bootstrap = {{"127.0.0.1:1", "example:+080", "[fe80::1]:49737"}};
  auto node = dht::factory::node_options(options);
  ASSERT_TRUE(node.has_value());
  EXPECT_EQ(node->bootstrap, (std::vector<std::string>{"127.0.0.1:1", "example:80", "[fe80::1]:49737"}));
  EXPECT_EQ(node->host, "0.0.0.0");
  EXPECT_TRUE(node->firewalled);
  EXPECT_FALSE(node->ephemeral.has_value());
}

TEST(NodeSettings, TheFirstBadEntryFailsCreation) {
  DhtOptions options;
  // The last entry is bad too, so a message ending in "x" would mean that the first failure was
  // not the one reported.
  options.bootstrap = {{"127.0.0.1:1", "", "x"}};  // an empty piece of "a,,b" stays an entry
  auto node = dht::factory::node_options(options);
  ASSERT_FALSE(node.has_value());
  EXPECT_EQ(node.error().message(), "Invalid bootstrap address: ");
}

TEST(NodeSettings, LanDiscoveryFollowsTheSwitch) {
  DhtOptions options;
  EXPECT_TRUE(dht::factory::lan_config(options).enabled);
  // The switch changes only the enabled flag among the values checked here; port, group and
  // interface lister are filled in even when discovery is off.
  options.lan_discovery = false;
  const auto config = dht::factory::lan_config(options);
  EXPECT_FALSE(config.enabled);
  EXPECT_EQ(config.port, 28082);
  EXPECT_EQ(config.group, (std::array<uint8_t, 4>{239, 255, 80, 82}));
  EXPECT_EQ(config.schedule.size(), 3u);
  EXPECT_EQ(config.deadline, std::chrono::seconds(3));
  ASSERT_TRUE(config.interfaces);
}

}  // namespace
