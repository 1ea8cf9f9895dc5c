// The secret stream's framing as a peer's bytes reach it, in arbitrary pieces: the frame reader
// must hand out exactly the frames a plain reading of the bytes finds, never hold much more than
// what arrived, and decryption must refuse what was not sealed with the key.
//
// Input: one byte choosing the piece sizes and the mode, then the bytes. Mode "sealed" (low bit
// set): the bytes are split into messages (one length byte each), sealed with a Push and framed;
// the reader and a Pull must give every message back. Otherwise the bytes are the wire itself.
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <vector>

#include "meshquill-dht/secret_stream/frame.hpp"
#include "meshquill-dht/secretstream.hpp"

using namespace meshquill_dht;
namespace fr = meshquill_dht::secret_stream::frame;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

const secretstream::Key kKey = [] {
  secretstream::Key k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return k;
}();
const secretstream::Header kHeader = [] {
  secretstream::Header h{};
  for (std::size_t i = 0; i < h.size(); ++i) h[i] = static_cast<std::uint8_t>(i * 13 + 5);
  return h;
}();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  std::span<const std::uint8_t> in(data + 1, size - 1);

  std::vector<std::vector<std::uint8_t>> sent;
  std::vector<std::uint8_t> wire;
  if (mode & 1) {
    auto push = secretstream::Push::with_header(kKey, kHeader);
    fr::Buffer out;
    std::size_t at = 0;
    while (at < in.size()) {
      const std::size_t n = std::min<std::size_t>(in[at], in.size() - at - 1);
      sent.emplace_back(in.begin() + static_cast<std::ptrdiff_t>(at + 1), in.begin() + static_cast<std::ptrdiff_t>(at + 1 + n));
      fr::append_encrypted_frame(out, push, sent.back());
      at += 1 + n;
    }
    wire.assign(out.data(), out.data() + out.size());
  } else {
    wire.assign(in.begin(), in.end());
  }

  // What a plain reading of the wire finds.
  std::vector<std::vector<std::uint8_t>> expected;
  for (std::size_t at = 0; at + fr::LENGTH_BYTES <= wire.size();) {
    const std::size_t len = fr::get_length(wire.data() + at);
    if (at + fr::LENGTH_BYTES + len > wire.size()) break;
    expected.emplace_back(wire.begin() + static_cast<std::ptrdiff_t>(at + fr::LENGTH_BYTES),
                          wire.begin() + static_cast<std::ptrdiff_t>(at + fr::LENGTH_BYTES + len));
    at += fr::LENGTH_BYTES + len;
  }

  fr::FrameReader reader(64);
  secretstream::Pull pull(kKey, kHeader);
  std::size_t fed = 0, got = 0;
  std::uint32_t state = mode | 1u;
  while (fed < wire.size() || got < expected.size()) {
    while (auto body = reader.next_frame()) {
      check(got < expected.size());
      check(body->size() == expected[got].size() &&
            (body->empty() || std::memcmp(body->data(), expected[got].data(), body->size()) == 0));
      std::vector<std::uint8_t> text(body->size() >= secretstream::ABYTES ? body->size() - secretstream::ABYTES : 0);
      auto tag = pull.pull(*body, text);
      if (mode & 1) {
        check(tag.has_value() && text == sent[got]);
      } else if (body->size() < secretstream::ABYTES) {
        check(!tag.has_value());
      }
      ++got;
    }
    if (fed == wire.size()) break;
    std::span<std::uint8_t> room = reader.prepare();
    check(!room.empty());
    // Never much more than what arrived (or the smallest buffer).
    check(reader.capacity() <= std::max<std::size_t>(64, 2 * (fed + 1)) + fr::LENGTH_BYTES);
    state = state * 1103515245u + 12345u;
    const std::size_t piece = std::min({room.size(), wire.size() - fed, std::size_t{1} + std::size_t{(state >> 16) % 300}});
    std::memcpy(room.data(), wire.data() + fed, piece);
    reader.commit(piece);
    fed += piece;
  }
  check(got == expected.size());
  reader.release();
  check(reader.capacity() == 0 && !reader.next_frame());
  return 0;
}
