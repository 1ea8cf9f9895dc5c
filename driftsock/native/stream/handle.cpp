/*
 * Builds a stream's shared state and channels, wraps them in an owning handle and lets go of them
 * when the handle ends. build puts the sending ends that the state needs into the cell and gives
 * the receiving ends to the handle, from which the take functions move them out once. The packet
 * inbox doubles as a marker: while it is still here no processor has started, and release must
 * tear the control state down itself. Separate mutexes guard the task, the inbox and the
 * registration; the other members rely on the caller for ordering.
 */
#include "driftsock/native/stream/handle.hpp"

#include "driftsock/native/socket.hpp"
#include "driftsock/native/stream/control.hpp"

namespace driftsock::native::stream {

// Kept behind a pointer because mutexes cannot be moved; moving the handle moves only the pointer.
struct DriftStream::Inner {
  std::optional<EndReceiver> end_rx;
  SharedState state;
  mutable std::mutex task_mu;
  std::optional<rt::TaskHandle<void>> processor;
  std::optional<PacketSink> packet_tx;
  mutable std::mutex rx_mu;
  std::optional<PacketInbox> packet_rx;
  std::optional<DataReceiver> data_rx;
  mutable std::mutex reg_mu;
  std::shared_ptr<StreamTable> registered;
  std::uint32_t local_id = 0;
};

DriftStream::DriftStream(std::uint32_t local_id, SharedState state, EndReceiver end_rx, PacketSink packet_tx,
                         PacketInbox packet_rx, DataReceiver data_rx)
    : in_(std::make_unique<Inner>()) {
  in_->end_rx.emplace(std::move(end_rx));
  in_->state = std::move(state);
  in_->packet_tx.emplace(std::move(packet_tx));
  in_->packet_rx.emplace(std::move(packet_rx));
  in_->data_rx.emplace(std::move(data_rx));
  in_->local_id = local_id;
}

// The source is left with a null in_. It may be destroyed or assigned to, but the accessors
// dereference in_ unchecked and must not be called on it.
DriftStream::DriftStream(DriftStream&&) noexcept = default;

DriftStream& DriftStream::operator=(DriftStream&& o) noexcept {
  if (this != &o) {
    // The old stream is released first; replacing in_ alone would skip the teardown, the abort and
    // the removal from the table.
    release();
    in_ = std::move(o.in_);
  }
  return *this;
}

DriftStream::~DriftStream() { release(); }

std::uint32_t DriftStream::local_id() const noexcept { return in_->local_id; }
const SharedState& DriftStream::state() const noexcept { return in_->state; }

const std::optional<PacketSink>& DriftStream::packet_sender() const noexcept { return in_->packet_tx; }

std::optional<PacketSink> DriftStream::take_packet_sender() {
  std::optional<PacketSink> s = std::move(in_->packet_tx);
  // Moving out of an optional leaves it engaged, so the reset is what makes the sender absent for
  // later callers.
  in_->packet_tx.reset();
  return s;
}

std::optional<PacketInbox> DriftStream::take_packet_receiver() {
  std::lock_guard lk(in_->rx_mu);
  std::optional<PacketInbox> r = std::move(in_->packet_rx);
  // Without this reset has_packet_receiver would stay true, and release would tear down the
  // control state of a stream whose processor has started.
  in_->packet_rx.reset();
  return r;
}

bool DriftStream::has_packet_receiver() const {
  std::lock_guard lk(in_->rx_mu);
  return in_->packet_rx.has_value();
}

std::optional<DataReceiver> DriftStream::take_data_receiver() {
  std::optional<DataReceiver> r = std::move(in_->data_rx);
  in_->data_rx.reset();
  return r;
}

std::optional<EndReceiver> DriftStream::take_end_receiver() {
  std::optional<EndReceiver> r = std::move(in_->end_rx);
  in_->end_rx.reset();
  return r;
}

void DriftStream::set_processor(rt::TaskHandle<void> task) {
  // Declared outside the block so that the earlier handle is detached after task_mu is free.
  std::optional<rt::TaskHandle<void>> old;
  {
    std::lock_guard lk(in_->task_mu);
    old = std::move(in_->processor);
    in_->processor.emplace(std::move(task));
  }
  if (old) old->detach();  // released, not aborted
}

std::optional<rt::TaskHandle<void>> DriftStream::take_processor() {
  std::lock_guard lk(in_->task_mu);
  std::optional<rt::TaskHandle<void>> t = std::move(in_->processor);
  in_->processor.reset();
  return t;
}

std::shared_ptr<StreamTable> DriftStream::registration() const {
  std::lock_guard lk(in_->reg_mu);
  return in_->registered;
}

void DriftStream::set_registration(std::shared_ptr<StreamTable> table) {
  // Outlives the lock, so if this is the last reference the old table is destroyed with reg_mu
  // free.
  std::shared_ptr<StreamTable> old;
  {
    std::lock_guard lk(in_->reg_mu);
    old = std::exchange(in_->registered, std::move(table));
  }
}

std::shared_ptr<StreamTable> DriftStream::take_registration() {
  std::lock_guard lk(in_->reg_mu);
  return std::exchange(in_->registered, nullptr);
}

void DriftStream::release() noexcept {
  // in_ is null after a move or an earlier release, and then there is nothing left to do.
  if (!in_) return;
  // 1. A processor that never started leaves the control state to us.
  bool never_started;
  {
    std::lock_guard lk(in_->rx_mu);
    never_started = in_->packet_rx.has_value();
  }
  if (never_started && in_->state) {
    auto g = in_->state->lock();
    control::teardown(*g);
  }
  // 2. Abort the processor task, if we still hold it.
  std::optional<rt::TaskHandle<void>> task;
  {
    std::lock_guard lk(in_->task_mu);
    // Only moved out under the lock; the abort runs once task_mu is free.
    task = std::move(in_->processor);
    in_->processor.reset();
  }
  if (task) task->abort();
  task.reset();
  // 3. Leave the table we are registered in, whatever sender the entry holds now.
  std::optional<PacketSink> removed;
  {
    std::lock_guard lk(in_->reg_mu);
    if (in_->registered) {
      // reg_mu is taken before the table's own mutex; code that needs both must keep this order to
      // avoid a deadlock.
      std::lock_guard tl(in_->registered->mu);
      auto it = in_->registered->map.find(in_->local_id);
      if (it != in_->registered->map.end()) {
        // The sender is destroyed further down, after both locks are released.
        removed.emplace(std::move(it->second));
        in_->registered->map.erase(it);
      }
    }
    // Dropped after the inner block has unlocked the table, because this may be the last reference
    // and the mutex lives inside the table.
    in_->registered.reset();
  }
  removed.reset();
  in_.reset();
}

}  // namespace driftsock::native::stream

namespace driftsock::native::stream::handle {

DriftStream build(std::uint32_t local_id, rt::Clock clock, const Settings* settings, std::shared_ptr<rt::Random> random) {
  auto [data_tx, data_rx] = rt::unbounded_channel<Delivery>();
  auto [end_tx, end_rx] = rt::oneshot<Unit>();
  auto [packet_tx, packet_rx] = rt::bounded_channel<PacketMsg>(kPacketChannelCapacity);
  auto cell = std::make_shared<StreamCell>();
  {
    // The cell has no other owner yet, so its fields are filled without taking the lock.
    StreamState& s = cell->unlocked();
    s.clock = clock;
    s.random = std::move(random);
    fill_from_switches(s, local_id, clock.now(), settings ? &settings->switches : nullptr,
                       settings ? settings->recv_budget : nullptr);
    s.data_sender.emplace(std::move(data_tx));
    s.end_signal.emplace(std::move(end_tx));
    // The control watch starts with no subscriber.
    auto [watch_tx, watch_rx] = rt::watch_channel<bool>(false);
    s.control_watch.emplace(std::move(watch_tx));
  }
  return DriftStream(local_id, std::move(cell), std::move(end_rx), std::move(packet_tx), std::move(packet_rx),
                     std::move(data_rx));
}

// An unregistered stream passes. registration returns its own reference, so the table stays alive
// during the comparison although reg_mu is already free.
std::expected<void, IoError> check_same_socket(const DriftStream& h, const DriftSocket& s) {
  std::shared_ptr<StreamTable> reg = h.registration();
  if (reg && reg != socket::table_of(s)) return std::unexpected(errors::other(errors::kRegisteredElsewhere));
  return {};
}

// Narrower than check_same_socket: another table counts only while a firewall hook is set. The
// state lock covers just the read of the hook, and an unregistered stream returns before taking
// it.
bool registered_elsewhere(const DriftStream& h, const DriftSocket& s) {
  std::shared_ptr<StreamTable> reg = h.registration();
  if (!reg) return false;
  bool hooked;
  {
    auto g = h.state()->lock();
    hooked = static_cast<bool>(g->firewall_hook);
  }
  return hooked && reg != socket::table_of(s);
}

}  // namespace driftsock::native::stream::handle
