/*
 * Runs a two-message Noise handshake over Ed25519 keys, with BLAKE2b hashing and
 * ChaCha20-Poly1305, in the token order of the IK pattern: e, es, s, ss, then e, ee, se. The
 * initiator writes and then reads; the responder reads and then writes, and finalize hands out the
 * keys once both steps are done. HandshakeState carries a running hash of the transcript, a
 * chaining key and the current cipher key, and both sides must mix the same values in the same
 * order. Each step works on a copy of the state, so a failed one changes nothing.
 */
#include "meshquill-dht/noise.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "meshquill-dht/compact_encoding/handshake_payload.hpp"

namespace meshquill_dht {

// Every copy of a result wipes its own secrets; sodium_memzero is used because the compiler may
// not optimise it away, as it could a plain memset before destruction.
HandshakeResult::~HandshakeResult() {
  sodium_memzero(holepunch_secret.data(), holepunch_secret.size());
  sodium_memzero(handshake_hash.data(), handshake_hash.size());
  sodium_memzero(tx.data(), tx.size());
  sodium_memzero(rx.data(), rx.size());
  sodium_memzero(handshake_key.data(), handshake_key.size());
}

namespace noise {

namespace {

using Key32 = std::array<std::uint8_t, 32>;

// Wipes a local secret when the scope ends, whichever way it ends.
template <typename T>
struct Wipe {
  // T has to be a flat type such as std::array: the wipe covers the object's own bytes, so a
  // vector would lose its internal pointers while its contents stayed.
  T& v;
  ~Wipe() { sodium_memzero(&v, sizeof v); }
};

}  // namespace

KeyPair generate_ephemeral() {
  // The seed comes straight from the OS source; if that fails libsodium aborts the process,
  // which is the only acceptable outcome (there is no fallback seed).
  Key32 seed;
  crypto::random_bytes(seed);
  Wipe<Key32> wipe{seed};
  return KeyPair::from_seed(seed);
}

// HMAC built by hand on unkeyed BLAKE2b, since Noise specifies the HMAC construction and not
// BLAKE2b's own keyed mode. The pieces in `data` are hashed as if joined together.
Hash hmac(std::span<const std::uint8_t> key, std::initializer_list<std::span<const std::uint8_t>> data) {
  std::array<std::uint8_t, BLOCK_LEN> block{};
  Hash inner;
  Wipe<decltype(block)> wipe_block{block};
  Wipe<Hash> wipe_inner{inner};
  // A key longer than a block is replaced by its hash; a shorter one is padded with the zeros
  // already in `block`.
  if (key.size() > BLOCK_LEN) {
    inner = crypto::hash64(key);
    std::copy(inner.begin(), inner.end(), block.begin());
  } else {
    std::copy(key.begin(), key.end(), block.begin());
  }

  crypto_generichash_state st;
  for (auto& b : block) b ^= 0x36;
  crypto_generichash_init(&st, nullptr, 0, HASH_LEN);
  crypto_generichash_update(&st, block.data(), block.size());
  for (auto d : data) crypto_generichash_update(&st, d.data(), d.size());
  crypto_generichash_final(&st, inner.data(), inner.size());

  // Switches the inner pad to the outer one in place, without a second copy of the key: a key byte
  // 0x00 is 0x36 here, and 0x36 ^ 0x6a gives 0x5c.
  for (auto& b : block) b ^= 0x36 ^ 0x5c;
  Hash out;
  crypto_generichash_init(&st, nullptr, 0, HASH_LEN);
  crypto_generichash_update(&st, block.data(), block.size());
  crypto_generichash_update(&st, inner.data(), inner.size());
  crypto_generichash_final(&st, out.data(), out.size());
  return out;
}

// The two-output HKDF of Noise. The second output also covers the first, so the order and the
// trailing counter bytes 0x01 and 0x02 must match on both sides.
std::pair<Hash, Hash> hkdf(const Hash& ck, std::span<const std::uint8_t> ikm) {
  Hash temp = hmac(ck, {ikm});
  Wipe<Hash> wipe{temp};
  static constexpr std::uint8_t one[1] = {0x01};
  static constexpr std::uint8_t two[1] = {0x02};
  Hash out1 = hmac(temp, {one});
  Hash out2 = hmac(temp, {out1, two});
  return {out1, out2};
}

// Ed25519 Diffie-Hellman: multiplies the remote point by the local private scalar and returns the
// encoded point, or InvalidPublicKey when libsodium refuses the input.
std::expected<std::array<std::uint8_t, 32>, NoiseError> dh(const KeyPair& local,
                                                           std::span<const std::uint8_t, 32> remote) {
  std::array<std::uint8_t, 64> digest;
  std::array<std::uint8_t, 64> wide{};
  Key32 scalar;
  Wipe<decltype(digest)> w1{digest};
  Wipe<decltype(wide)> w2{wide};
  Wipe<Key32> w3{scalar};

  // The first 32 bytes of a libsodium secret key are the seed. Hashing and clamping them as
  // Ed25519 does gives the scalar that belongs to the local public key; using the seed directly
  // would give a secret the peer cannot match.
  crypto_hash_sha512(digest.data(), local.secret_key.data(), 32);
  std::copy_n(digest.begin(), 32, wide.begin());
  wide[0] &= 248;
  wide[31] &= 127;
  wide[31] |= 64;
  // The reduction takes 64 bytes, hence the zero-extended copy. It does not change the result,
  // because accepted points lie in the subgroup whose order is the modulus.
  crypto_core_ed25519_scalar_reduce(scalar.data(), wide.data());

  // libsodium refuses non-canonical encodings, small-order points, points outside the
  // prime-order subgroup and an identity result: exactly the keys that would let an attacker
  // force a shared secret it knows.
  Key32 out;
  if (crypto_scalarmult_ed25519_noclamp(out.data(), scalar.data(), remote.data()) != 0) {
    sodium_memzero(out.data(), out.size());
    return std::unexpected(NoiseError::InvalidPublicKey{});
  }
  return out;
}

HandshakeState::HandshakeState(const KeyPair& local, const PublicKey& responder_static, bool initiator)
    : local_(local), is_initiator_(initiator) {
  crypto::ensure_init();
  // The protocol name is shorter than the hash, so it is used zero-padded, not hashed.
  std::copy(PROTOCOL_NAME.begin(), PROTOCOL_NAME.end(), h_.begin());
  ck_ = h_;
  // The namespace takes the place of the Noise prologue, and the responder's static key is the
  // part both sides know beforehand. A difference in either makes the first decryption fail.
  mix_hash(crypto::lazy_ns_peer_handshake());
  mix_hash(responder_static);
}

HandshakeState HandshakeState::new_initiator(const KeyPair& local,
                                             std::span<const std::uint8_t, 32> remote_static) {
  PublicKey rs;
  std::copy(remote_static.begin(), remote_static.end(), rs.begin());
  HandshakeState s(local, rs, true);
  s.rs_ = rs;
  return s;
}

// The responder mixes in its own public key as the responder static; the initiator's key stays
// unset until message one has been read.
HandshakeState HandshakeState::new_responder(const KeyPair& local) {
  return HandshakeState(local, local.public_key, false);
}

HandshakeState::~HandshakeState() {
  sodium_memzero(cipher_.key.data(), cipher_.key.size());
  sodium_memzero(ck_.data(), ck_.size());
  sodium_memzero(h_.data(), h_.size());
  sodium_memzero(final_h_.data(), final_h_.size());
  sodium_memzero(final_tx_.data(), final_tx_.size());
  sodium_memzero(final_rx_.data(), final_rx_.size());
}

void HandshakeState::mix_hash(std::span<const std::uint8_t> data) {
  crypto_generichash_state st;
  crypto_generichash_init(&st, nullptr, 0, HASH_LEN);
  crypto_generichash_update(&st, h_.data(), h_.size());
  crypto_generichash_update(&st, data.data(), data.size());
  crypto_generichash_final(&st, h_.data(), h_.size());
}

// Replaces the chaining key and installs a new cipher key. The nonce can restart at 0 because it
// counts uses of this key alone.
void HandshakeState::mix_key(std::span<const std::uint8_t> ikm) {
  auto [out1, out2] = hkdf(ck_, ikm);
  ck_ = out1;
  std::copy_n(out2.begin(), 32, cipher_.key.begin());
  cipher_.has_key = true;
  cipher_.nonce = 0;
  sodium_memzero(out1.data(), out1.size());
  sodium_memzero(out2.data(), out2.size());
}

namespace {
// Noise's nonce layout for ChaChaPoly: four zero bytes, then the counter in little-endian order.
// For n = 258 (0x0102), byte 4 is 2 and byte 5 is 1.
std::array<std::uint8_t, 12> aead_nonce(std::uint64_t n) {
  std::array<std::uint8_t, 12> nonce{};
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  return nonce;
}
}  // namespace

// With a key set, `out` needs room for the plaintext plus TAG_LEN. The transcript hash so far is
// the associated data, which ties the ciphertext to everything before it.
void HandshakeState::encrypt_and_hash(std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out) {
  if (!cipher_.has_key) {
    std::copy(plaintext.begin(), plaintext.end(), out.begin());
    mix_hash(out.first(plaintext.size()));
    return;
  }
  const auto nonce = aead_nonce(cipher_.nonce);
  unsigned long long clen = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &clen, plaintext.data(), plaintext.size(),
                                            h_.data(), h_.size(), nullptr, nonce.data(),
                                            cipher_.key.data());
  ++cipher_.nonce;
  // The ciphertext is hashed, not the plaintext, and only after encryption; decrypt_and_hash
  // follows the same order, so both hashes stay equal.
  mix_hash(out.first(clen));
}

bool HandshakeState::decrypt_and_hash(std::span<const std::uint8_t> ciphertext, std::span<std::uint8_t> out) {
  if (!cipher_.has_key) {
    std::copy(ciphertext.begin(), ciphertext.end(), out.begin());
    mix_hash(ciphertext);
    return true;
  }
  const auto nonce = aead_nonce(cipher_.nonce);
  unsigned long long mlen = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &mlen, nullptr, ciphertext.data(),
                                                ciphertext.size(), h_.data(), h_.size(),
                                                nonce.data(), cipher_.key.data()) != 0) {
    // Returns before the nonce or the hash moves on; read_step then discards its copy of the
    // state.
    return false;
  }
  ++cipher_.nonce;
  mix_hash(ciphertext);
  return true;
}

// Split, then keep the final block: the initiator sends with the first key, the responder with
// the second.
void HandshakeState::complete() {
  auto [out1, out2] = hkdf(ck_, {});
  final_h_ = h_;
  // The keys are crossed by role, so one side's sending key is the other's receiving key.
  std::copy_n((is_initiator_ ? out1 : out2).begin(), 32, final_tx_.begin());
  std::copy_n((is_initiator_ ? out2 : out1).begin(), 32, final_rx_.begin());
  sodium_memzero(out1.data(), out1.size());
  sodium_memzero(out2.data(), out2.size());
  complete_ = true;
  position_ = 2;
}

// Mixes one shared secret into the key chain; if dh refuses the remote key, nothing has been
// mixed.
bool HandshakeState::mix_dh(const KeyPair& local, const PublicKey& remote) {
  auto shared = dh(local, remote);
  if (!shared) return false;
  mix_key(*shared);
  sodium_memzero(shared->data(), shared->size());
  return true;
}

std::expected<std::vector<std::uint8_t>, NoiseError> HandshakeState::write_raw(
    std::span<const std::uint8_t> payload) {
  return write_step(payload, generate_ephemeral());
}

// The caller must not use one ephemeral for two different payloads in the same state: the derived
// keys and the nonce would repeat.
std::expected<std::vector<std::uint8_t>, NoiseError> HandshakeState::write_raw_with_ephemeral(
    std::span<const std::uint8_t> payload, const KeyPair& ephemeral) {
  return write_step(payload, ephemeral);
}

std::expected<std::vector<std::uint8_t>, NoiseError> HandshakeState::write_step(
    std::span<const std::uint8_t> payload, const KeyPair& ephemeral) {
  if (complete_) return std::unexpected(NoiseError::HandshakeComplete{});
  // The initiator needs the responder's static key up front; the responder needs both remote keys,
  // which reading message one provides.
  const bool first = is_initiator_ && position_ == 0 && rs_;
  const bool second = !is_initiator_ && position_ == 1 && re_ && rs_;
  if (!first && !second) return std::unexpected(NoiseError::UnexpectedState{});

  // Work on a copy and commit only when every step succeeded.
  HandshakeState next = *this;
  // Message one is a 32-byte ephemeral key, the encrypted static key (32 + 16 tag = 48) and the
  // payload with its tag, so a 10-byte payload gives 32 + 48 + 26 = 106 bytes. Message two has no
  // static key part.
  std::vector<std::uint8_t> msg((first ? MESSAGE1_OVERHEAD : MESSAGE2_OVERHEAD) + payload.size());
  std::span<std::uint8_t> out(msg);

  next.e_ = ephemeral;
  next.mix_hash(ephemeral.public_key);
  std::copy(ephemeral.public_key.begin(), ephemeral.public_key.end(), out.begin());
  out = out.subspan(32);

  if (first) {
    if (!next.mix_dh(ephemeral, *next.rs_)) return std::unexpected(NoiseError::InvalidPublicKey{});
    next.encrypt_and_hash(next.local_.public_key, out.first(32 + TAG_LEN));
    out = out.subspan(32 + TAG_LEN);
    // This second secret joins the two static keys, so the payload is encrypted under a key that
    // depends on the initiator's identity as well as the ephemeral.
    if (!next.mix_dh(next.local_, *next.rs_)) return std::unexpected(NoiseError::InvalidPublicKey{});
    next.encrypt_and_hash(payload, out);
    next.position_ = 1;
  } else {
    // Ephemeral with ephemeral first, then ephemeral with the initiator's static key; the reader
    // has to mix them in this order too.
    if (!next.mix_dh(ephemeral, *next.re_) || !next.mix_dh(ephemeral, *next.rs_)) {
      return std::unexpected(NoiseError::InvalidPublicKey{});
    }
    next.encrypt_and_hash(payload, out);
    next.complete();
  }
  *this = next;
  return msg;
}

std::expected<std::vector<std::uint8_t>, NoiseError> HandshakeState::read_raw(
    std::span<const std::uint8_t> message) {
  return read_step(message);
}

std::expected<std::vector<std::uint8_t>, NoiseError> HandshakeState::read_step(
    std::span<const std::uint8_t> message) {
  if (complete_) return std::unexpected(NoiseError::HandshakeComplete{});
  // The length check guards the fixed-size slices and the `size - TAG_LEN` subtractions below. A
  // message that is too short gets the same UnexpectedState as one that arrives out of turn.
  const bool first = !is_initiator_ && position_ == 0 && message.size() >= MESSAGE1_OVERHEAD;
  const bool second = is_initiator_ && position_ == 1 && e_ && message.size() >= MESSAGE2_OVERHEAD;
  if (!first && !second) return std::unexpected(NoiseError::UnexpectedState{});

  HandshakeState next = *this;
  PublicKey re;
  std::copy_n(message.begin(), 32, re.begin());
  next.re_ = re;
  next.mix_hash(re);
  message = message.subspan(32);

  std::vector<std::uint8_t> plaintext;
  if (first) {
    // Mirrors the writer's first secret: local static with remote ephemeral equals remote
    // ephemeral with local static.
    if (!next.mix_dh(next.local_, re)) return std::unexpected(NoiseError::InvalidPublicKey{});
    PublicKey rs;
    if (!next.decrypt_and_hash(message.first(32 + TAG_LEN), rs)) {
      return std::unexpected(NoiseError::DecryptionFailed{});
    }
    // The initiator's identity becomes known here, yet it is committed only if the payload below
    // decrypts as well.
    next.rs_ = rs;
    message = message.subspan(32 + TAG_LEN);
    if (!next.mix_dh(next.local_, rs)) return std::unexpected(NoiseError::InvalidPublicKey{});
    plaintext.resize(message.size() - TAG_LEN);
    if (!next.decrypt_and_hash(message, plaintext)) return std::unexpected(NoiseError::DecryptionFailed{});
    next.position_ = 1;
  } else {
    // The same two secrets as in the responder's write, computed from the other halves: own
    // ephemeral, then own static, each with the responder's ephemeral.
    if (!next.mix_dh(*next.e_, re) || !next.mix_dh(next.local_, re)) {
      return std::unexpected(NoiseError::InvalidPublicKey{});
    }
    plaintext.resize(message.size() - TAG_LEN);
    if (!next.decrypt_and_hash(message, plaintext)) return std::unexpected(NoiseError::DecryptionFailed{});
    next.complete();
  }
  *this = next;
  return plaintext;
}

// Copies the results out without consuming the state, so it can be called again; before the second
// message has been handled it returns NotComplete.
std::expected<HandshakeResult, NoiseWrapError> HandshakeState::finalize() const {
  if (!complete_) return std::unexpected(NoiseWrapError::NotComplete{});
  HandshakeResult r;
  r.is_initiator = is_initiator_;
  if (rs_) r.remote_public_key = *rs_;
  r.handshake_hash = final_h_;
  r.tx = final_tx_;
  r.rx = final_rx_;
  // The cipher key left by the last mix_key, which is separate from the tx and rx keys derived in
  // complete().
  r.handshake_key = cipher_.key;
  const auto& ns = crypto::lazy_ns_peer_holepunch();
  // Keyed BLAKE2b of the holepunch namespace with the final transcript hash as key. Both sides end
  // with the same hash, so they get the same secret without another message.
  crypto_generichash(r.holepunch_secret.data(), r.holepunch_secret.size(), ns.data(), ns.size(),
                     final_h_.data(), final_h_.size());
  return r;
}

std::expected<std::vector<std::uint8_t>, NoiseWrapError> write_message(HandshakeState& state,
                                                                       const HandshakePayload& payload) {
  // Encoding comes first, so a payload that cannot be encoded leaves the handshake where it was.
  auto encoded = compact_encoding::encode_handshake_payload(payload);
  if (!encoded) return std::unexpected(NoiseWrapError(std::move(encoded.error())));
  auto message = state.write_raw(*encoded);
  if (!message) return std::unexpected(NoiseWrapError(message.error()));
  return std::move(*message);
}

std::expected<HandshakePayload, NoiseWrapError> read_message(HandshakeState& state,
                                                             std::span<const std::uint8_t> message) {
  // A payload that authenticates but does not decode leaves the state as it was, like any
  // other failed read.
  HandshakeState next = state;
  auto plaintext = next.read_raw(message);
  if (!plaintext) return std::unexpected(NoiseWrapError(plaintext.error()));
  auto payload = compact_encoding::decode_handshake_payload(*plaintext);
  if (!payload) return std::unexpected(NoiseWrapError(std::move(payload.error())));
  state = next;
  return std::move(*payload);
}

}  // namespace noise
}  // namespace meshquill_dht
