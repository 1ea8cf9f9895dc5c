/*
 * Builds the protocol's key pairs, hashes, namespaces, signatures and sealed payloads on
 * libsodium. Namespaces are hashes of a base and an id, and announce_signable joins one with a
 * digest of the request's fields to form the message for sign and verify. Sealing encodes a
 * payload, encrypts it and puts the nonce in front; opening reverses those steps and reports which
 * one failed. Buffers that held seeds or plaintext are wiped with sodium_memzero, which the
 * compiler may not optimise away.
 */
#include "meshquill-dht/crypto.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "meshquill-dht/error.hpp"
#include "meshquill-dht/compact_encoding/holepunch_payload.hpp"

namespace meshquill_dht {

// Copies are independent arrays, so each one clears its own secret when it is destroyed.
KeyPair::~KeyPair() { sodium_memzero(secret_key.data(), secret_key.size()); }

KeyPair KeyPair::from_seed(std::span<const std::uint8_t, 32> seed) {
  crypto::ensure_init();
  KeyPair kp;
  // libsodium lays the secret key out as seed ‖ public key, exactly our form.
  crypto_sign_seed_keypair(kp.public_key.data(), kp.secret_key.data(), seed.data());
  return kp;
}

KeyPair KeyPair::generate() {
  std::array<std::uint8_t, 32> seed;
  crypto::random_bytes(seed);
  KeyPair kp = from_seed(seed);
  // The seed alone is enough to rebuild the secret key, so the local copy is cleared; the key pair
  // keeps its own in the first half of secret_key.
  sodium_memzero(seed.data(), seed.size());
  return kp;
}

namespace crypto {

void ensure_init() {
  // A function-local static runs its initialiser once, and concurrent first callers wait for it.
  // sodium_init returns 1 when the library was already initialised, so only a negative result is
  // fatal.
  static const bool ready = [] {
    if (sodium_init() < 0) {
      std::fputs("fatal: libsodium failed to initialise\n", stderr);
      std::abort();
    }
    return true;
  }();
  (void)ready;
}

void random_bytes(std::span<std::uint8_t> out) {
  ensure_init();
  // An empty span may have no storage at all, and libsodium takes its pointer as non-null.
  if (out.empty()) return;
  randombytes_buf(out.data(), out.size());
}

// The output size passed here selects the digest length. BLAKE2b mixes that length into its state,
// so this is not the first half of hash64 over the same data.
Hash32 hash32(Bytes data) {
  Hash32 out;
  crypto_generichash(out.data(), out.size(), data.data(), data.size(), nullptr, 0);
  return out;
}

Hash64 hash64(Bytes data) {
  Hash64 out;
  crypto_generichash(out.data(), out.size(), data.data(), data.size(), nullptr, 0);
  return out;
}

Hash32 keyed_hash32(Bytes key, Bytes data) {
  Hash32 out;
  crypto_generichash(out.data(), out.size(), data.data(), data.size(), key.data(), key.size());
  return out;
}

Hash32 hash_parts(std::initializer_list<Bytes> parts) {
  crypto_generichash_state st;
  // The 32 given here has to equal the length passed to the final call, since the digest length is
  // fixed at the start.
  crypto_generichash_init(&st, nullptr, 0, 32);
  // Parts are joined without lengths or separators: {ab, c} and {a, bc} give the same digest, and
  // an empty part changes nothing.
  for (Bytes p : parts) crypto_generichash_update(&st, p.data(), p.size());
  Hash32 out;
  crypto_generichash_final(&st, out.data(), out.size());
  return out;
}

std::vector<Namespace> namespaces_from_base(const Namespace& base,
                                            std::span<const std::uint8_t> ids) {
  std::vector<Namespace> out;
  out.reserve(ids.size());
  // Holds the 32-byte base and one id byte. The base is copied once and only the last byte changes
  // in the loop, so the results follow the order of ids; a repeated id gives an equal value, and
  // no ids give an empty vector.
  std::array<std::uint8_t, 33> input;
  std::copy(base.begin(), base.end(), input.begin());
  for (std::uint8_t id : ids) {
    input[32] = id;
    out.push_back(hash32(input));
  }
  return out;
}

std::vector<Namespace> namespace_(Bytes name, std::span<const std::uint8_t> ids) {
  return namespaces_from_base(hash32(name), ids);
}

namespace {
// One id in yields one value out, so taking element 0 is valid.
Namespace dht_namespace(std::uint8_t id) {
  const std::uint8_t ids[1] = {id};
  return namespaces_from_base(DHT_NAMESPACE_BASE, ids)[0];
}

// One function-local static per id: computed once, on first use, safely under concurrent
// first calls.
template <std::uint8_t Id>
const Namespace& lazy_dht_namespace() {
  static const Namespace ns = dht_namespace(Id);
  return ns;
}
}  // namespace

const Namespace& lazy_ns_peer_handshake() { return lazy_dht_namespace<0>(); }
const Namespace& lazy_ns_peer_holepunch() { return lazy_dht_namespace<1>(); }
const Namespace& lazy_ns_announce() { return lazy_dht_namespace<4>(); }
const Namespace& lazy_ns_unannounce() { return lazy_dht_namespace<5>(); }
const Namespace& lazy_ns_mutable_put() { return lazy_dht_namespace<6>(); }

std::array<std::uint8_t, 64> sign(const KeyPair& key_pair, Bytes message) {
  std::array<std::uint8_t, 64> sig;
  // The length output is not requested because a detached Ed25519 signature is 64 bytes, the size
  // of the array.
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(),
                       key_pair.secret_key.data());
  return sig;
}

// libsodium reports a valid signature as 0, so the comparison turns success into true; a bad
// signature is a plain false, not an error.
bool verify(std::span<const std::uint8_t, 32> public_key, Bytes message,
            std::span<const std::uint8_t, 64> signature) {
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                     public_key.data()) == 0;
}

std::array<std::uint8_t, 64> announce_signable(const Namespace& ns, Bytes target, Bytes node_id,
                                               Bytes token, Bytes encoded_peer_record,
                                               Bytes refresh) {
  // Bytes 0 to 31 are the namespace and 32 to 63 the digest. Keeping the namespace in the signed
  // message stops a signature made for an announce from verifying as an unannounce of the same
  // fields.
  std::array<std::uint8_t, 64> out;
  std::copy(ns.begin(), ns.end(), out.begin());
  const Hash32 digest = hash_parts({target, node_id, token, encoded_peer_record, refresh});
  std::copy(digest.begin(), digest.end(), out.begin() + 32);
  return out;
}

std::expected<std::vector<std::uint8_t>, SecurePayloadError> seal_holepunch_payload(
    const HolepunchPayload& payload, std::span<const std::uint8_t, 32> holepunch_secret, rt::Random& random) {
  auto plain = compact_encoding::encode_holepunch_payload(payload);
  if (!plain) return std::unexpected(SecurePayloadError(std::move(plain.error())));
  // The layout is nonce, tag, ciphertext, and the ciphertext is as long as the plaintext: 10 plain
  // bytes give 40 + 10 = 50 sealed bytes.
  std::vector<std::uint8_t> sealed(SEALED_OVERHEAD + plain->size());
  // The nonce must be in place before encrypting, which reads it from the front of this same
  // buffer. It must not repeat under one secret, or the two messages would share a keystream.
  random.fill(std::span(sealed).first(crypto_secretbox_NONCEBYTES));
  // secretbox's combined form is tag then ciphertext, exactly what follows the nonce.
  crypto_secretbox_easy(sealed.data() + crypto_secretbox_NONCEBYTES, plain->data(), plain->size(),
                        sealed.data(), holepunch_secret.data());
  sodium_memzero(plain->data(), plain->size());
  return sealed;
}

std::expected<HolepunchPayload, SecurePayloadError> open_holepunch_payload(
    Bytes sealed, std::span<const std::uint8_t, 32> holepunch_secret) {
  // Exactly 40 bytes would leave an empty plaintext, so the shortest accepted input is 41. The
  // check also keeps the subtraction below from wrapping around.
  if (sealed.size() <= SEALED_OVERHEAD) return std::unexpected(SecurePayloadError::BufferTooShort{});
  std::vector<std::uint8_t> plain(sealed.size() - SEALED_OVERHEAD);
  // The length passed covers tag and ciphertext but not the nonce: for 50 sealed bytes it is 26,
  // and 10 come out. The tag is verified before anything is decrypted, so a wrong secret and
  // altered bytes both end in DecryptionFailed.
  if (crypto_secretbox_open_easy(plain.data(), sealed.data() + crypto_secretbox_NONCEBYTES,
                                 sealed.size() - crypto_secretbox_NONCEBYTES, sealed.data(),
                                 holepunch_secret.data()) != 0) {
    return std::unexpected(SecurePayloadError::DecryptionFailed{});
  }
  auto payload = compact_encoding::decode_holepunch_payload(plain);
  // Cleared before the decode result is examined, so the failure path leaves no plaintext in this
  // buffer either.
  sodium_memzero(plain.data(), plain.size());
  if (!payload) return std::unexpected(SecurePayloadError(std::move(payload.error())));
  return std::move(*payload);
}

}  // namespace crypto
}  // namespace meshquill_dht
