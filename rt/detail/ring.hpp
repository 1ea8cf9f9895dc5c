// Part of the runtime's public API (internal): the FIFO behind the channels.
//
// A ring buffer that doubles when full and never shrinks: once a channel has seen its largest
// backlog, queueing and taking values allocate nothing. The memory goes with the channel.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace rt::detail {

template <class T>
class Ring {
 public:
  Ring() = default;
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;
  Ring(Ring&& o) noexcept { swap(o); }
  Ring& operator=(Ring&& o) noexcept {
    Ring(std::move(o)).swap(*this);
    return *this;
  }
  ~Ring() {
    clear();
    release(buf_, cap_);
  }

  bool empty() const noexcept { return size_ == 0; }
  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return cap_; }

  T& front() noexcept { return buf_[head_]; }

  void push_back(T&& v) {
    if (size_ == cap_) grow(std::move(v));
    else ::new (static_cast<void*>(buf_ + slot(size_))) T(std::move(v));
    ++size_;
  }

  void pop_front() noexcept {
    std::destroy_at(buf_ + head_);
    head_ = (head_ + 1) & (cap_ - 1);
    --size_;
  }

  void clear() noexcept {
    while (size_) pop_front();
    head_ = 0;
  }

  void swap(Ring& o) noexcept {
    std::swap(buf_, o.buf_);
    std::swap(cap_, o.cap_);
    std::swap(head_, o.head_);
    std::swap(size_, o.size_);
  }

 private:
  static constexpr std::size_t kFirst = 16;

  std::size_t slot(std::size_t i) const noexcept { return (head_ + i) & (cap_ - 1); }

  static T* acquire(std::size_t n) { return std::allocator<T>().allocate(n); }
  static void release(T* p, std::size_t n) noexcept {
    if (p) std::allocator<T>().deallocate(p, n);
  }

  // Moves the values into a buffer twice as large (in order, from index 0) with `v` placed after
  // them. If a copy throws (types without a non-throwing move), the queue is left as it was.
  void grow(T&& v) {
    const std::size_t cap = cap_ ? cap_ * 2 : kFirst;
    T* buf = acquire(cap);
    bool placed = false;
    std::size_t done = 0;
    try {
      ::new (static_cast<void*>(buf + size_)) T(std::move(v));
      placed = true;
      for (; done < size_; ++done) {
        ::new (static_cast<void*>(buf + done)) T(std::move_if_noexcept(buf_[slot(done)]));
      }
    } catch (...) {
      std::destroy(buf, buf + done);
      if (placed) std::destroy_at(buf + size_);
      release(buf, cap);
      throw;
    }
    for (std::size_t i = 0; i < size_; ++i) std::destroy_at(buf_ + slot(i));
    release(buf_, cap_);
    buf_ = buf;
    cap_ = cap;
    head_ = 0;
  }

  T* buf_ = nullptr;
  std::size_t cap_ = 0;  // zero or a power of two
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace rt::detail
