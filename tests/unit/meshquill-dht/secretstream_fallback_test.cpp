// The secret stream in a process whose libcrypto offers no ChaCha20 or Poly1305: its OpenSSL
// configuration activates the base provider only. Messages are then sealed and opened by
// libsodium. This executable runs every case of secretstream_test.cpp as well, so that path is held
// to libsodium's secretstream byte for byte, the counter wrap included.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sodium.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "diag/diag.hpp"
#include "meshquill-dht/crypto.hpp"
#include "meshquill-dht/secretstream.hpp"

namespace meshquill_dht::secretstream {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::mutex g_warnings_mutex;
std::vector<std::string> g_warnings;  // what the first secret streams wrote to the diagnostic log

struct KeyAndHeader {
  Key key;
  Header header;
};
KeyAndHeader random_key_and_header() {
  KeyAndHeader r;
  crypto::random_bytes(r.key);
  crypto::random_bytes(r.header);
  return r;
}

// One message each way on a fresh stream.
void first_messages() {
  const auto [key, header] = random_key_and_header();
  Push push = Push::with_header(key, header);
  Pull pull(key, header);
  (void)pull.pull(push.push(Bytes(10, 1)));
}

// Set up before any case runs: libcrypto reads OPENSSL_CONF once, when it is first asked, and the
// secret stream asks it once per process. The first messages go through two threads at once with
// the diagnostic log listening.
class BaseProviderOnly : public ::testing::Environment {
 public:
  void SetUp() override {
    ::setenv("OPENSSL_CONF", path_.c_str(), 1);
    std::ofstream(path_) << "openssl_conf = openssl_init\n\n"
                            "[openssl_init]\nproviders = provider_sect\n\n"
                            "[provider_sect]\nbase = base_sect\n\n"
                            "[base_sect]\nactivate = 1\n";
    diag::install(diag::Filter::parse("meshquill_dht::secretstream=warn"),
                  {.colour = false, .writer = [](std::string_view line) {
                     std::lock_guard lk(g_warnings_mutex);
                     g_warnings.emplace_back(line);
                   }});
    std::thread other(first_messages);
    first_messages();
    other.join();
    diag::reset();
  }
  void TearDown() override { std::filesystem::remove(path_); }

 private:
  std::filesystem::path path_ =
      std::filesystem::temp_directory_path() / ("tw-base-provider-" + std::to_string(::getpid()) + ".cnf");
};

[[maybe_unused]] const auto* const kBaseProviderOnly = ::testing::AddGlobalTestEnvironment(new BaseProviderOnly);

TEST(SecretstreamWithoutLibcryptoChaCha, SaysSoOnceAndMatchesLibsodium) {
  // The configuration took: libcrypto really offers neither algorithm here.
  EVP_CIPHER* chacha = EVP_CIPHER_fetch(nullptr, "ChaCha20", nullptr);
  EVP_MAC* poly = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
  EXPECT_EQ(chacha, nullptr);
  EXPECT_EQ(poly, nullptr);
  EVP_CIPHER_free(chacha);
  EVP_MAC_free(poly);

  ASSERT_EQ(g_warnings.size(), 1u);
  EXPECT_NE(g_warnings[0].find(" WARN "), std::string::npos) << g_warnings[0];
  EXPECT_TRUE(g_warnings[0].ends_with("meshquill_dht::secretstream: secretstream: libcrypto offers no ChaCha20 or "
                                      "Poly1305, sealing and opening with libsodium\n"))
      << g_warnings[0];

  // Messages of every shape round-trip, and each is libsodium's own for the same key and header.
  const auto [key, header] = random_key_and_header();
  Push push = Push::with_header(key, header);
  Pull pull(key, header);
  // Set up for pulling, libsodium's state is the one its pusher starts from with this header.
  crypto_secretstream_xchacha20poly1305_state ref_push;
  ASSERT_EQ(0, crypto_secretstream_xchacha20poly1305_init_pull(&ref_push, header.data(), key.data()));
  for (std::size_t n : {0, 1, 16, 17, 64, 65, 1000, 65536}) {
    SCOPED_TRACE(n);
    Bytes m(n);
    for (std::size_t i = 0; i < n; ++i) m[i] = std::uint8_t(i * 7 + n);
    Bytes theirs(n + ABYTES);
    crypto_secretstream_xchacha20poly1305_push(&ref_push, theirs.data(), nullptr, m.data(), n, nullptr, 0,
                                               TAG_MESSAGE);
    // Sealed in place, as the stream does.
    Bytes ours(n + ABYTES);
    std::copy(m.begin(), m.end(), ours.begin() + 1);
    push.push(std::span<const std::uint8_t>(ours.data() + 1, n), ours);
    EXPECT_EQ(ours, theirs);
    ASSERT_EQ(pull.pull(ours, std::span<std::uint8_t>(ours.data() + 1, n)).value(), TAG_MESSAGE);
    EXPECT_TRUE(std::equal(m.begin(), m.end(), ours.begin() + 1));
  }
  // A changed MAC is refused and leaves the state as it was.
  const Bytes next = push.push(Bytes(5, 7));
  Bytes bad = next;
  bad.back() ^= 1;
  const auto refused = pull.pull(bad);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<SecretstreamError::DecryptionFailed>());
  EXPECT_EQ(pull.pull(next)->plaintext, Bytes(5, 7));
}

}  // namespace
}  // namespace meshquill_dht::secretstream
