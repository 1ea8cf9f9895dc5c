// The run's tunnel record: keys, key texts and connection strings from the options, and the
// facade's error texts.

#include <gtest/gtest.h>

#include <sodium.h>

#include "cli/facade.hpp"
#include "dht/z32.hpp"

namespace {

using jsval::Value;
using cli::FacadeError;

std::array<uint8_t, 32> sha256(std::string_view text) {
  std::array<uint8_t, 32> out{};
  crypto_hash_sha256(out.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
  return out;
}

cli::TunnelOptions options(std::optional<Value> key, bool server, bool secure, std::optional<Value> host = Value("127.0.0.1")) {
  cli::TunnelOptions o;
  o.key = std::move(key);
  o.host = std::move(host);
  o.port = Value(8080);
  o.server = server ? 1 : 0;
  o.secure = secure;
  return o;
}

std::expected<cli::TunnelFacade, FacadeError> build(cli::TunnelOptions o, rt::Random& random) {
  auto [tx, rx] = rt::unbounded_channel<std::string>();
  return cli::connection_string::build(std::make_shared<dht::DhtOptions>(), std::move(o), cli::Logger{}, tx, random);
}

std::expected<cli::TunnelFacade, FacadeError> build(cli::TunnelOptions o) {
  rt::SeededRandom random(1);
  return build(std::move(o), random);
}

// Counts the bytes drawn.
class CountingRandom final : public rt::Random {
 public:
  void fill(std::span<uint8_t> out) override {
    drawn += out.size();
    inner.fill(out);
  }
  rt::SeededRandom inner{9};
  size_t drawn = 0;
};

bool is_hex(std::string_view text) {
  return text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

TEST(FacadeBuild, PrivateServerWithoutKeyGetsARandomSecret) {
  CountingRandom random;
  auto made = build(options(std::nullopt, true, true), random);
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(random.drawn, 32u);
  const auto& keys = std::get<server::ServerKeys>(made->keys);
  EXPECT_TRUE(keys.is_private);
  EXPECT_EQ(keys.secret_text.size(), 64u);
  EXPECT_TRUE(is_hex(keys.secret_text));
  EXPECT_EQ(keys.connection_string, "tw://s000" + keys.secret_text);
  EXPECT_EQ(keys.connection_string.size(), 73u);
  const auto seed = sha256(keys.secret_text);
  EXPECT_EQ(keys.seed_hex, dht::key_to_hex(seed));
  EXPECT_EQ(keys.derived_seed_hex, keys.seed_hex);
  EXPECT_EQ(keys.shown_key, dht::z32::encode(seed));
  EXPECT_EQ(keys.key_part, keys.secret_text);
  EXPECT_EQ(keys.key_pair.public_key, meshquill_dht::KeyPair::from_seed(seed).public_key);
  EXPECT_FALSE(made->started);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(made->state));

  // A client given that connection string derives the server's key pair.
  auto client = build(options(Value(keys.connection_string), false, false));
  ASSERT_TRUE(client.has_value());
  const auto& ck = std::get<client::ClientKeys>(client->keys);
  EXPECT_TRUE(ck.is_private);
  EXPECT_EQ(ck.key_text, keys.secret_text);
  EXPECT_EQ(ck.lookup_key, keys.shown_key);
  auto lookup = dht::decode_key(ck.lookup_key);
  ASSERT_TRUE(lookup.has_value());
  EXPECT_EQ(meshquill_dht::KeyPair::from_seed(*lookup).public_key, keys.key_pair.public_key);
}

TEST(FacadeBuild, PublicServerWithoutKeyGetsARandomSeed) {
  CountingRandom random;
  auto made = build(options(std::nullopt, true, false), random);
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(random.drawn, 32u);
  const auto& keys = std::get<server::ServerKeys>(made->keys);
  EXPECT_FALSE(keys.is_private);
  EXPECT_TRUE(keys.secret_text.empty());
  EXPECT_FALSE(keys.derived_seed_hex.has_value());
  EXPECT_EQ(keys.connection_string.size(), 61u);
  EXPECT_EQ(keys.shown_key, dht::z32::encode(keys.key_pair.public_key));
  EXPECT_EQ(keys.connection_string, "tw://0000" + keys.shown_key);
  auto seed = dht::key_to_hex(keys.key_pair.seed());
  EXPECT_EQ(keys.seed_hex, seed);

  // The client of a public server looks up its key text as it is.
  // The public mark decides for a client, with and without --public.
  for (const bool secure : {false, true}) {
    auto client = build(options(Value(keys.connection_string), false, secure));
    ASSERT_TRUE(client.has_value());
    const auto& ck = std::get<client::ClientKeys>(client->keys);
    EXPECT_FALSE(ck.is_private) << secure;
    EXPECT_EQ(ck.lookup_key, keys.shown_key);
  }
  // A bare key text (no mark) follows the run's default.
  auto bare = build(options(Value(keys.shown_key), false, true));
  ASSERT_TRUE(bare.has_value());
  EXPECT_TRUE(std::get<client::ClientKeys>(bare->keys).is_private);
}

TEST(FacadeBuild, TheSameSecretGivesTheSameKeyPairInBothModes) {
  auto priv = build(options(Value("my secret"), true, true));
  auto pub = build(options(Value("my secret"), true, false));
  ASSERT_TRUE(priv && pub);
  const auto& a = std::get<server::ServerKeys>(priv->keys);
  const auto& b = std::get<server::ServerKeys>(pub->keys);
  EXPECT_EQ(a.key_pair.public_key, b.key_pair.public_key);
  EXPECT_EQ(a.seed_hex, dht::key_to_hex(sha256("my secret")));
  EXPECT_EQ(a.connection_string, "tw://s000my secret");
  EXPECT_EQ(b.connection_string, "tw://0000" + dht::z32::encode(b.key_pair.public_key));
  EXPECT_EQ(b.derived_seed_hex, b.seed_hex);

  // A public connection string given to a server with the private default: its 52 characters
  // become the secret text.
  const std::string z = std::string(52, 'y');
  auto marked = build(options(Value("tw://0000" + z), true, true));
  ASSERT_TRUE(marked.has_value());
  const auto& m = std::get<server::ServerKeys>(marked->keys);
  EXPECT_TRUE(m.is_private);
  EXPECT_EQ(m.secret_text, z);
  EXPECT_EQ(m.seed_hex, dht::key_to_hex(sha256(z)));
}

// What a client makes of its key text under the private default (no --public) and without it:
// a marked string decides by its mark, a bare text by the default.
TEST(FacadeBuild, ClientModeFromTheMarkElseTheDefault) {
  const std::string z = dht::z32::encode(meshquill_dht::KeyPair::from_seed(std::array<uint8_t, 32>{7}).public_key);
  struct Case {
    std::string key;
    bool secure;
    bool is_private;
    std::string key_text;
  };
  const Case cases[] = {
      {"tw://0000" + z, true, false, z},   // the string a public server shares
      {"tw://0000" + z, false, false, z},
      {"tw://s000secret", true, true, "secret"},
      {"tw://s000secret", false, true, "secret"},
      {"tw://x123" + z, true, false, z},   // any mark but "s" reads as public
      {z, true, true, z},                  // a bare text: the default decides
      {z, false, false, z},
      {"tw://", true, true, "tw://"},      // too short to carry a mark: a bare text
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + (c.secure ? " (private default)" : " (--public)"));
    auto made = build(options(Value(c.key), false, c.secure));
    ASSERT_TRUE(made.has_value());
    const auto& keys = std::get<client::ClientKeys>(made->keys);
    EXPECT_EQ(keys.is_private, c.is_private);
    EXPECT_EQ(keys.key_text, c.key_text);
    EXPECT_EQ(keys.lookup_key, c.is_private ? dht::z32::encode(sha256(c.key_text)) : c.key_text);
  }
}

TEST(FacadeBuild, RefusalsAndFalsyKeys) {
  for (const auto& key : {std::optional<Value>(), std::optional<Value>(Value()), std::optional<Value>(Value(0)),
                          std::optional<Value>(Value(false)), std::optional<Value>(Value(""))}) {
    CountingRandom random;
    auto client = build(options(key, false, true), random);
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error().message(), "Key is empty");
    EXPECT_EQ(random.drawn, 0u);

    // A server with the same key value starts with a random key.
    auto server = build(options(key, true, true));
    ASSERT_TRUE(server.has_value());
    EXPECT_EQ(std::get<server::ServerKeys>(server->keys).secret_text.size(), 64u);
  }
  CountingRandom random;
  auto hostless = build(options(Value("k"), true, true, std::nullopt), random);
  ASSERT_FALSE(hostless.has_value());
  EXPECT_EQ(hostless.error().message(), "No host specified");
  EXPECT_EQ(random.drawn, 0u);
  auto empty_host = build(options(Value("k"), true, true, Value("")));
  ASSERT_FALSE(empty_host.has_value());
  EXPECT_EQ(empty_host.error().message(), "No host specified");

  // A client whose string ends after its mark is not refused here.
  auto bare = build(options(Value("tw://s000"), false, false));
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(std::get<client::ClientKeys>(bare->keys).lookup_key, dht::z32::encode(sha256("")));
  // A number as key: its text form.
  auto number = build(options(Value(1234), false, false));
  ASSERT_TRUE(number.has_value());
  EXPECT_EQ(std::get<client::ClientKeys>(number->keys).key_text, "1234");
}

TEST(FacadeErrorText, EveryKind) {
  EXPECT_EQ(FacadeError(FacadeError::InvalidKeyFormat{"zz"}).message(), "Invalid key format: zz");
  EXPECT_EQ(FacadeError(FacadeError::KeyIsEmpty{}).message(), "Key is empty");
  EXPECT_EQ(FacadeError(FacadeError::NoHostSpecified{}).message(), "No host specified");
  EXPECT_EQ(FacadeError(dht::KeyError(dht::Z32DecodeError{"A", 3})).message(),
            "Invalid character in base32 input: \"A\" at position 3");
  EXPECT_EQ(FacadeError(server::ServerError(dht::KeyError(dht::KeyError::SeedLength{}))).message(),
            "seed must be 'crypto_sign_SEEDBYTES' bytes");
  EXPECT_EQ(FacadeError(server::ServerError(dht::DhtError::backend("Only one server per node is supported"))).message(),
            "Only one server per node is supported");
  EXPECT_EQ(FacadeError(client::ClientError(client::ClientError::PropertyRead{
                            "Cannot read properties of null (reading 'port')"}))
                .message(),
            "Cannot read properties of null (reading 'port')");
  EXPECT_EQ(FacadeError(client::ClientError(jsval::JsError::range_error("ERR_SOCKET_BAD_PORT", "bad port"))).message(),
            "bad port");
  EXPECT_EQ(FacadeError(client::ClientError(dht::DhtError(dht::DhtError::PeerNotFound{}))).message(),
            "PEER_NOT_FOUND: Peer not found");
}

}  // namespace
