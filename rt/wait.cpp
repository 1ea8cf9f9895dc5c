#include "rt/detail/wait.hpp"

#include <asio/multiple_exceptions.hpp>
#include <asio/system_error.hpp>

namespace rt::detail {

void WaitList::push_back(WaitNode* n) noexcept {
  n->prev_ = tail_;
  n->next_ = nullptr;
  if (tail_) tail_->next_ = n;
  else head_ = n;
  tail_ = n;
  n->linked_ = true;
}

void WaitList::remove(WaitNode* n) noexcept {
  if (!n->linked_) return;
  if (n->prev_) n->prev_->next_ = n->next_;
  else head_ = n->next_;
  if (n->next_) n->next_->prev_ = n->prev_;
  else tail_ = n->prev_;
  n->prev_ = n->next_ = nullptr;
  n->linked_ = false;
}

WaitNode* WaitList::pop_front() noexcept {
  WaitNode* n = head_;
  if (n) remove(n);
  return n;
}

void WaitList::wake_all() noexcept {
  while (WaitNode* n = pop_front()) n->complete({});
}

void WaitList::wake_one() noexcept {
  if (WaitNode* n = pop_front()) n->complete({});
}

void throw_aborted() { throw asio::system_error(asio::error::operation_aborted); }

bool is_operation_aborted(const std::exception_ptr& e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const asio::system_error& se) {
    return se.code() == asio::error::operation_aborted;
  } catch (const asio::multiple_exceptions& me) {
    return is_operation_aborted(me.first_exception());  // both sides of a race cancelled
  } catch (...) {
    return false;
  }
}

}  // namespace rt::detail
