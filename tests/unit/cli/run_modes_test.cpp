// The run modes without a network: mode choice, the client's tunnel options, the banner and its
// notes, the lookup table, and the server/client run driven through a stand-in tunnel.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <sodium.h>

#include <array>

#include "cli/argv.hpp"
#include "dht/z32.hpp"
#include "cli/cli_box.hpp"
#include "cli/qr.hpp"
#include "cli/run.hpp"
#include "cli/run/lookup.hpp"
#include "cli/run/serve.hpp"
#include "cli/run_mode.hpp"
#include "jsval/json_parse.hpp"
#include "rt/runtime.hpp"
#include "qr_reader.hpp"
#include "stand_in_tunnel.hpp"

namespace {

using jsval::Value;
namespace serve = cli::run::serve;

// Parses a command line with the program's own parser, so the tests below start from real option
// values. A refused line is recorded as a test failure and yields a default Value, and the calling
// test goes on.
Value modes_argv(const std::vector<std::string>& args) {
  auto r = cli::argv::parse(args);
  // An ASSERT is not possible here, since its bare return does not fit a function that returns a
  // value; the fallback in the return covers the failed case.
  EXPECT_TRUE(r.has_value());
  return r ? *r : Value();
}

// A console sink that keeps what is written.
struct Captured {
  // Shared with each writer, so the text can still be read here after the sink has moved into a
  // RunEnv and been destroyed.
  std::shared_ptr<std::string> text = std::make_shared<std::string>();
  // Each call makes a new writer over the same string, so the output of several runs piles up
  // until a test clears it.
  cli::ConsoleSink sink() const {
    struct Writer : cli::ConsoleWriter {
      std::shared_ptr<std::string> to;
      explicit Writer(std::shared_ptr<std::string> t) : to(std::move(t)) {}
      void write_all(std::string_view b) override { to->append(b); }
      void flush() override {}
    };
    return cli::ConsoleSink(std::make_unique<Writer>(text));
  }
};

// Run services over captured sinks; interrupts come from `interrupt_tx` when a run asks.
struct ModesEnv {
  Captured out;
  Captured err;
  // Stays empty until a run calls the interrupts callback, so has_value() also tells a test
  // whether Ctrl-C handling was asked for. The shared pointer lets the callback fill it although
  // make() is const.
  std::shared_ptr<std::optional<rt::UnboundedSender<cli::run::interrupt::Interrupt>>> interrupt_tx =
      std::make_shared<std::optional<rt::UnboundedSender<cli::run::interrupt::Interrupt>>>();
  // Interrupts sent before the run asks for its receiver wait here.
  std::shared_ptr<int> early_interrupts = std::make_shared<int>(0);

  // The callback captures copies of the two shared pointers and not this object, so the RunEnv can
  // be moved or copied freely. The count of early interrupts is read when the run asks, not when
  // the environment is made.
  cli::RunEnv make(tw_test::StandInScript script) const {
    cli::RunEnv env{out.sink(), err.sink(), cli::fill_random, {}, tw_test::stand_in_builder(std::move(script)), {}};
    env.interrupts = [tx = interrupt_tx, early = early_interrupts](const asio::any_io_executor&) {
      auto [s, r] = rt::unbounded_channel<cli::run::interrupt::Interrupt>();
      // Queues the waiting interrupts before the receiver is handed over, so the run finds them
      // pending on its first read. That makes the interrupt tests independent of timing.
      for (int i = 0; i < *early; ++i) s.send({});
      *tx = std::move(s);
      // The move has to be spelled out: a structured binding is not moved implicitly by a return
      // statement.
      return std::move(r);
    };
    return env;
  }
};

TEST(RunModes, ModePrecedence) {
  // Several rows name two modes to show which wins: help over version, version over live, live
  // over connect, connect over filemanager, filemanager over lookup. A bare positional counts as a
  // connect key, and "--live 0" chooses nothing because the number 0 is not truthy.
  const std::pair<std::vector<std::string>, cli::RunMode> cases[] = {
      {{}, cli::RunMode::None},
      {{"-h"}, cli::RunMode::Help},
      {{"--version", "--live", "8080"}, cli::RunMode::Version},
      {{"--help", "--version"}, cli::RunMode::Help},
      {{"--live", "8080", "--connect", "key"}, cli::RunMode::Live},
      {{"--live", "0"}, cli::RunMode::None},
      {{"somekey", "--lookup", "other"}, cli::RunMode::Connect},
      {{"--connect", "k", "--filemanager", "."}, cli::RunMode::Connect},
      {{"--filemanager", ".", "--lookup", "k"}, cli::RunMode::Filemanager},
      {{"--lookup", "k"}, cli::RunMode::Lookup},
  };
  for (const auto& [args, mode] : cases) EXPECT_EQ(cli::choose_run_mode(modes_argv(args)), mode) << args.size();
  // A default Value carries no options at all and has to end in None as well.
  EXPECT_EQ(cli::choose_run_mode(Value()), cli::RunMode::None);
}

TEST(RunModes, ClientTunnelOptions) {
  // With --no-connect the key comes from the positional argument. In the second case below
  // --connect has its own value, so "k2" wins and the positional "pos" is ignored.
  auto o = cli::run::client_tunnel_options(modes_argv({"--no-connect", "thekey", "--port", "9000", "--udp", "--tcp"}));
  EXPECT_EQ(jsval::value::to_js_string(*o.key), "thekey");
  EXPECT_EQ(o.port, Value(9000.0));
  EXPECT_FALSE(o.host);  // no default here
  // Both protocol flags together become the text "both"; with neither flag, as in the second case,
  // the option stays unset.
  EXPECT_EQ(o.udp, Value(std::string("both")));
  EXPECT_EQ(o.server, 0);
  // Secure is the default for a client, and --public turns it off in the second case.
  EXPECT_TRUE(o.secure);
  auto p = cli::run::client_tunnel_options(modes_argv({"--connect", "k2", "pos", "--host", "0.0.0.0", "--public"}));
  EXPECT_EQ(jsval::value::to_js_string(*p.key), "k2");
  EXPECT_EQ(p.host, Value(std::string("0.0.0.0")));
  EXPECT_FALSE(p.port);
  EXPECT_FALSE(p.udp);
  EXPECT_FALSE(p.secure);
}

TEST(RunModes, DispatcherVersionAndHelp) {
  rt::Runtime runtime;
  ModesEnv m;
  const auto env = m.make({});
  // block_on finishes the coroutine inside this expression, so the temporary argv lives as long as
  // the run needs it. The mode is passed in by the caller and the exit code is the result.
  EXPECT_EQ(runtime.block_on(cli::run::run({}, std::nullopt, modes_argv({"--version"}), env, cli::RunMode::Version)), 0);
  EXPECT_EQ(*m.out.text, "2.4.4 (pondrake 0.1.62)\n");
  EXPECT_TRUE(m.err.text->empty());
}

// Builds the record a banner is drawn from, with fixed host and port so that expected texts can be
// written out in full.
cli::run::DisplayRecord display_record(std::string role, bool is_private, std::string protocol = "tcp") {
  cli::run::DisplayRecord d;
  d.role = std::move(role);
  d.protocol = std::move(protocol);
  d.is_private = is_private;
  // Either prefix has 9 characters, so the string has 61, which still fits a small QR code. 52
  // letters of 5 bits make 260 bits, enough for a 32-byte key.
  d.connection_string = std::string(is_private ? "tw://s000" : "tw://0000") + std::string(52, 'y');
  d.host = Value(std::string("127.0.0.1"));
  d.port = Value(8080.0);
  return d;
}

TEST(ServeBanner, ServerAndClientBanners) {
  // A public server: six box lines (the NOTICE's line break leaves a last line holding only the
  // closing reset), then the QR code right under the frame in the same text.
  const auto d = display_record("server", false);
  const std::string text = serve::banner(d);
  // The expected frame goes through the same box helpers as the banner. This test therefore pins
  // the rows and their order, while the drawing of the box itself is taken as given.
  const std::string frame = cli::cli_box::draw_box(
      cli::cli_box::title_line("Tidewisp TCP Server Started") + "\n" + cli::cli_box::connection_mode_lines(false) +
      "\n\x1b[35mTidewisp is now listening on \x1b[0m127.0.0.1:8080\nConnect with key: \x1b[2m" + d.connection_string +
      "\x1b[0m\n\x1b[2m" + std::string(serve::kPublicNotice) + "\x1b[0m");
  EXPECT_EQ(text, frame + "\n" + *cli::qr::render_text(d.connection_string));
  EXPECT_EQ(serve::kPublicNotice.size(), 192u);  // 191 characters and the line break
  // The length pins the text without repeating its wording here; a deliberate change of the note
  // has to change this number too.
  EXPECT_EQ(serve::kPrivateNote.size(), 119u);

  // A private client: no QR code, "Connected to key", the access URL.
  const auto c = display_record("client", true, "tcp+udp");
  const std::string ctext = serve::banner(c);
  // The top line of a QR drawing is a row of lower half blocks, so three of them in a row give the
  // code away.
  EXPECT_EQ(ctext.find("\u2584\u2584\u2584"), std::string::npos);
  EXPECT_NE(ctext.find("Tidewisp TCP+UDP Client Started"), std::string::npos);
  EXPECT_NE(ctext.find("Connected to key: \x1b[2m" + c.connection_string), std::string::npos);
  EXPECT_NE(ctext.find("Access application on http://127.0.0.1:8080/"), std::string::npos);
  EXPECT_NE(ctext.find("Private Connection String"), std::string::npos);
  EXPECT_TRUE(ctext.ends_with("\n"));
  // Frame rows: top, 10 inner rows (at least), bottom.
  EXPECT_EQ(tw_test::text_lines(ctext).size(), 13u);

  // A string too long for a QR code leaves the code out; the rest of the banner stays.
  auto longer = display_record("server", false);
  // The largest QR version holds 2953 bytes at this error correction level, so 3000 characters
  // make render_text fail.
  longer.connection_string = std::string(3000, 'a');
  const std::string without_code = serve::banner(longer);
  EXPECT_EQ(without_code.find("\u2584\u2584\u2584"), std::string::npos);
  EXPECT_NE(without_code.find(longer.connection_string), std::string::npos);
  EXPECT_TRUE(without_code.ends_with("\n"));
}

TEST(ServeBanner, ProtocolNotes) {
  using O = cli::run::ProtocolOverride;
  // This note depends on the protocol being "tcp+udp" and not on an override. When an override
  // note is due as well, this one comes second, as the ServerTcpAndUdp case shows.
  const std::string both = "\x1b[33mTCP+UDP mode (--tcp --udp) works only between pondrake peers; Tidewisp clients and "
                           "servers cannot use it\x1b[0m\n";
  EXPECT_EQ(serve::protocol_notes(std::nullopt, O::None, "tcp"), "");
  EXPECT_EQ(serve::protocol_notes(std::nullopt, O::None, "tcp+udp"), both);
  // The first argument is the log level. At 3 the notes are still printed, just as with no level
  // at all; at 2 and 1 they are left out.
  EXPECT_EQ(serve::protocol_notes(3.0, O::ServerTcpOnly, "tcp"),
            "\x1b[33mthe server forwards TCP only; the client ignores --tcp --udp\x1b[0m\n");
  EXPECT_EQ(serve::protocol_notes(std::nullopt, O::ServerTcpAndUdp, "tcp+udp"),
            "\x1b[33mthe server forwards TCP and UDP; the client ignores its --udp flag and uses both\x1b[0m\n" + both);
  EXPECT_EQ(serve::protocol_notes(std::nullopt, O::ServerUdpOnly, "udp"),
            "\x1b[33mthe server forwards UDP only; the client ignores --tcp --udp\x1b[0m\n");
  // With warnings on the status log the tunnel's start writes them instead.
  EXPECT_EQ(serve::protocol_notes(2.0, O::ServerTcpOnly, "tcp+udp"), "");
  // Without a log level the same protocol gives the TCP+UDP note, as in the second check above.
  EXPECT_EQ(serve::protocol_notes(1.0, O::None, "tcp+udp"), "");
}

TEST(LookupOutput, TableAndErrorLine) {
  namespace lookup = cli::run::lookup;
  const std::string title = "\x1b[36m\x1b[4m\x1b[1mTidewisp Lookup Result\x1b[0m\x1b[0m\x1b[0m \U0001F50D";
  // Counted in bytes: 13 for the three opening styles, 22 for the words, 12 for the three resets,
  // 1 for the blank and 4 for the emoji in UTF-8.
  EXPECT_EQ(title.size(), 52u);
  const auto rec = jsval::json_parse::parse(R"({"host":"127.0.0.1","port":8080,"udp":"both","tagged":true,"protocol":"tcp+udp","secure":false})");
  ASSERT_TRUE(rec);
  // The second argument says whether the key was private, and the Private row follows it for a
  // record that is an object. The protocol is shown in capitals.
  const Value pub = lookup::result_object(*rec, false);
  EXPECT_EQ(lookup::format_result(pub),
            title + "\n\x1b[35mHost: \x1b[0m\x1b[32m127.0.0.1\x1b[0m\n\x1b[35mPort: \x1b[0m\x1b[32m8080\x1b[0m\n"
                    "\x1b[35mProtocol: \x1b[0m\x1b[32mTCP+UDP\x1b[0m\n\x1b[35mPrivate: \x1b[0m\x1b[32mNo\x1b[0m\n");
  // No record for a private key: N/A rows, Private "Yes".
  const std::string none = lookup::format_result(lookup::result_object(std::nullopt, true));
  EXPECT_NE(none.find("Host: \x1b[0m\x1b[32mN/A"), std::string::npos);
  EXPECT_NE(none.find("Protocol: \x1b[0m\x1b[32mN/A"), std::string::npos);
  EXPECT_NE(none.find("Private: \x1b[0m\x1b[32mYes"), std::string::npos);
  // A truthy record that is not an object: N/A and "No", even for a private key.
  const std::string odd = lookup::format_result(lookup::result_object(Value(std::string("text")), true));
  EXPECT_NE(odd.find("Private: \x1b[0m\x1b[32mNo"), std::string::npos);
  // Only the label is red: the reset comes before the message, which is printed unchanged.
  EXPECT_EQ(lookup::format_error("seed must be 'crypto_sign_SEEDBYTES' bytes"),
            "\x1b[31mError during lookup:\x1b[0m seed must be 'crypto_sign_SEEDBYTES' bytes\n");
}

TEST(LookupOutput, KeyFromTheOption) {
  namespace lookup = cli::run::lookup;
  // Boolean true reads as the text "true": valid z-base-32 of two bytes (refused later for length).
  auto t = lookup::lookup_key(modes_argv({"--lookup"}));
  ASSERT_TRUE(t);
  // Four letters of 5 bits give 20 bits, which hold two whole bytes with 4 bits left over.
  EXPECT_EQ(t->bytes.size(), 2u);
  EXPECT_FALSE(t->is_private);
  // A public string: the key itself.
  std::array<std::uint8_t, 32> key{};
  // The largest value is 31 * 7 = 217, so no byte wraps and all 32 differ; a swapped or lost byte
  // would show in the comparison.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7);
  auto pub = lookup::lookup_key(modes_argv({"--lookup", "tw://0000" + dht::z32::encode(key)}));
  ASSERT_TRUE(pub);
  EXPECT_EQ(pub->bytes, std::vector<std::uint8_t>(key.begin(), key.end()));
  // A private string: SHA-256 of the key part.
  auto priv = lookup::lookup_key(modes_argv({"--lookup", "tw://s000secret"}));
  ASSERT_TRUE(priv);
  EXPECT_TRUE(priv->is_private);
  std::array<std::uint8_t, 32> digest{};
  // The length 6 covers "secret" alone, without the "s000" marker and without the terminating zero
  // byte.
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>("secret"), 6);
  EXPECT_EQ(priv->bytes, std::vector<std::uint8_t>(digest.begin(), digest.end()));
  // Not z-base-32: refused before any DHT work.
  EXPECT_EQ(lookup::lookup_key(modes_argv({"--lookup", "tw://0000hello"})).error(), "Invalid key format: hello");
}

// A lookup node whose records and failures the test sets; it notes every call.
struct FakeLookup {
  // Keyed by the public key bytes that a query asks for. A key without an entry counts as "no
  // record", which is not an error.
  std::map<std::vector<std::uint8_t>, Value> records;
  std::optional<std::string> create_error, query_error, destroy_error;
  // Copies of a FakeLookup share this list. That is how the test sees calls made on the node's own
  // copy, and why a fake copied for another case needs a new list.
  std::shared_ptr<std::vector<std::string>> calls = std::make_shared<std::vector<std::string>>();

  // The factory takes a copy of the fake, so later changes to the original's records or errors do
  // not reach it; the call list stays shared.
  cli::run::lookup::LookupDhtFactory factory() const {
    struct Node : cli::run::lookup::LookupDht {
      FakeLookup f;
      explicit Node(FakeLookup fake) : f(std::move(fake)) {}
      asio::awaitable<std::expected<std::optional<Value>, std::string>> lookup_server(
          std::span<const std::uint8_t, 32> pk) override {
        // Noted before the error check, so a failing query appears in the list too.
        f.calls->push_back("query");
        if (f.query_error) co_return std::unexpected(*f.query_error);
        const auto it = f.records.find(std::vector<std::uint8_t>(pk.begin(), pk.end()));
        // Success with an empty optional: the query worked and found nothing, which lets the
        // caller try another key. An unexpected result would end the lookup.
        if (it == f.records.end()) co_return std::optional<Value>();
        co_return std::optional<Value>(it->second);
      }
      asio::awaitable<std::expected<void, std::string>> destroy() override {
        f.calls->push_back("destroy");
        if (f.destroy_error) co_return std::unexpected(*f.destroy_error);
        co_return std::expected<void, std::string>{};
      }
    };
    // The returned coroutine reads the fake through the closure, so the factory has to stay alive
    // until the awaitable is done.
    return [fake = *this](const cli::DhtOptions&)
               -> asio::awaitable<std::expected<std::unique_ptr<cli::run::lookup::LookupDht>, std::string>> {
      fake.calls->push_back("create");
      if (fake.create_error) co_return std::unexpected(*fake.create_error);
      co_return std::make_unique<Node>(fake);
    };
  }
};

TEST(LookupRun, RecordsErrorsAndTheOrderOfQueries) {
  rt::Runtime runtime;
  std::array<std::uint8_t, 32> key{};
  key.fill(9);
  const std::string pub_string = "tw://0000" + dht::z32::encode(key);
  std::array<std::uint8_t, 32> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>("secret"), 6);
  std::array<std::uint8_t, 32> derived{};
  std::array<std::uint8_t, 64> sk{};
  // A private string is looked up under the public half of the key pair seeded with the SHA-256 of
  // its key part. The test derives that key independently with libsodium.
  crypto_sign_seed_keypair(derived.data(), sk.data(), digest.data());
  const auto rec = *jsval::json_parse::parse(R"({"host":"127.0.0.1","port":8080,"protocol":"tcp","secure":true})");

  struct Outcome {
    std::string out, err;
    std::vector<std::string> calls;
  };
  // Runs one whole lookup on fresh sinks and returns copies of the texts and the call list, so
  // outcomes do not depend on later runs.
  const auto lookup = [&runtime](const std::vector<std::string>& args, const FakeLookup& fake) {
    Captured out, err;
    const auto argv = modes_argv(args);
    const auto code = runtime.block_on(cli::run::lookup::run(argv, {}, out.sink(), err.sink(), fake.factory()));
    // The exit code is 0 even when the lookup fails; only the text on the error sink tells the two
    // apart.
    EXPECT_EQ(code, 0);
    return Outcome{*out.text, *err.text, *fake.calls};
  };

  // A public key: the derived key pair finds nothing, the key itself finds the record; a
  // "secure" entry in the record is not believed.
  FakeLookup pub;
  pub.records[std::vector<std::uint8_t>(key.begin(), key.end())] = rec;
  auto r = lookup({"--lookup", pub_string}, pub);
  EXPECT_NE(r.out.find("Host: \x1b[0m\x1b[32m127.0.0.1"), std::string::npos);
  EXPECT_NE(r.out.find("Protocol: \x1b[0m\x1b[32mTCP\x1b"), std::string::npos);
  EXPECT_NE(r.out.find("Private: \x1b[0m\x1b[32mNo"), std::string::npos);
  EXPECT_EQ(r.err, "");
  // The two queries are the two keys tried in turn; the node is destroyed once, after the last
  // one.
  EXPECT_EQ(r.calls, (std::vector<std::string>{"create", "query", "query", "destroy"}));

  // A private string: found by the first query.
  FakeLookup priv;
  // Stored under the derived key only, so a lookup that used the digest itself as the key would
  // miss it.
  priv.records[std::vector<std::uint8_t>(derived.begin(), derived.end())] = rec;
  r = lookup({"--lookup", "tw://s000secret"}, priv);
  EXPECT_NE(r.out.find("Private: \x1b[0m\x1b[32mYes"), std::string::npos);
  EXPECT_EQ(r.calls, (std::vector<std::string>{"create", "query", "destroy"}));

  // "true" decodes to two bytes: the node is made and released without destroy.
  r = lookup({"--lookup"}, FakeLookup{});
  // A seed has to be 32 bytes, so the two bytes are refused when the key pair is derived, before
  // any query.
  EXPECT_EQ(r.err, "\x1b[31mError during lookup:\x1b[0m seed must be 'crypto_sign_SEEDBYTES' bytes\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.calls, (std::vector<std::string>{"create"}));

  // Not z-base-32: no node at all.
  r = lookup({"--lookup", "tw://0000hello"}, FakeLookup{});
  // The letter "l" is not in the z-base-32 alphabet, so decoding fails before the factory is
  // called.
  EXPECT_EQ(r.err, "\x1b[31mError during lookup:\x1b[0m Invalid key format: hello\n");
  EXPECT_TRUE(r.calls.empty());

  // A failing query is final; a failing destroy replaces even a found record.
  FakeLookup failing;
  failing.query_error = "PEER_NOT_FOUND: Peer not found";
  r = lookup({"--lookup", pub_string}, failing);
  EXPECT_EQ(r.err, "\x1b[31mError during lookup:\x1b[0m PEER_NOT_FOUND: Peer not found\n");
  // One query and not two: the error stops the fallback to the second key, but the node is still
  // destroyed.
  EXPECT_EQ(r.calls, (std::vector<std::string>{"create", "query", "destroy"}));
  FakeLookup broken = pub;
  // The copy would otherwise go on writing to the list of the earlier case, which already holds
  // its four calls.
  broken.calls = std::make_shared<std::vector<std::string>>();
  broken.destroy_error = "NODE_DESTROYED: Node destroyed";
  r = lookup({"--lookup", pub_string}, broken);
  EXPECT_EQ(r.err, "\x1b[31mError during lookup:\x1b[0m NODE_DESTROYED: Node destroyed\n");
  // Nothing is printed until destroy has succeeded, so the record that was found does not appear.
  EXPECT_EQ(r.out, "");
  FakeLookup no_node;
  no_node.create_error = "bad bootstrap";
  EXPECT_EQ(lookup({"--lookup", pub_string}, no_node).err, "\x1b[31mError during lookup:\x1b[0m bad bootstrap\n");
  // No record under either key: N/A rows.
  r = lookup({"--lookup", pub_string}, FakeLookup{});
  // An empty answer to both queries is a normal result: the table is printed with N/A and not an
  // error line.
  EXPECT_NE(r.out.find("Port: \x1b[0m\x1b[32mN/A"), std::string::npos);
}

class ServeRun : public ::testing::Test {
 protected:
  // The process id keeps test processes that run at the same time out of each other's folder.
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("tw-serve-" + std::to_string(::getpid()));
  void SetUp() override { std::filesystem::create_directories(dir); }
  void TearDown() override { std::filesystem::remove_all(dir); }

  rt::Runtime runtime;
  ModesEnv m;

  // The node cache is a separate argument because nothing here derives it from argv: passing
  // "--save-nodes" alone would not turn saving on. The locals argv and env outlive the coroutine,
  // which block_on runs to its end.
  std::int32_t run(const std::vector<std::string>& args, tw_test::StandInScript script,
                   std::optional<cli::NodeCacheOptions> cache = std::nullopt) {
    const auto argv = modes_argv(args);
    const auto env = m.make(std::move(script));
    return runtime.block_on(cli::run::run({}, std::move(cache), argv, env, cli::choose_run_mode(argv)));
  }
};

TEST_F(ServeRun, BuildAndStartFailures) {
  tw_test::StandInScript build_fails;
  build_fails.build_error = "Key is empty";
  EXPECT_EQ(run({"--connect", "k"}, build_fails), 1);
  EXPECT_EQ(*m.err.text, "Key is empty\n");
  // A tunnel that cannot be built leaves standard output empty: neither notes nor banner are
  // written before the build has succeeded.
  EXPECT_TRUE(m.out.text->empty());

  // The notes come first, then the error; no banner.
  m.out.text->clear(), m.err.text->clear();
  tw_test::StandInScript start_fails;
  start_fails.start_error = "PEER_NOT_FOUND: Peer not found";
  start_fails.override = cli::run::ProtocolOverride::ServerTcpOnly;
  EXPECT_EQ(run({"--connect", "k", "--udp", "--tcp"}, start_fails), 1);
  EXPECT_EQ(*m.out.text, "\x1b[33mthe server forwards TCP only; the client ignores --tcp --udp\x1b[0m\n");
  EXPECT_EQ(*m.err.text, "PEER_NOT_FOUND: Peer not found\n");
}

TEST_F(ServeRun, FatalMessageWithoutNodeSaving) {
  tw_test::StandInScript s;
  s.fatal_after_start = "listen EADDRINUSE: address already in use 127.0.0.1:8080";
  EXPECT_EQ(run({"--live", "8080"}, s), 1);
  EXPECT_EQ(*m.err.text, "listen EADDRINUSE: address already in use 127.0.0.1:8080\n");
  EXPECT_NE(m.out.text->find("Tidewisp TCP Server Started"), std::string::npos);
  EXPECT_FALSE(m.interrupt_tx->has_value());  // no Ctrl-C handling was asked for
  // The script is passed by value, but its event list is shared, so the run's calls show up here.
  // No "nodes" entry follows, since nothing is to be saved.
  EXPECT_EQ(*s.events, (std::vector<std::string>{"build", "start"}));
}

TEST_F(ServeRun, InterruptSavesTheNodesAndExits130) {
  tw_test::StandInScript s;
  // The second address has port 0 and is expected to be left out: the file has to end right after
  // the first one.
  s.nodes = std::vector<cli::SocketAddrV4>{{{192, 0, 2, 7}, 49737}, {{10, 0, 0, 1}, 0}};
  const auto path = (dir / "nodes.txt").string();
  *m.early_interrupts = 1;
  const cli::NodeCacheOptions cache{path, {604800, 0}, {300, 0}};
  // The interrupt is already queued when the run asks for its receiver, so the run ends by itself
  // with 130, without a real signal.
  EXPECT_EQ(run({"--live", "8080", "--save-nodes", path}, s, cache), 130);
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The time after "saved" changes with each run, so only the text around it is compared.
  EXPECT_TRUE(text.starts_with("pondrake-nodes 1\nsaved ")) << text;
  EXPECT_TRUE(text.ends_with("\n192.0.2.7:49737\n")) << text;
  // No temporary file may stay behind next to the finished one.
  for (const auto& e : std::filesystem::directory_iterator(dir)) EXPECT_FALSE(e.path().string().ends_with(".tmp"));
}

TEST_F(ServeRun, FatalWinsOverAPendingInterrupt) {
  tw_test::StandInScript s;
  s.fatal_after_start = "boom";
  *m.early_interrupts = 2;
  const cli::NodeCacheOptions cache{(dir / "n.txt").string(), {604800, 0}, {300, 0}};
  // A fatal message and two interrupts are pending together; the exit code has to be 1 and not
  // 130. The cache argument alone turns saving on here, without the option on the command line.
  EXPECT_EQ(run({"--connect", "k"}, s, cache), 1);
  EXPECT_EQ(*m.err.text, "boom\n");
  // The final save asked the DHT for its nodes even so (it had none to write).
  EXPECT_EQ(s.events->back(), "nodes");
  // With no nodes to write, the save leaves no file at all, not even one with just the header.
  EXPECT_FALSE(std::filesystem::exists(dir / "n.txt"));
}

}  // namespace
