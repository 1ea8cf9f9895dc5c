#pragma once
// Round-trip check shared by the wire-format fuzz targets: whatever decodes must encode, decode
// again to the same value, and re-encode to the same bytes.

#include <cstdio>
#include <cstdlib>

namespace fuzz_wire {

[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "round trip broken: %s\n", what);
  std::abort();
}

template <typename T, typename Encode, typename Decode>
void round_trip(const T& first, Encode encode, Decode decode) {
  const auto bytes = encode(first);
  if (!bytes) fail("a decoded value does not encode");
  const auto second = decode(*bytes);
  if (!second) fail("an encoded value does not decode");
  if (!(*second == first)) fail("decode(encode(x)) differs from x");
  const auto again = encode(*second);
  if (!again || *again != *bytes) fail("encoding is not stable");
}

}  // namespace fuzz_wire
