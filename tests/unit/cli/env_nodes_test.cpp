/*
 * Checks the settings read at start-up: comma lists and on/off switches, the DHT options built
 * from environment variables, the saved-nodes file and the options that control it. The file is
 * tested first as text with a given time and maximum age, then on disk, where the kind and size of
 * the file matter too. The last table sends arguments through the real parser, so its number rules
 * shape the expected results.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/argv.hpp"
#include "cli/dht_options.hpp"
#include "cli/env.hpp"
#include "cli/run/nodes.hpp"

namespace {

using cli::SocketAddrV4;

TEST(Env, SplitList) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"a", {"a"}},
      {"a,b", {"a", "b"}},
      {"a,,b,", {"a", "", "b", ""}},
      {",", {"", ""}},
      {" a , b", {" a ", " b"}},
      {"", {""}},
  };
  // Nothing is trimmed or dropped: a trailing comma adds an empty entry, and an empty text gives
  // one empty entry rather than none.
  for (const auto& [in, want] : cases) EXPECT_EQ(env::split_list(in), want) << in;
}

// A switch is on unless its value, trimmed and without regard to case, is 0, no, off or false.
// Absent and empty both leave it on, and "o f f" shows that inner blanks are not removed.
TEST(Env, SwitchEnabled) {
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {std::nullopt, true}, {"0", false},    {"no", false},        {"off", false},      {"false", false},
      {" OFF ", false},     {"False", false}, {"\u3000No\u0085", false}, {"\tfalse\n", false}, {"nope", true},
      {"", true},           {"1", true},     {"o f f", true},      {"00", true},         {"\u212Aoff", true},
  };
  for (const auto& [in, want] : cases) {
    // The view points into the table's own string, which outlives the call.
    const std::optional<std::string_view> v = in ? std::optional<std::string_view>(*in) : std::nullopt;
    EXPECT_EQ(env::switch_enabled(v), want) << in.value_or("<absent>");
  }
}

TEST(Env, DhtOptionsFromEnvironment) {
  // Being static, the pointer can be used in the lambda without a capture, so one lookup serves
  // three maps. It must be pointed at the right map before each call.
  static std::map<std::string, std::string>* vars = nullptr;
  auto lookup = [](const char* name) -> std::optional<std::string> {
    auto it = vars->find(name);
    if (it == vars->end()) return std::nullopt;
    return it->second;
  };
  std::map<std::string, std::string> none;
  vars = &none;
  cli::DhtOptions d = cli::dht_options_from_env(lookup);
  EXPECT_FALSE(d.bootstrap.has_value());
  EXPECT_TRUE(d.adaptive);
  EXPECT_TRUE(d.lan_discovery);
  EXPECT_TRUE(d.nodes.empty());

  std::map<std::string, std::string> set{{"PONDRAKE_BOOTSTRAP", "127.0.0.1:1,,x:2,"},
                                         {"PONDRAKE_DHT_ADAPTIVE", " OFF "},
                                         {"PONDRAKE_LAN_DISCOVERY", "no"}};
  vars = &set;
  d = cli::dht_options_from_env(lookup);
  ASSERT_TRUE(d.bootstrap.has_value());
  // The empty entries between and after the commas are passed on as they are.
  EXPECT_EQ(*d.bootstrap, (std::vector<std::string>{"127.0.0.1:1", "", "x:2", ""}));
  EXPECT_FALSE(d.adaptive);
  EXPECT_FALSE(d.lan_discovery);

  std::map<std::string, std::string> empty{{"PONDRAKE_BOOTSTRAP", ""}, {"PONDRAKE_DHT_ADAPTIVE", ""}};
  vars = &empty;
  d = cli::dht_options_from_env(lookup);
  // A variable that is set but empty counts as no bootstrap list, although split_list alone would
  // give one empty entry.
  EXPECT_FALSE(d.bootstrap.has_value());
  EXPECT_TRUE(d.adaptive);

  d.set_cached_nodes({SocketAddrV4{{1, 2, 3, 4}, 5}});
  // The second call replaces the first list instead of adding to it, so one node remains.
  d.set_cached_nodes({SocketAddrV4{{9, 9, 9, 9}, 9}});
  ASSERT_EQ(d.nodes.size(), 1u);
  EXPECT_EQ(d.nodes[0].to_string(), "9.9.9.9:9");
}

// Each node is followed by a space, the last one too, which is why the expected texts below end in
// one.
std::string node_list(const std::vector<SocketAddrV4>& nodes) {
  std::string s;
  for (const auto& n : nodes) s += n.to_string() + " ";
  return s;
}

TEST(NodesFile, ParseText) {
  constexpr std::uint64_t now = 1'700'000'000;
  constexpr std::uint64_t ttl = 604800;
  const std::string head = "pondrake-nodes 1\nsaved 1700000000\n";
  struct Case {
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {head + "192.0.2.7:49737\n", "192.0.2.7:49737 "},
      {"pondrake-nodes 1   \r\nsaved 1700000000\r\n1.2.3.4:5\r\n", "1.2.3.4:5 "},
      {"pondrake-nodes 1\nsaved +1700000000\n1.2.3.4:5", "1.2.3.4:5 "},
      {"pondrake-nodes 1\n saved \t 1699999990 \n1.2.3.4:5", "1.2.3.4:5 "},
      {"pondrake-nodes 1\nsaved 1800000000\n1.2.3.4:5\n", "1.2.3.4:5 "},  // saved in the future
      {"pondrake-nodes 1\nsaved 1699395200\n1.2.3.4:5\n", "1.2.3.4:5 "},  // exactly the maximum age
      {"pondrake-nodes 1\nsaved 1699395199\n1.2.3.4:5\n", ""},            // one second older
      {"pondrake-nodes 1\nsaved -1\n1.2.3.4:5\n", ""},
      {"pondrake-nodes 1\nsaved +\n1.2.3.4:5\n", ""},
      {"pondrake-nodes 1\nsaved 17e8\n1.2.3.4:5\n", ""},
      {"pondrake-nodes 1\nsaved 1700000000x\n1.2.3.4:5\n", ""},
      {"pondrake-nodes 1\nsaved 99999999999999999999\n1.2.3.4:5\n", ""},
      {"pondrake-nodes 1\nsaved1700000000\n1.2.3.4:5\n", ""},
      {"pondrake-nodes 1\n", ""},
      {"pondrake-nodes 2\nsaved 1700000000\n1.2.3.4:5\n", ""},
      {"\npondrake-nodes 1\nsaved 1700000000\n1.2.3.4:5\n", ""},
      {"", ""},
      {head + "1.2.3.4:0\n1.2.3.4\n010.1.1.1:5\n256.1.1.1:5\n1.2.3:5\nexample.com:5\n1.2.3.4:5 x\n"
              "1.2.3.4:65536\n[::1]:5\n1.2.3.4:\n1.2.3.4:+5\n1.2.3.4:-5\n 9.8.7.6:5 \n1.2.3.4:080\n"
              "0.0.0.0:65535\n255.255.255.255:1\n",
       "9.8.7.6:5 1.2.3.4:80 0.0.0.0:65535 255.255.255.255:1 "},
      {head + "1.2.3.4:5\n1.2.3.4:5\n1.2.3.4:6\n1.2.3.4:05\n", "1.2.3.4:5 1.2.3.4:6 "},
      {head + "1.2.3.4:5\n\xff\n", ""},  // not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(node_list(nodes::parse_nodes_text(c.text, now, ttl)), c.want) << c.text;
}

TEST(NodesFile, KeepsTheFirst256DistinctNodes) {
  std::string text = "pondrake-nodes 1\nsaved 10\n";
  for (int i = 0; i < 300; ++i) text += "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ":1\n";
  // Saved time and current time are both 10, which makes the age 0 and lets a maximum age of 0
  // pass.
  auto nodes = nodes::parse_nodes_text(text, 10, 0);
  ASSERT_EQ(nodes.size(), 256u);
  EXPECT_EQ(nodes.front().to_string(), "10.0.0.0:1");
  EXPECT_EQ(nodes.back().to_string(), "10.0.0.255:1");

  std::string same = "pondrake-nodes 1\nsaved 10\n";
  for (int i = 0; i < 300; ++i) same += "10.0.0.1:1\n";
  EXPECT_EQ(nodes::parse_nodes_text(same, 10, 0).size(), 1u);
}

class NodesFileOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test processes that run at the same time out of each
    // other's directory.
    dir_ = std::filesystem::temp_directory_path() / ("tw-nodes-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& text) {
    const auto p = dir_ / name;
    // The unnamed stream is destroyed at the end of this statement, so the file is written and
    // closed before its path is returned.
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  std::filesystem::path dir_;
};

TEST_F(NodesFileOnDisk, ReadsRegularSmallFilesOnly) {
  const std::string good = "pondrake-nodes 1\nsaved 100\n1.2.3.4:5\n";
  EXPECT_EQ(node_list(nodes::load_nodes_file(write("ok", good), 100, 0)), "1.2.3.4:5 ");
  EXPECT_TRUE(nodes::load_nodes_file((dir_ / "missing").string(), 100, 0).empty());
  // A directory is refused like a missing file, with an empty list and no error.
  EXPECT_TRUE(nodes::load_nodes_file(dir_.string(), 100, 0).empty());
  // A FIFO must not block the start-up.
  const auto fifo = (dir_ / "fifo").string();
  // Nobody opens this FIFO for writing, so an ordinary blocking open for reading would hang here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_TRUE(nodes::load_nodes_file(fifo, 100, 0).empty());
  // Padding a valid file past the size limit refuses it as a whole.
  std::string big = good + std::string(nodes::max_file_bytes, '\n');
  EXPECT_TRUE(nodes::load_nodes_file(write("big", big), 100, 0).empty());
  // The good text plus its padding is exactly max_file_bytes long, which shows that the limit
  // itself is still allowed.
  std::string just_fits = good + std::string(nodes::max_file_bytes - good.size(), '\n');
  EXPECT_EQ(nodes::load_nodes_file(write("fits", just_fits), 100, 0).size(), 1u);
}

TEST(NodesCacheOptions, ReadFromTheArguments) {
  struct Case {
    std::vector<std::string> args;
    std::string want;  // "none", "path ttl-secs.nanos every-secs.nanos", or the error text
  };
  // The parser has already turned some values into numbers, so the path 0x10 arrives as 16. It
  // also reads "-1" as an option, which leaves --save-nodes-every as true, not a number. The
  // lifetime is given in hours, 24 becoming 86400 seconds, and the interval in seconds. Without
  // --save-nodes the other options are not checked, so a lifetime of "x" still gives "none".
  const std::vector<Case> cases = {
      {{}, "none"},
      {{"--save-nodes-ttl", "x"}, "none"},
      {{"--save-nodes", "n.txt"}, "n.txt 604800.0 300.0"},
      {{"--save-nodes", "5"}, "5 604800.0 300.0"},
      {{"--save-nodes", "0x10"}, "16 604800.0 300.0"},
      {{"--save-nodes", "n", "--save-nodes-ttl", "24", "--save-nodes-every", "0.5"}, "n 86400.0 0.500000000"},
      {{"--save-nodes"}, "--save-nodes needs a file path"},
      {{"--save-nodes", "n", "--save-nodes-every", "-1"}, "--save-nodes-every needs a positive number of seconds"},
      {{"--save-nodes", "n", "--save-nodes-ttl"}, "--save-nodes-ttl needs a positive number of hours"},
  };
  for (const auto& c : cases) {
    const auto argv = cli::argv::parse(c.args);
    ASSERT_TRUE(argv.has_value());
    // The result has two layers: the outer one holds either an error text or a success, and a
    // success may still be empty when no cache was asked for.
    const auto got = nodes::read_cache_options(*argv);
    std::string shown;
    if (!got) {
      shown = got.error();
    } else if (!*got) {
      shown = "none";
    } else {
      const auto& o = **got;
      // The nanoseconds are printed without padding: half a second shows as 0.500000000 and a
      // whole number of seconds ends in .0.
      shown = o.path + " " + std::to_string(o.ttl.secs) + "." + std::to_string(o.ttl.nanos) + " " +
              std::to_string(o.every.secs) + "." + std::to_string(o.every.nanos);
    }
    EXPECT_EQ(shown, c.want);
  }
}

// A clock that counts from system start instead of the Unix epoch would fall far below this bound.
TEST(NodesClock, UnixNowIsAfterTheFileFormatExisted) { EXPECT_GT(nodes::unix_now_secs(), 1'600'000'000u); }

}  // namespace
