/*
 * Checks the handshake code from the bottom up: hashing and key derivation against fixed answers,
 * the curve operation against points it must refuse, then whole exchanges between an initiator and
 * a responder in one process. The tests carry the messages by hand: the initiator writes message
 * 1, the responder reads it and writes message 2, the initiator reads that, and both can then
 * finalize into the session keys. The position of a state counts these steps from 0 to 2. Several
 * tests keep using a state after it refused something, because a refusal must leave it exactly
 * where it was.
 */
#include "meshquill-dht/noise.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "meshquill-dht/compact_encoding/handshake_payload.hpp"
#include "unit/meshquill-dht/hex_util.hpp"

namespace meshquill_dht::noise {
namespace {

using test::hex;
using test::unhex;
using Bytes = std::vector<std::uint8_t>;

// Expected values below were computed independently with Python's hashlib and hmac.
TEST(NoisePrimitives, HmacBlake2bKnownAnswers) {
  struct Case {
    Bytes key, data;
    const char* mac;
  };
  // BLAKE2b works on 128-byte blocks, so these lengths pick the HMAC key paths: 64 bytes is padded
  // with zeros to a block, while 200 bytes exceeds one. Each byte holds its own index, so
  // misplaced or dropped input changes the result.
  Bytes k64(64), k200(200), d200(200);
  for (int i = 0; i < 200; ++i) {
    if (i < 64) k64[i] = std::uint8_t(i);
    k200[i] = d200[i] = std::uint8_t(i);
  }
  const Case cases[] = {
      {k64, {'t', 'i', 'd', 'e', 'w', 'i', 's', 'p'},
       "4e55b6b7fbdf5c25b683a5a3298833dfd24f79711908c2cc79503a93ec5929ed80b903949081fe091e27ae5c3cf737bec189b72fd71b1f299b6e00c24bb9d03f"},
      {{}, {},
       "198cd2006f66ff83fbbd913f78aca2251caf4f19fe9475aade8cf2091b99a68466775177424f58286886cbae8229644cec747237d4b721735485e17372fdf59c"},
      // A key of exactly one block is used as it is...
      {Bytes(128, 0x5a), d200,
       "8829a7688d3485c5c08628bf2d179c6b707215a6d3aff7c8946e9a793c4c7c0dcf39a195609a4db8add2a3740c1a42818608a270681cb1ccef1d69a5bce55eab"},
      // ...a longer one is hashed first.
      {k200, {'l', 'o', 'n', 'g', ' ', 'k', 'e', 'y'},
       "3657d96bcab1b777275ca0c25f3bab9388d8ac4d3914495a2b495c756b52dd22dc9531abcd00141e683e53e77cf10f468330f65c569c44f0f54edd3ad89cb566"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(hmac(c.key, {c.data})), c.mac) << c.key.size();
  // Data given in pieces is the concatenation.
  const std::span<const std::uint8_t> d(d200);
  // The pieces are bytes 0 to 2, 3 to 102 and 103 to 199, 200 in all, and none ends on a block
  // boundary. The result must equal the third case, which hashes the same key and data in one
  // piece.
  EXPECT_EQ(hex(hmac(Bytes(128, 0x5a), {d.first(3), d.subspan(3, 100), d.subspan(103)})), cases[2].mac);
}

TEST(NoisePrimitives, HkdfKnownAnswers) {
  Hash ck;
  // The values wrap modulo 256: index 36 gives 255 and index 37 gives 262, stored as 6.
  for (int i = 0; i < 64; ++i) ck[i] = std::uint8_t(i * 7 + 3);
  {
    const auto [o1, o2] = hkdf(ck, Bytes(32, 0xab));
    EXPECT_EQ(hex(o1), "c16e69714b61df8bf6f30c129dfe867fdd06f54a9e05559287b89b9596a5574a4c3199117d87fe409ae33c3d7d0fc2c87bee959e027a232e337a696c8fc012ad");
    EXPECT_EQ(hex(o2), "fdadae73315592b1e354a9c954874061e776f2a9a10a43680ac8e199e84ed25ee3f9d713d414a6c75ffab68bc6fa95ad35c4474290c52343912bbe19336cbf0b");
  }
  {
    // Empty input key material must still yield two full outputs, because Noise derives its final
    // pair of transport keys from the chaining key in just this way.
    const auto [o1, o2] = hkdf(ck, {});
    EXPECT_EQ(hex(o1), "384f7c2def6f6955ae9fe27130c61693597ee46df36044ee0ae70c4aea274387905caa98803c5580794164d32a4790240dcc789a390924c0a85066d5a99e63dc");
    EXPECT_EQ(hex(o2), "971d54b1de442adc0307cec7e5d0c52a8bc48afec1aa5b9195f5738daed51144ebdefc4d15ab7bd585525798cc394de723667173ac1d0f094be2815399fcd58f");
  }
}

TEST(NoisePrimitives, DhAgreesAndRefusesUnsafePoints) {
  // One fixed and one random key pair: agreement has to hold for keys that differ from run to run,
  // while the refusals below use the fixed one.
  const KeyPair a = KeyPair::from_seed(test::filled<32>(1));
  const KeyPair b = generate_ephemeral();
  const auto ab = dh(a, b.public_key);
  const auto ba = dh(b, a.public_key);
  // Both results are dereferenced next, so the test has to stop here if either side was refused.
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(*ab, *ba);

  struct Case {
    const char* what;
    const char* point;
  };
  // The first three are small-order points, with which a shared secret would take one of a few
  // known values whatever the private key is. The last encodes y as 2^255 - 19, the field prime
  // itself, which reduces to 0: the same y as the second entry, written in a form that must not be
  // accepted as an alias.
  const Case bad[] = {
      {"identity", "0100000000000000000000000000000000000000000000000000000000000000"},
      {"all zero (order 4)", "0000000000000000000000000000000000000000000000000000000000000000"},
      {"order 8", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a"},
      {"outside the prime-order subgroup", "40a4cf5c611d737a2f1c6fcca84d9cabfed80987f186a5a6c57e629bff1af27f"},
      {"not on the curve", "0200000000000000000000000000000000000000000000000000000000000000"},
      {"non-canonical y", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
  };
  for (const auto& c : bad) {
    const auto r = dh(a, test::unhex_array<32>(c.point));
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(r.error().is<NoiseError::InvalidPublicKey>()) << c.what;
  }
  // The counterpart to the refusals: a good point must pass, or a function that rejects everything
  // would satisfy the loop above.
  EXPECT_TRUE(dh(a, test::unhex_array<32>("1d84c09c915b1e355f4130b3950f6754270b37696f36f1b6ca5d4a9b4cf48860")));
}

// Keeps both states together with the bytes that passed between them, so a test can alter copies
// of a message and still deliver the genuine one afterwards.
struct Exchange {
  HandshakeState initiator;
  HandshakeState responder;
  Bytes msg1, msg2;
};

const Bytes kPayload1 = {0x01, 0x00, 0x00, 0x01};
// Differs from the first payload in its last byte alone, so a reader that returned the wrong
// message's payload would be noticed.
const Bytes kPayload2 = {0x01, 0x00, 0x00, 0x02};

// Runs both roles up to and including writing message 2 (the initiator has not read it yet).
Exchange start(const KeyPair& client, const KeyPair& server) {
  // The initiator must know the server's static key beforehand. The responder starts with its own
  // pair alone and learns the client's key from message 1.
  Exchange x{HandshakeState::new_initiator(client, server.public_key), HandshakeState::new_responder(server), {}, {}};
  x.msg1 = x.initiator.write_raw(kPayload1).value();
  // EXPECT is needed here, since ASSERT returns without a value and does not compile in a function
  // that returns an Exchange. If a step fails, value() throws and the test ends there.
  EXPECT_EQ(x.responder.read_raw(x.msg1).value(), kPayload1);
  x.msg2 = x.responder.write_raw(kPayload2).value();
  return x;
}

TEST(NoiseHandshake, BothRolesAgree) {
  const KeyPair client = KeyPair::generate(), server = KeyPair::generate();
  Exchange x = start(client, server);
  // 32 bytes of ephemeral key, 48 for the client's static key sealed with its 16-byte tag, then 4
  // bytes of payload and another 16-byte tag: 100.
  EXPECT_EQ(x.msg1.size(), 100u);
  // Message 2 carries no static key, as the initiator already has it: 32 + 4 + 16 = 52.
  EXPECT_EQ(x.msg2.size(), 52u);
  // The responder is done once it has written message 2, but the initiator still has to read it,
  // so it cannot give out keys yet.
  EXPECT_FALSE(x.initiator.finalize());
  EXPECT_EQ(x.initiator.read_raw(x.msg2).value(), kPayload2);

  const auto i = x.initiator.finalize().value();
  const auto r = x.responder.finalize().value();
  EXPECT_TRUE(i.is_initiator);
  EXPECT_FALSE(r.is_initiator);
  EXPECT_EQ(i.handshake_hash, r.handshake_hash);
  EXPECT_EQ(i.holepunch_secret, r.holepunch_secret);
  // The keys cross over: what one side sends with, the other receives with. If both sides labelled
  // them alike, neither could read the other.
  EXPECT_EQ(i.tx, r.rx);
  EXPECT_EQ(i.rx, r.tx);
  EXPECT_NE(i.tx, i.rx);
  // Both sides end on the same last cipher key, which is none of the other keys.
  EXPECT_EQ(i.handshake_key, r.handshake_key);
  EXPECT_NE(i.handshake_key, decltype(i.handshake_key){});
  EXPECT_NE(i.handshake_key, i.tx);
  EXPECT_NE(i.handshake_key, i.rx);
  EXPECT_NE(i.handshake_key, i.holepunch_secret);
  // The responder was never given this key in start(), so a match proves that it was recovered
  // from the sealed part of message 1.
  EXPECT_EQ(r.remote_public_key, client.public_key);
  EXPECT_EQ(i.remote_public_key, server.public_key);

  // Fresh ephemerals: a second run with the same static keys shares nothing.
  Exchange y = start(client, server);
  // finalize() is dereferenced on the next line and succeeds only once message 2 has been read.
  ASSERT_TRUE(y.initiator.read_raw(y.msg2));
  EXPECT_NE(y.initiator.finalize()->handshake_hash, i.handshake_hash);
  EXPECT_NE(y.msg1, x.msg1);
}

// Fixed static and ephemeral keys; the expected bytes come from an independent reference
// (Python: hashlib, hmac, Edwards arithmetic and the cryptography package's ChaCha20-Poly1305).
TEST(NoiseHandshake, FrozenVector) {
  // Four different seeds, so that swapping static with ephemeral or client with server anywhere in
  // the key schedule changes the expected bytes.
  const KeyPair client = KeyPair::from_seed(test::filled<32>(1));
  const KeyPair server = KeyPair::from_seed(test::filled<32>(2));
  const KeyPair client_e = KeyPair::from_seed(test::filled<32>(3));
  const KeyPair server_e = KeyPair::from_seed(test::filled<32>(4));

  auto init = HandshakeState::new_initiator(client, server.public_key);
  auto resp = HandshakeState::new_responder(server);
  // Handing in the ephemeral pair takes the place of the random one that write_raw uses, which
  // makes the whole message reproducible.
  const auto msg1 = init.write_raw_with_ephemeral(kPayload1, client_e).value();
  // In hex digits, the first 64 are the client's ephemeral public key in the clear, the next 96
  // its sealed static key and tag, and the last 40 the sealed payload and tag.
  EXPECT_EQ(hex(msg1),
            "ed4928c628d1c2c6eae90338905995612959273a5c63f93636c14614ac8737d1605c88a9067c5f85bd7499907d5c8695"
            "48dd90bed5350bb2e7cb47efe61f60bc315838e49205f95b5a618d7c8c212eebf0e75de8e2a96b62cbe8ce380d96c8c6"
            "fa1609ca");
  ASSERT_EQ(resp.read_raw(msg1).value(), kPayload1);
  const auto msg2 = resp.write_raw_with_ephemeral(kPayload2, server_e).value();
  EXPECT_EQ(hex(msg2),
            "ca93ac1705187071d67b83c7ff0efe8108e8ec4530575d7726879333dbdabe7cf6d8821ba5d9bba1b45067a04479d690"
            "5da9f703");
  ASSERT_EQ(init.read_raw(msg2).value(), kPayload2);

  const auto i = init.finalize().value();
  const auto r = resp.finalize().value();
  EXPECT_EQ(hex(i.handshake_hash),
            "e9ee39ab5d30a5e3da9da8089a313ac0d77f791649aaca8f9cf736646e749fdba292bc298ab37327538bd3c31f97733d"
            "136bd04e387466e9278b9cf60abec83d");
  EXPECT_EQ(hex(i.tx), "cc00d99bd3a15a6779df38fd42fd25a84d73264023e7c1da95cf3bcbdce9c210");
  EXPECT_EQ(hex(i.rx), "78dd48ecef5d11fd953197694a8ee2d9f8d86d49d56d856e3dd7c8e78047826b");
  EXPECT_EQ(hex(i.holepunch_secret), "e20207fc4b6515137874f3effd82bfcda17be32da2a712211c5e04524b4ab057");
  // The initiator's values were just compared with the reference, so matching the responder
  // against them, with tx and rx swapped, pins both roles.
  EXPECT_EQ(r.handshake_hash, i.handshake_hash);
  EXPECT_EQ(r.tx, i.rx);
  EXPECT_EQ(r.rx, i.tx);
  EXPECT_EQ(r.holepunch_secret, i.holepunch_secret);
}

// The error a tampered message should give: a changed ephemeral key that is no longer a point of
// the prime-order subgroup is refused as such; every other change fails authentication.
bool is_error(const std::expected<Bytes, NoiseError>& r, const Bytes& msg, std::size_t byte) {
  if (r) return false;
  // Bytes 0 to 31 are the ephemeral key, so msg has to be the tampered copy and not the original.
  // Some flips still leave a usable point: the top bit of byte 31 is the sign of x, and flipping
  // it gives the negated point, which stays in the subgroup. Such a message gets past the point
  // check and must then fail authentication.
  if (byte < 32 && !crypto_core_ed25519_is_valid_point(msg.data())) return r.error().is<NoiseError::InvalidPublicKey>();
  return r.error().is<NoiseError::DecryptionFailed>();
}

TEST(NoiseHandshake, EveryFlippedBitFailsAndLeavesTheStateUsable) {
  const KeyPair client = KeyPair::generate(), server = KeyPair::generate();
  Exchange x = start(client, server);

  // The responder in x has already moved past message 1. A new one with the same static key can
  // read that message too, as a responder brings nothing random of its own before it writes.
  auto responder = HandshakeState::new_responder(server);
  int invalid_point = 0;
  for (std::size_t byte = 0; byte < x.msg1.size(); ++byte) {
    for (int bit = 0; bit < 8; ++bit) {
      Bytes m = x.msg1;
      m[byte] ^= std::uint8_t(1 << bit);
      // One state takes all 800 forgeries of message 1 in turn. If a failed read mixed anything
      // into its hash or keys, the genuine message could no longer be opened after the loop.
      const auto r = responder.read_raw(m);
      ASSERT_TRUE(is_error(r, m, byte)) << "message 1 byte " << byte << " bit " << bit;
      invalid_point += !r && r.error().is<NoiseError::InvalidPublicKey>();
    }
  }
  // Makes sure the invalid-point branch of is_error really ran, and that the loop did not pass on
  // authentication failures alone.
  EXPECT_GT(invalid_point, 0);
  // The forgeries changed nothing: the genuine message still reads and completes the exchange.
  EXPECT_EQ(responder.position(), 0);
  ASSERT_EQ(responder.read_raw(x.msg1).value(), kPayload1);

  for (std::size_t byte = 0; byte < x.msg2.size(); ++byte) {
    for (int bit = 0; bit < 8; ++bit) {
      Bytes m = x.msg2;
      m[byte] ^= std::uint8_t(1 << bit);
      ASSERT_TRUE(is_error(x.initiator.read_raw(m), m, byte)) << "message 2 byte " << byte << " bit " << bit;
    }
  }
  // Position 1 means message 1 is written and message 2 still awaited; the 416 forgeries must not
  // have moved it.
  EXPECT_EQ(x.initiator.position(), 1);
  ASSERT_EQ(x.initiator.read_raw(x.msg2).value(), kPayload2);
  EXPECT_EQ(x.initiator.finalize()->tx, x.responder.finalize()->rx);
}

TEST(NoiseHandshake, OutOfOrderStepsAreRefused) {
  const KeyPair client = KeyPair::generate(), server = KeyPair::generate();
  auto init = HandshakeState::new_initiator(client, server.public_key);
  auto resp = HandshakeState::new_responder(server);
  // The kind argument is passed for its type alone. Testing !r first matters, because error() may
  // not be called on a result that holds a value.
  auto is = [](const auto& r, auto kind) { return !r && r.error().template is<decltype(kind)>(); };

  EXPECT_TRUE(is(resp.write_raw(kPayload2), NoiseError::UnexpectedState{}));  // before message 1
  EXPECT_TRUE(is(init.read_raw(Bytes(100)), NoiseError::UnexpectedState{}));  // initiator reads first
  const auto msg1 = init.write_raw(kPayload1).value();
  EXPECT_TRUE(is(init.write_raw(kPayload1), NoiseError::UnexpectedState{}));  // message 1 twice
  // One byte below the minimum of 96, which is 32 + 48 plus the 16-byte tag of an empty payload. A
  // message of the wrong length counts as an unexpected state, not as a decryption failure, and
  // the full message is still accepted next.
  EXPECT_TRUE(is(resp.read_raw(Bytes(msg1.begin(), msg1.begin() + 95)), NoiseError::UnexpectedState{}));
  ASSERT_TRUE(resp.read_raw(msg1));
  EXPECT_TRUE(is(resp.read_raw(msg1), NoiseError::UnexpectedState{}));  // message 2 on a responder
  // Message 2 needs at least 32 + 16 = 48 bytes, so 47 is refused before anything is decrypted.
  EXPECT_TRUE(is(init.read_raw(Bytes(47)), NoiseError::UnexpectedState{}));
  const auto msg2 = resp.write_raw(kPayload2).value();
  ASSERT_TRUE(init.read_raw(msg2));

  // Both roles end at position 2, where the error changes from an unexpected state to a completed
  // handshake for reads and writes alike.
  for (HandshakeState* s : {&init, &resp}) {
    EXPECT_TRUE(s->is_complete());
    EXPECT_EQ(s->position(), 2);
    EXPECT_TRUE(is(s->write_raw(kPayload1), NoiseError::HandshakeComplete{}));
    EXPECT_TRUE(is(s->read_raw(msg1), NoiseError::HandshakeComplete{}));
  }
  const auto not_done = HandshakeState::new_responder(server).finalize();
  ASSERT_FALSE(not_done);
  EXPECT_EQ(not_done.error().message(), "handshake not yet complete");
}

TEST(NoiseHandshake, WrongServerKeyOrUnsafeServerKey) {
  const KeyPair client = KeyPair::generate(), server = KeyPair::generate(), other = KeyPair::generate();
  auto init = HandshakeState::new_initiator(client, other.public_key);
  auto resp = HandshakeState::new_responder(server);
  // The ephemeral key is a good point, so the read gets as far as decrypting. The initiator mixed
  // in a secret shared with another server key, so this responder derives a different cipher key
  // and the tag does not match.
  const auto r = resp.read_raw(init.write_raw(kPayload1).value());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<NoiseError::DecryptionFailed>());

  // This is the identity point. Construction takes it without complaint; the refusal comes from
  // write_raw, where the key is first used in a Diffie-Hellman step.
  auto unsafe = HandshakeState::new_initiator(client, test::unhex_array<32>("0100000000000000000000000000000000000000000000000000000000000000"));
  const auto w = unsafe.write_raw(kPayload1);
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().is<NoiseError::InvalidPublicKey>());
  EXPECT_EQ(unsafe.position(), 0);
}

TEST(NoiseHandshake, PayloadMessages) {
  const KeyPair client = KeyPair::generate(), server = KeyPair::generate();
  auto init = HandshakeState::new_initiator(client, server.public_key);
  auto resp = HandshakeState::new_responder(server);
  HandshakePayload hello;  // encodes as 01 00 00 01
  hello.firewall = 1;
  HandshakePayload bad = hello;
  // Three parts do not make an IPv4 address, so this payload cannot be encoded.
  bad.addresses4.push_back({"1.2.3", 80});

  // Encoding has to succeed before the handshake state is touched. If it came later, the failure
  // would use up the step and the valid write below would be refused.
  const auto refused = write_message(init, bad);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<EncodingError>());
  EXPECT_EQ(init.position(), 0);

  const auto msg1 = write_message(init, hello).value();
  EXPECT_EQ(msg1.size(), 100u);
  EXPECT_EQ(read_message(resp, msg1).value(), hello);
  HandshakePayload reply = hello;
  reply.addresses4.push_back({"10.1.2.3", 49737});
  const auto msg2 = write_message(resp, reply).value();
  EXPECT_EQ(msg2.size(), 48u + 4u + 7u);  // the 4 bytes above plus a counted 6-byte address
  EXPECT_EQ(read_message(init, msg2).value(), reply);

  // On a complete state a write reports a payload that does not encode first.
  EXPECT_TRUE(write_message(init, bad).error().is<EncodingError>());
  // This payload does encode, so the completed state is what gets reported now.
  const auto done = write_message(init, hello);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "noise handshake failed: handshake already complete");
  EXPECT_EQ(read_message(resp, msg1).error().message(), "noise handshake failed: handshake already complete");

  // An authentic payload that does not decode fails as an encoding error and changes nothing.
  auto init2 = HandshakeState::new_initiator(client, server.public_key);
  auto resp2 = HandshakeState::new_responder(server);
  // write_raw seals whatever bytes it is given, which lets the test send a properly authenticated
  // message whose contents are malformed.
  const auto raw = init2.write_raw(unhex("0102")).value();  // flags announce addresses4; none follow
  const auto undecodable = read_message(resp2, raw);
  ASSERT_FALSE(undecodable);
  EXPECT_TRUE(undecodable.error().is<EncodingError>());
  // The message decrypted correctly, yet the position is still 0: the read may advance the state
  // only after the payload has been decoded as well.
  EXPECT_EQ(resp2.position(), 0);
}

}  // namespace
}  // namespace meshquill_dht::noise
