/*
 * Table tests for the helpers that read options out of a parsed command line. Most cases go
 * through the real parser by way of argv_of, so they pin the parser's typing of values (number,
 * string, boolean, array, nested object) together with each helper's reading of them. Results are
 * compared as JSON text where the type matters. Stores that are not objects are passed in
 * directly, to fix that they read as having no options.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "cli/argv.hpp"
#include "cli/run/args.hpp"

namespace {

using jsval::Value;
using jsval::value::to_json_string;

// A parse failure is recorded but does not end the test; the case goes on with a default Value.
Value argv_of(const std::vector<std::string>& args) {
  auto r = cli::argv::parse(args);
  EXPECT_TRUE(r.has_value());
  return r ? *r : Value();
}

// The bare word cannot be confused with a string value, which would show in quotes.
std::string show(const std::optional<Value>& v) { return v ? to_json_string(*v) : "absent"; }

TEST(Args, IsSetAndHasPositional) {
  struct Case {
    std::vector<std::string> args;
    bool port_set;
    bool positional;
  };
  // What counts is the truthiness of the parsed value: `0` becomes a number and reads as unset,
  // while ` 0` with its leading space counts as set. Only the first positional decides, so `0 KEY`
  // has none.
  const std::vector<Case> cases = {
      {{}, false, false},
      {{"--port", "0"}, false, false},
      {{"--port", " 0"}, true, false},
      {{"--port"}, true, false},
      {{"--no-port"}, false, false},
      {{"--port="}, false, false},
      {{"KEY"}, false, true},
      {{"0"}, false, false},
      {{""}, false, false},
      {{"0", "KEY"}, false, false},
      {{"--", "x"}, false, true},
  };
  for (const auto& c : cases) {
    const Value argv = argv_of(c.args);
    EXPECT_EQ(args::is_set(argv, "port"), c.port_set) << to_json_string(argv);
    EXPECT_EQ(args::has_positional(argv), c.positional) << to_json_string(argv);
  }
  // A store that is not an object reads as empty.
  EXPECT_FALSE(args::is_set(Value(), "port"));
  EXPECT_FALSE(args::has_positional(Value(5)));
}

TEST(Args, OptionOrAndStringOption) {
  // The repeated `--x` collects into an array, which string_option below joins as "1,2".
  const Value argv = argv_of({"--port", "0", "--host", "h", "--x", "1", "--x", "2"});
  // A zero port is falsy, so the fallback 5409 wins over the value given.
  EXPECT_EQ(to_json_string(args::option_or(argv, "port", Value(5409))), "5409");
  EXPECT_EQ(to_json_string(args::option_or(argv, "host", Value("127.0.0.1"))), "\"h\"");
  EXPECT_EQ(to_json_string(args::option_or(argv, "nope", Value("d"))), "\"d\"");
  EXPECT_EQ(to_json_string(args::option_or(Value(), "host", Value("d"))), "\"d\"");

  EXPECT_EQ(args::string_option(argv, "x"), "1,2");
  EXPECT_EQ(args::string_option(argv, "host"), "h");
  EXPECT_EQ(args::string_option(argv, "port"), "N/A");
  EXPECT_EQ(args::string_option(argv, "missing"), "N/A");
  EXPECT_EQ(args::string_option(Value(), "port"), "N/A");
  // Built by hand rather than parsed, to show that numbers and booleans are turned into text too.
  Value record = Value::object();
  record.set("port", 8080);
  record.set("secure", true);
  EXPECT_EQ(args::string_option(record, "port"), "8080");
  EXPECT_EQ(args::string_option(record, "secure"), "true");
}

TEST(Args, UdpValueAndTunnelOptions) {
  struct Case {
    std::vector<std::string> args;
    // Expected values are JSON text: "\"false\"" is the string that `--udp=false` gives, "false"
    // the boolean from `--no-udp`.
    std::string udp, host, port, key;
    bool secure;
  };
  const std::vector<Case> cases = {
      {{}, "absent", "\"127.0.0.1\"", "absent", "absent", true},
      {{"--udp"}, "true", "\"127.0.0.1\"", "absent", "absent", true},
      {{"--tcp", "--udp"}, "\"both\"", "\"127.0.0.1\"", "absent", "absent", true},
      {{"--tcp"}, "absent", "\"127.0.0.1\"", "absent", "absent", true},
      {{"--no-udp"}, "false", "\"127.0.0.1\"", "absent", "absent", true},
      {{"--udp=false"}, "\"false\"", "\"127.0.0.1\"", "absent", "absent", true},
      {{"--tcp", "--udp", "0"}, "0", "\"127.0.0.1\"", "absent", "absent", true},
      {{"--live", "8080", "--host", "10.0.0.1", "--key", "k", "--public"}, "absent", "\"10.0.0.1\"", "8080", "\"k\"",
       false},
      {{"--live", "0", "--host", "0", "--public=0"}, "absent", "\"127.0.0.1\"", "0", "absent", true},
      {{"--host", "5", "--no-public"}, "absent", "5", "absent", "absent", true},
      {{"--host=", "--key"}, "absent", "\"127.0.0.1\"", "absent", "true", true},
  };
  for (const auto& c : cases) {
    const Value argv = argv_of(c.args);
    EXPECT_EQ(show(args::udp_value(argv)), c.udp) << to_json_string(argv);
    const cli::TunnelOptions t = args::tunnel_options(argv);
    EXPECT_EQ(show(t.udp), c.udp) << to_json_string(argv);
    EXPECT_EQ(show(t.host), c.host) << to_json_string(argv);
    EXPECT_EQ(show(t.port), c.port) << to_json_string(argv);
    EXPECT_EQ(show(t.key), c.key) << to_json_string(argv);
    EXPECT_EQ(t.secure, c.secure) << to_json_string(argv);
    EXPECT_EQ(t.server, 1);
  }
}

TEST(Args, SetSecure) {
  // Entries are pushed straight into the object so that "secure" occurs twice; set_secure has to
  // remove both, not just the first.
  Value twice = Value::object();
  twice.object_mut().push_back({"secure", Value(false)});
  twice.object_mut().push_back({"a", Value(1)});
  twice.object_mut().push_back({"secure", Value("x")});
  twice.object_mut().push_back({"b", Value(2)});
  const Value number(5), null, array = Value::array();
  struct Case {
    const Value* in;  // nullptr: absent
    bool add;
    std::string want;
  };
  // When added, "secure" goes last, after the surviving keys in their order. An absent input with
  // add set still gains the key, but a present non-object gives {} even then.
  const std::vector<Case> cases = {
      {nullptr, false, "{}"},
      {nullptr, true, R"({"secure":true})"},
      {&twice, true, R"({"a":1,"b":2,"secure":true})"},
      {&twice, false, R"({"a":1,"b":2})"},
      {&number, true, "{}"},
      {&null, true, "{}"},
      {&array, true, "{}"},
  };
  for (const auto& c : cases) {
    const auto in = c.in != nullptr ? std::optional<Value>(*c.in) : std::nullopt;
    EXPECT_EQ(to_json_string(args::set_secure(in, c.add)), c.want) << show(in);
  }
}

TEST(Args, LogOption) {
  struct Case {
    std::vector<std::string> args;
    std::optional<double> want;
  };
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{"--no-log"}, std::nullopt},
      {{"--log"}, 1},
      {{"--log", "0"}, 0},
      {{"--log", "2"}, 2},
      {{"--log", "9"}, 3},
      {{"--log=-3"}, 0},
      {{"--log", "1.5"}, 1.5},
      {{"--log=1e400"}, 3},
      {{"--log=-1e400"}, 0},
      {{"--log=2.9x"}, 2},
      {{"--log=2x"}, 2},
      {{"--log=+7x"}, 3},
      {{"--log=-1x"}, 0},
      {{"--log=abc"}, 1},
      {{"--log=-"}, 1},
      {{"--log="}, 1},
      {{"--log= \t\u00852y"}, 2},
      {{"--log=\u3000-2y"}, 0},
      {{"--log=99999999999999999999999999x"}, 3},
      {{"--log.a", "1"}, std::nullopt},
      {{"--log", "1", "--log", "2"}, std::nullopt},
  };
  for (const auto& c : cases) {
    const Value argv = argv_of(c.args);
    EXPECT_EQ(args::log_option(argv), c.want) << to_json_string(argv);
  }
  EXPECT_EQ(args::log_option(Value()), std::nullopt);
}

TEST(Args, PositiveNumberOption) {
  constexpr std::string_view err = "bad";
  struct Case {
    std::vector<std::string> args;
    double multiplier;
    std::optional<cli::Duration> want;  // nullopt: the error text
  };
  // The value times the multiplier is in seconds, rounded to whole nanoseconds: 1.5 × 3600 is 5400
  // s, and 0.9999999999 s rounds up and carries into 1 s. 1e15 × 3600 = 3.6e18 still fits 64 bits,
  // 1e16 × 3600 does not. With no option the default 604800 is taken as seconds, without the
  // multiplier.
  const std::vector<Case> cases = {
      {{}, 3600, cli::Duration{604800, 0}},
      {{"--t", "1.5"}, 3600, cli::Duration{5400, 0}},
      {{"--t", "0.5"}, 3600, cli::Duration{1800, 0}},
      {{"--t", "0.5"}, 1, cli::Duration{0, 500'000'000}},
      {{"--t", "24"}, 3600, cli::Duration{86400, 0}},
      {{"--t", "1e-9"}, 1, cli::Duration{0, 1}},
      {{"--t", "0.9999999999"}, 1, cli::Duration{1, 0}},
      {{"--t", "1e15"}, 3600, cli::Duration{3'600'000'000'000'000'000ULL, 0}},
      {{"--t", "0"}, 3600, std::nullopt},
      {{"--t=-1"}, 1, std::nullopt},
      {{"--t"}, 1, std::nullopt},
      {{"--no-t"}, 1, std::nullopt},
      {{"--t", "abc"}, 1, std::nullopt},
      {{"--t", "1", "--t", "2"}, 1, std::nullopt},
      {{"--t.x", "1"}, 1, std::nullopt},
      {{"--t=1e400"}, 1, std::nullopt},
      {{"--t", "1e-10"}, 1, std::nullopt},   // rounds to zero nanoseconds
      {{"--t", "1e16"}, 3600, std::nullopt},  // beyond 64-bit seconds
      {{"--t", "18446744073709551616"}, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    const Value argv = argv_of(c.args);
    const auto got = args::positive_number_option(argv, "t", c.multiplier, 604800, err);
    if (c.want) {
      // An assertion that ends the test, since the lines below dereference the result.
      ASSERT_TRUE(got.has_value()) << to_json_string(argv);
      EXPECT_EQ(got->secs, c.want->secs) << to_json_string(argv);
      EXPECT_EQ(got->nanos, c.want->nanos) << to_json_string(argv);
    } else {
      ASSERT_FALSE(got.has_value()) << to_json_string(argv);
      // The caller's own error text comes back unchanged.
      EXPECT_EQ(got.error(), err);
    }
  }
  EXPECT_EQ(args::positive_number_option(Value(), "t", 1, 300, err), (cli::Duration{300, 0}));
}

}  // namespace
