#pragma once
// The byte buffer of one datagram on the data path. Buffers up to kBlockSize bytes come from a
// process-wide pool of fixed-size blocks and go back to it when released, so that a stream in
// steady state allocates nothing per packet; larger buffers (rare: datagrams above the MTU the
// transport ever builds) use the heap. Move-only; `clone` makes an explicit copy.

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

namespace driftsock::native {

class PacketBuf {
 public:
  static constexpr std::size_t kBlockSize = 2048;

  PacketBuf() noexcept = default;
  // A buffer of n zero bytes.
  explicit PacketBuf(std::size_t n);
  // A buffer holding a copy of the bytes.
  static PacketBuf copy_of(std::span<const std::uint8_t> bytes);
  // A buffer of n bytes left as they are: for a caller that writes every one of them next.
  static PacketBuf for_overwrite(std::size_t n);

  PacketBuf(PacketBuf&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)), cap_(std::exchange(o.cap_, 0)) {}
  PacketBuf& operator=(PacketBuf&& o) noexcept {
    if (this != &o) {
      release();
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
      cap_ = std::exchange(o.cap_, 0);
    }
    return *this;
  }
  PacketBuf(const PacketBuf&) = delete;
  PacketBuf& operator=(const PacketBuf&) = delete;
  ~PacketBuf() { release(); }

  PacketBuf clone() const { return copy_of(bytes()); }

  std::uint8_t* data() noexcept { return data_; }
  const std::uint8_t* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return cap_; }
  bool empty() const noexcept { return size_ == 0; }
  std::uint8_t& operator[](std::size_t i) noexcept { return data_[i]; }
  std::uint8_t operator[](std::size_t i) const noexcept { return data_[i]; }
  std::span<std::uint8_t> bytes() noexcept { return {data_, size_}; }
  std::span<const std::uint8_t> bytes() const noexcept { return {data_, size_}; }

  // Changes the length; new bytes are zero. Keeps the contents.
  void resize(std::size_t n);
  // Appends bytes at the end.
  void append(std::span<const std::uint8_t> b);
  // Removes `count` bytes at `pos` (clamped to the end).
  void erase(std::size_t pos, std::size_t count) noexcept;
  // Inserts `count` zero bytes at `pos` (pos <= size()).
  void insert_zeros(std::size_t pos, std::size_t count);

  // Pool statistics (tests and benchmarks): blocks handed out from fresh memory so far.
  static std::size_t fresh_blocks() noexcept;

 private:
  void release() noexcept;
  void reserve(std::size_t n);

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t cap_ = 0;
};

}  // namespace driftsock::native
