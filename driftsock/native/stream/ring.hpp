/*
 * Keeps elements in raw storage and builds or destroys each one in place, so slots outside the
 * live range hold no object. Positions count from the front, and a mask turns them into slots. A
 * push may move everything to a larger buffer, while popping and clearing only advance the head
 * and keep the memory. Nothing here locks or checks bounds, so callers must test for emptiness
 * first.
 */
#pragma once
// A growable ring buffer (FIFO with indexed access). It doubles when full and never shrinks, so a
// send queue in steady state allocates nothing per packet.

#include <cstddef>
#include <memory>
#include <utility>

namespace driftsock::native::stream {

template <class T>
class Ring {
 public:
  Ring() = default;
  // The source is left with no buffer and zero capacity, so it can be filled again: its next push
  // allocates afresh.
  Ring(Ring&& o) noexcept
      : buf_(std::exchange(o.buf_, nullptr)),
        cap_(std::exchange(o.cap_, 0)),
        head_(std::exchange(o.head_, 0)),
        size_(std::exchange(o.size_, 0)) {}
  Ring& operator=(Ring&& o) noexcept {
    if (this != &o) {
      destroy();
      buf_ = std::exchange(o.buf_, nullptr);
      cap_ = std::exchange(o.cap_, 0);
      head_ = std::exchange(o.head_, 0);
      size_ = std::exchange(o.size_, 0);
    }
    return *this;
  }
  ~Ring() { destroy(); }

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  T& front() noexcept { return slot(0); }
  const T& front() const noexcept { return slot(0); }
  T& back() noexcept { return slot(size_ - 1); }
  T& operator[](std::size_t i) noexcept { return slot(i); }
  const T& operator[](std::size_t i) const noexcept { return slot(i); }

  // Taking v by value keeps a push of one of the ring's own elements valid when grow() frees the
  // old buffer.
  void push_back(T v) {
    if (size_ == cap_) grow();
    std::construct_at(&buf_[(head_ + size_) & (cap_ - 1)], std::move(v));
    ++size_;
  }
  // Needs a non-empty ring; at size 0 the slot holds no object and size_ would wrap round.
  T pop_front() {
    T v = std::move(slot(0));
    std::destroy_at(&slot(0));
    head_ = (head_ + 1) & (cap_ - 1);
    --size_;
    return v;
  }
  void clear() noexcept {
    while (size_) {
      std::destroy_at(&slot(0));
      head_ = (head_ + 1) & (cap_ - 1);
      --size_;
    }
  }

  // Front to back, for range-for.
  class iterator {
   public:
    iterator(const Ring* r, std::size_t i) noexcept : r_(r), i_(i) {}
    T& operator*() const noexcept { return r_->slot(i_); }
    T* operator->() const noexcept { return &r_->slot(i_); }
    iterator& operator++() noexcept {
      ++i_;
      return *this;
    }
    bool operator==(const iterator& o) const noexcept { return i_ == o.i_; }

   private:
    const Ring* r_;
    // An index, not a pointer: it survives a reallocating push, but a pop shifts it on by one
    // element.
    std::size_t i_;
  };
  iterator begin() noexcept { return iterator(this, 0); }
  iterator end() noexcept { return iterator(this, size_); }

  template <class F>
  void for_each(F&& f) {
    for (std::size_t i = 0; i < size_; ++i) f(slot(i));
  }

 private:
  // With cap_ 16 and head_ 14, element 3 wraps to (14 + 3) & 15 = 1.
  T& slot(std::size_t i) const noexcept { return buf_[(head_ + i) & (cap_ - 1)]; }
  void grow() {
    std::size_t ncap = cap_ ? cap_ * 2 : 16;
    std::allocator<T> a;
    T* nb = a.allocate(ncap);
    for (std::size_t i = 0; i < size_; ++i) {
      std::construct_at(&nb[i], std::move(slot(i)));
      std::destroy_at(&slot(i));
    }
    if (buf_) a.deallocate(buf_, cap_);
    buf_ = nb;
    cap_ = ncap;
    // The loop moved the elements in logical order, so the front is now slot 0.
    head_ = 0;
  }
  void destroy() noexcept {
    clear();
    if (buf_) std::allocator<T>().deallocate(buf_, cap_);
    buf_ = nullptr;
    cap_ = 0;
  }

  T* buf_ = nullptr;
  std::size_t cap_ = 0;  // power of two
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace driftsock::native::stream
