/*
 * Looks up the record published for one key and prints it as four coloured rows, or prints a
 * single error line. The key text from argv becomes bytes, the passed factory creates a node, and
 * that node is asked at most twice and then destroyed. The record is printed only after the
 * destroy has succeeded. Expected failures all pass through one formatter to the error sink, and
 * the exit code stays 0.
 */
#include "cli/run/lookup.hpp"

#include <sodium.h>

#include <array>

#include <fmt/format.h>

#include "dht/connection_string.hpp"
#include "dht/z32.hpp"

#include "cli/run/args.hpp"

namespace cli::run::lookup {

namespace {

constexpr std::string_view kTitle = "\x1b[36m\x1b[4m\x1b[1mTidewisp Lookup Result\x1b[0m\x1b[0m\x1b[0m \U0001F50D";

std::string row(std::string_view label, std::string_view value) {
  return fmt::format("\x1b[35m{}: \x1b[0m\x1b[32m{}\x1b[0m\n", label, value);
}

}  // namespace

std::expected<LookupKey, std::string> lookup_key(const jsval::Value& argv) {
  // A missing option is treated as empty text and goes through the same parsing as a given one.
  const jsval::Value* v = argv.find("lookup");
  const std::string text = v != nullptr ? jsval::value::to_js_string(*v) : std::string();
  const auto parsed = dht::connection_string::parse(text);
  const bool is_private = parsed.mark == dht::connection_string::Mark::Private;
  std::string seed_text;
  if (is_private) {
    std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(parsed.key_text.data()),
                       parsed.key_text.size());
    seed_text = dht::z32::encode(digest);
  } else {
    // Decoding here only decides the message: a bad public key is reported with its whole text.
    // The message with a character and position below can then only concern the encoded digest of
    // the private branch.
    if (!dht::z32::decode(parsed.key_text)) return std::unexpected("Invalid key format: " + parsed.key_text);
    seed_text = parsed.key_text;
  }
  auto bytes = dht::z32::decode(seed_text);
  if (!bytes) {
    return std::unexpected(fmt::format("Invalid character in base32 input: \"{}\" at position {}", bytes.error().character,
                                       bytes.error().position));
  }
  return LookupKey{std::move(*bytes), is_private};
}

jsval::Value result_object(const std::optional<jsval::Value>& record, bool is_private) {
  std::optional<jsval::Value> truthy;
  if (record && jsval::value::is_truthy(*record)) truthy = *record;
  return args::set_secure(truthy, is_private);
}

std::string format_result(const jsval::Value& result) {
  std::string protocol = args::string_option(result, "protocol");
  if (protocol != "N/A") {
    // Only ASCII a to z are shifted, so "tcp+udp" becomes "TCP+UDP" whatever the locale, and other
    // bytes stay as they are.
    for (char& c : protocol)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  const jsval::Value* secure = result.find("secure");
  const bool is_private = secure != nullptr && jsval::value::is_truthy(*secure);
  const std::string rows = row("Host", args::string_option(result, "host")) +
                           row("Port", args::string_option(result, "port")) + row("Protocol", protocol) +
                           row("Private", is_private ? "Yes" : "No");
  return fmt::format("{}\n{}", kTitle, rows);
}

std::string format_error(std::string_view text) {
  return fmt::format("\x1b[31mError during lookup:\x1b[0m {}\n", text);
}

asio::awaitable<std::int32_t> run(const jsval::Value& argv, const DhtOptions& dht, const ConsoleSink& out,
                                  const ConsoleSink& err, const LookupDhtFactory& create) {
  const auto fail = [&err](std::string_view text) {
    write_output(err, format_error(text));
    return 0;
  };
  auto key = lookup_key(argv);
  if (!key) co_return fail(key.error());
  auto created = co_await create(dht);
  if (!created) co_return fail(created.error());
  std::unique_ptr<LookupDht> node = std::move(*created);
  // This must come before the span below: a span of fixed extent 32 over a vector of another size
  // is undefined behaviour.
  if (key->bytes.size() != 32) {
    node.reset();  // released without the destroy step
    co_return fail(kBadSeedLength);
  }
  // The span borrows the bytes held by key, which stays in this coroutine's frame across the waits
  // below.
  const std::span<const std::uint8_t, 32> seed(key->bytes.data(), 32);
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> derived{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret{};
  crypto_sign_seed_keypair(derived.data(), secret.data(), seed.data());
  // Only the public half is used for the lookup, so the secret half is wiped before the first
  // wait.
  sodium_memzero(secret.data(), secret.size());

  // A private string's server uses the key pair derived from the seed; a public key is the
  // server's public key itself, so it is asked second.
  auto outcome = co_await node->lookup_server(derived);
  // Only a successful but falsy answer leads to the second question. An error is kept as the
  // outcome and not retried under the other key.
  if (outcome && !jsval::value::is_truthy(*outcome)) {
    auto second = co_await node->lookup_server(seed);
    outcome = std::move(second);
  }
  // The node is destroyed before the outcome is examined, so a failed lookup closes it too. If
  // both fail, the destroy error is the one printed, and a failed destroy also keeps a found
  // record from being shown.
  auto destroyed = co_await node->destroy();
  if (!destroyed) co_return fail(destroyed.error());
  if (!outcome) co_return fail(outcome.error());
  write_output(out, format_result(result_object(*outcome, key->is_private)));
  co_return 0;
}

}  // namespace cli::run::lookup
