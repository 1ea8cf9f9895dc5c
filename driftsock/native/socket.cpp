#include "driftsock/native/socket.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "diag/diag.hpp"
#include "driftsock/native/socket_recv.hpp"
#include "driftsock/native/stream/handle.hpp"
#include "driftsock/native/tx_err.hpp"
#include "driftsock/native/udp.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"

namespace driftsock::native {

struct DriftSocket::Shared {
  std::shared_ptr<StreamTable> table = std::make_shared<StreamTable>();
  std::shared_ptr<SubscriberSlot> subscriber = std::make_shared<SubscriberSlot>();
  mutable std::mutex bind_mu;
  std::shared_ptr<UdpSocket> udp;  // set once by bind
  std::mutex task_mu;
  std::optional<rt::TaskHandle<void>> recv_task;  // aborted with the record
  asio::any_io_executor home;  // the runtime's, for a bind that names none
};

DriftSocket::DriftSocket() : s_(std::make_shared<Shared>()) {}

}  // namespace driftsock::native

namespace driftsock::native::socket {
namespace {

IoError not_bound() { return errors::socket_not_bound(); }

}  // namespace

DriftSocket create() { return DriftSocket(); }

DriftSocket create(const asio::any_io_executor& home) {
  DriftSocket s;
  s.shared()->home = home;
  return s;
}

Result bind(const DriftSocket& s, const SocketAddr& addr) {
  if (!s.shared()->home) return std::unexpected(errors::other("socket made without a runtime"));
  return bind(s, addr, s.shared()->home);
}

std::expected<int, IoError> apply_rcvbuf_ladder(const std::function<int(int)>& try_set) {
  int last = 0;
  for (int size : kRcvBufLadder) {
    last = try_set(size);
    if (last == 0) return size;
  }
  IoError os = IoError::from_os(last);
  return std::unexpected(IoError(
      os.kind(), fmt::format("SO_RCVBUF: every size of [1048576, 524288, 262144, 212992] refused, last error: {}",
                             os.message())));
}

Result bind(const DriftSocket& s, const SocketAddr& addr, const asio::any_io_executor& ex) {
  asio::ip::udp::endpoint ep = to_endpoint(addr);
  // The socket, its receive loop and its streams' processors share one thread, so that handing
  // packets between them wakes nobody else.
  asio::ip::udp::socket sock(rt::lane_executor(ex));
  asio::error_code ec;
  sock.open(ep.protocol(), ec);
  if (!ec) sock.bind(ep, ec);
  if (!ec) sock.non_blocking(true, ec);
  if (ec) return std::unexpected(IoError::from_os(ec.value()));
  const int fd = sock.native_handle();

  int snd = kSndBuf;
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &snd, sizeof snd) != 0) return std::unexpected(IoError::from_os(errno));
  // Where the process may go past the system's limit, the buffer holds a whole receive window
  // of datagrams, so that a burst the congestion window allows is not dropped in the socket;
  // otherwise the ladder takes what the system allows.
  int wanted = kRcvBufForced;
  std::expected<int, IoError> accepted = wanted;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &wanted, sizeof wanted) != 0) {
    accepted = apply_rcvbuf_ladder([fd](int size) {
      return ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) == 0 ? 0 : errno;
    });
  }
  if (!accepted) return std::unexpected(accepted.error());
  int actual = 0;
  socklen_t len = sizeof actual;
  if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &actual, &len) != 0) return std::unexpected(IoError::from_os(errno));
  if (actual < *accepted)
    DIAG_DEBUG("driftsock::native::socket", "SO_RCVBUF: less than requested", diag::f("requested", *accepted),
               diag::f("actual", actual));

  // Path-MTU probing mode: every datagram carries don't-fragment, and the kernel's own path-MTU
  // estimate never limits a send (the streams search the MTU themselves).
  int probe = 3;
  int rc = addr.is_v6() ? ::setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &probe, sizeof probe)
                        : ::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &probe, sizeof probe);
  if (rc != 0)
    DIAG_DEBUG("driftsock::native::socket::dontfrag", "failed to set IP Don't Fragment socket option",
               diag::f("refusal", IoError::from_os(errno).message()));

  // Datagrams of one sender that the kernel coalesced arrive as one (cut apart by the receive
  // loop); a kernel without it delivers them one by one, which works as well.
  int gro = 1;
  (void)::setsockopt(fd, SOL_UDP, UDP_GRO, &gro, sizeof gro);

  std::lock_guard lk(s.shared()->bind_mu);
  if (s.shared()->udp) return std::unexpected(errors::other(errors::kSocketAlreadyBound));
  s.shared()->udp = std::make_shared<UdpSocket>(std::move(sock), ex);
  return {};
}

std::shared_ptr<UdpSocket> udp_of(const DriftSocket& s) {
  std::lock_guard lk(s.shared()->bind_mu);
  return s.shared()->udp;
}

std::shared_ptr<StreamTable> table_of(const DriftSocket& s) { return s.shared()->table; }

std::expected<SocketAddr, IoError> local_addr(const DriftSocket& s) {
  auto udp = udp_of(s);
  if (!udp) return std::unexpected(not_bound());
  asio::error_code ec;
  auto ep = udp->raw().local_endpoint(ec);
  if (ec) return std::unexpected(IoError::from_os(ec.value()));
  return from_endpoint(ep);
}

Result ensure_receive_task(const DriftSocket& s) {
  auto& sh = *s.shared();
  std::lock_guard lk(sh.task_mu);
  if (sh.recv_task && !sh.recv_task->is_finished()) return {};
  auto udp = udp_of(s);
  if (!udp) return std::unexpected(not_bound());
  sh.recv_task.emplace(rt::spawn(udp->executor(), socket_recv::run(udp, sh.table, sh.subscriber)));
  return {};
}

bool receive_task_running(const DriftSocket& s) {
  auto& sh = *s.shared();
  std::lock_guard lk(sh.task_mu);
  return sh.recv_task && !sh.recv_task->is_finished();
}

std::expected<DatagramReceiver, IoError> subscribe_datagrams(const DriftSocket& s) {
  if (!udp_of(s)) return std::unexpected(not_bound());
  auto [tx, rx] = rt::bounded_channel<Datagram>(kDatagramChannelCapacity);
  std::optional<rt::Sender<Datagram>> previous;
  {
    std::lock_guard lk(s.shared()->subscriber->mu);
    previous = std::exchange(s.shared()->subscriber->tx, std::move(tx));
    s.shared()->subscriber->queued = std::make_shared<std::atomic<std::size_t>>(0);
  }
  // the previous subscriber's receiver ends after what it already holds
  previous.reset();
  if (auto r = ensure_receive_task(s); !r) return std::unexpected(std::move(r.error()));
  return std::move(rx);
}

Result send_datagram(const DriftSocket& s, std::span<const std::uint8_t> bytes, const SocketAddr& to) {
  auto udp = udp_of(s);
  if (!udp) return std::unexpected(not_bound());
  tx_err::send_now(PacketBuf::copy_of(bytes), to, std::move(udp), "socket");
  return {};
}

Result send_ttl_probe(const DriftSocket& s, const SocketAddr& to) {
  auto udp = udp_of(s);
  if (!udp) return std::unexpected(not_bound());
  // The TTL rides on this one datagram as a control message: the socket's own TTL is never
  // touched, so sends from other tasks at the same moment keep theirs.
  const int fd = udp->raw().native_handle();
  asio::ip::udp::endpoint ep = to_endpoint(to);
  std::uint8_t zero = 0;
  iovec iov{&zero, 1};
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_name = ep.data();
  msg.msg_namelen = static_cast<socklen_t>(ep.size());
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = IPPROTO_IP;
  c->cmsg_type = IP_TTL;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  const int ttl = 5;
  std::memcpy(CMSG_DATA(c), &ttl, sizeof ttl);
  if (::sendmsg(fd, &msg, MSG_DONTWAIT) < 0) return std::unexpected(IoError::from_os(errno));
  return {};
}

void close(DriftSocket& s) { s.release(); }

namespace {

// Puts `sink` under `id`, releasing the displaced sender outside the table lock. A new id is
// refused once the table is full.
Result insert_entry(StreamTable& table, std::uint32_t id, const PacketSink& sink) {
  std::optional<PacketSink> displaced;
  {
    std::lock_guard lk(table.mu);
    auto it = table.map.find(id);
    if (it != table.map.end()) {
      displaced.emplace(std::move(it->second));
      it->second = sink;
    } else if (table.map.size() >= kMaxStreamsPerSocket) {
      return std::unexpected(errors::other(errors::kTooManyStreams));
    } else {
      table.map.emplace(id, sink);
    }
  }
  return {};
}

}  // namespace

Result register_stream(stream::DriftStream& stream, const DriftSocket& s) {
  if (!stream.packet_sender()) return std::unexpected(errors::other(errors::kAlreadyConsumed));
  if (auto r = insert_entry(*s.shared()->table, stream.local_id(), *stream.packet_sender()); !r) return r;
  if (auto r = ensure_receive_task(s); !r) return r;
  stream.set_registration(s.shared()->table);
  return {};
}

std::expected<std::optional<SocketRegistration>, IoError> claim_stream_id(const DriftSocket& s, std::uint32_t id,
                                                                          const PacketSink& sink) {
  StreamTable& table = *s.shared()->table;
  std::optional<PacketSink> found;
  {
    std::lock_guard lk(table.mu);
    auto it = table.map.find(id);
    if (it != table.map.end()) found.emplace(it->second);
  }
  if (found && found->same_channel(sink)) return std::optional<SocketRegistration>();
  if (found && !found->is_closed()) return std::unexpected(errors::other(errors::kIdTaken));
  found.reset();
  if (auto r = insert_entry(table, id, sink); !r) return std::unexpected(std::move(r.error()));
  if (auto r = ensure_receive_task(s); !r) return std::unexpected(std::move(r.error()));
  return std::optional<SocketRegistration>(SocketRegistration(s.shared()->table, sink.downgrade(), id));
}

}  // namespace driftsock::native::socket
