#pragma once
// The transport's front door: everything the layers above use of it, and the only header of the
// transport they include. Everything under driftsock/native/ is the transport's own.
//
//   DriftRuntime rt(executor, Settings::from_environment());  // once, at start-up
//   DriftSocket sock = create_socket(rt);
//   bind(sock, SocketAddr::v4(0, 0, 0, 0, 0));
//   auto datagrams = subscribe_datagrams(sock);               // what is not a transport packet
//   send_datagram(sock, bytes, to);  send_ttl_probe(sock, to);
//   auto stream = create_stream(rt, next_stream_id());        // can fail: RuntimeGone
//   connect(*stream, sock, remote_id, remote_addr);            // or listen(..., firewall hook)
//   StreamControl ctl = control_handle(*stream);              // change_remote, abort, path hook
//   DriftAsyncStream bytes = into_async(std::move(*stream));  // the byte stream
//
// Failures are values: `std::expected<_, IoError>` or `std::expected<_, DriftError>`. Headers
// that need only the error types or the settings include driftsock/error.hpp or
// driftsock/settings.hpp, the front door's two light parts.

#include "driftsock/error.hpp"
#include "driftsock/native/addr.hpp"
#include "driftsock/native/async_stream/errors.hpp"
#include "driftsock/native/async_stream/stream.hpp"
#include "driftsock/native/runtime.hpp"
#include "driftsock/native/socket.hpp"
#include "driftsock/native/stream/attach.hpp"
#include "driftsock/native/stream/configure.hpp"
#include "driftsock/native/stream/handle.hpp"
#include "driftsock/native/stream/stream_control.hpp"
#include "driftsock/settings.hpp"

namespace driftsock {

// Addresses, sockets and datagrams.
using native::Datagram;
using native::DatagramReceiver;
using native::DriftSocket;
using native::IpAddr;
using native::SocketAddr;
using native::socket::bind;
using native::socket::close;
using native::socket::local_addr;
using native::socket::send_datagram;
using native::socket::send_ttl_probe;
using native::socket::subscribe_datagrams;

// The runtime, and what it makes.
using native::runtime::create_socket;
using native::runtime::create_stream;
using native::runtime::DriftRuntime;
using native::runtime::next_stream_id;

// Streams: attach, options, control.
using native::stream::ControlWatch;
using native::stream::DriftStream;
using native::stream::FirewallHook;
using native::stream::PathHook;
using native::stream::SenderFilter;
using native::stream::StreamControl;
using native::stream::StreamOptions;
using native::stream::StreamStats;
using native::stream::abort;
using native::stream::configure;
using native::stream::send_message;
using native::stream::set_path_hook;
using native::stream::stats;
using native::stream::handle::connect;
using native::stream::handle::control_handle;
using native::stream::firewall::listen;
using native::stream::handle::register_;
using native::stream::control::ChangeOutcome;
using native::stream::control::ChangeStatus;
using native::stream::control::change_remote;
using native::stream::control::return_to_path;
using native::stream::control::changed;
using native::stream::control::subscribe;
using native::stream::control::wait_for_peer;

// The byte stream over a connected stream.
using native::async_stream::DriftAsyncStream;
using native::async_stream::into_async;
// The byte stream's error codes, and the transport's I/O error for one of them.
using native::async_stream::stream_category;
using native::async_stream::to_io_error;

}  // namespace driftsock
