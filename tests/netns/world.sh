#!/usr/bin/env bash
# Builds and tears down one small simulated internet out of network namespaces.
#
#   world.sh check                      exits 0 when namespaces, veth pairs and iptables' NAT
#                                       work here; otherwise prints the reason and exits 1
#   world.sh up PREFIX KIND...          one internet and one NAT per KIND ("consistent", "random"
#                                       or "open"), each NAT with one host behind it; "KIND:M"
#                                       puts M hosts behind the NAT, on one shared LAN
#   world.sh lan PREFIX                 two hosts on one LAN segment and nothing else (below)
#   world.sh down PREFIX                removes every namespace of PREFIX (and with them their links)
#
# The layout of `up`:
#   PREFIX-inet   the internet: a bridge with 20.0.0.1/24, where the test's DHT nodes bind
#   PREFIX-rN     NAT N (N from 1): wan0 20.0.0.(10+N)/24 on the bridge, lan0 10.0.N.1/24,
#                 forwarding on, MASQUERADE (--random-fully for "random") out of wan0
#   PREFIX-hN     the host behind NAT N: eth0 10.0.N.2/24, default route via 10.0.N.1
#   PREFIX-hN-K   with "KIND:M", host K (2..M) on the same LAN: eth0 10.0.N.(K+1)/24; the
#                 router's lan0 is then a bridge that joins the hosts' links, so they reach each
#                 other directly, as hosts on one home network do
# An "open" KIND has no NAT: its host sits on the bridge itself at 20.0.0.(100+N)/24.
# 20.0.0.0/24 is an ordinary public range, so the address classes treat it as such.
#
# The layout of `lan`:
#   PREFIX-lN     host N (1 or 2): eth0 10.1.0.N/24, the two joined by one veth pair (multicast
#                 crosses it as on any LAN segment); no router, no default route. Each host also
#                 has 10.2.N.1/32 on its loopback device, for a DHT test network of its own: the
#                 other host has no route to it.
set -euo pipefail

ns() { ip netns exec "$@"; }

check() {
  command -v ip >/dev/null || { echo "no ip command (iproute2)"; return 1; }
  command -v iptables >/dev/null || { echo "no iptables command"; return 1; }
  [ "$(id -u)" -eq 0 ] || { echo "not root: network namespaces need CAP_NET_ADMIN"; return 1; }
  local probe="twchk$$"
  ip netns add "$probe" 2>/dev/null || { echo "cannot create a network namespace"; return 1; }
  local ok=0 why=""
  if ! ip link add v0 netns "$probe" type veth peer name v1 netns "$probe" 2>/dev/null; then
    ok=1; why="cannot create a veth pair"
  elif ! ns "$probe" iptables -t nat -A POSTROUTING -o v0 -j MASQUERADE --random-fully 2>/dev/null; then
    ok=1; why="iptables cannot add a MASQUERADE --random-fully rule"
  fi
  ip netns del "$probe" 2>/dev/null || true
  [ $ok -eq 0 ] || echo "$why"
  return $ok
}

up() {
  local p="$1"; shift
  ip netns add "$p-inet"
  ns "$p-inet" ip link set lo up
  ns "$p-inet" ip link add br0 type bridge
  ns "$p-inet" ip addr add 20.0.0.1/24 dev br0
  ns "$p-inet" ip link set br0 up
  local n=0
  for arg in "$@"; do
    n=$((n + 1))
    local kind="${arg%%:*}" count=1
    [ "$kind" = "$arg" ] || count="${arg#*:}"
    local h="$p-h$n"
    ip netns add "$h"
    ns "$h" ip link set lo up
    if [ "$kind" = open ]; then
      ip link add eth0 netns "$h" type veth peer name "port$n" netns "$p-inet"
      ns "$p-inet" ip link set "port$n" master br0 up
      ns "$h" ip addr add "20.0.0.$((100 + n))/24" dev eth0
      ns "$h" ip link set eth0 up
      continue
    fi
    local r="$p-r$n"
    ip netns add "$r"
    ns "$r" ip link set lo up
    ip link add wan0 netns "$r" type veth peer name "port$n" netns "$p-inet"
    ns "$p-inet" ip link set "port$n" master br0 up
    ns "$r" ip addr add "20.0.0.$((10 + n))/24" dev wan0
    ns "$r" ip link set wan0 up
    if [ "$count" -eq 1 ]; then
      ip link add lan0 netns "$r" type veth peer name eth0 netns "$h"
    else
      ns "$r" ip link add lan0 type bridge
      local k
      for k in $(seq 1 "$count"); do
        local hk="$h"
        if [ "$k" -gt 1 ]; then
          hk="$h-$k"
          ip netns add "$hk"
          ns "$hk" ip link set lo up
        fi
        ip link add "lan$k" netns "$r" type veth peer name eth0 netns "$hk"
        ns "$r" ip link set "lan$k" master lan0 up
      done
    fi
    ns "$r" ip addr add "10.0.$n.1/24" dev lan0
    ns "$r" ip link set lan0 up
    for k in $(seq 1 "$count"); do
      local hk="$h"
      [ "$k" -eq 1 ] || hk="$h-$k"
      ns "$hk" ip addr add "10.0.$n.$((k + 1))/24" dev eth0
      ns "$hk" ip link set eth0 up
      ns "$hk" ip route add default via "10.0.$n.1"
    done
    ns "$r" sysctl -qw net.ipv4.ip_forward=1
    # Like a home router, drop what arrives unasked: left to reach the router's own stack, an
    # early probe of the peer would leave a conntrack entry that makes the NAT pick another
    # port for our own probes towards that peer.
    ns "$r" iptables -A INPUT -i wan0 -m conntrack --ctstate NEW,INVALID -j DROP
    case "$kind" in
      consistent) ns "$r" iptables -t nat -A POSTROUTING -o wan0 -j MASQUERADE ;;
      random) ns "$r" iptables -t nat -A POSTROUTING -o wan0 -j MASQUERADE --random-fully ;;
      *) echo "unknown NAT kind: $kind" >&2; return 2 ;;
    esac
  done
}

lan() {
  local p="$1" n
  for n in 1 2; do
    ip netns add "$p-l$n"
    ns "$p-l$n" ip link set lo up
    ns "$p-l$n" ip addr add "10.2.$n.1/32" dev lo
  done
  ip link add eth0 netns "$p-l1" type veth peer name eth0 netns "$p-l2"
  for n in 1 2; do
    ns "$p-l$n" ip addr add "10.1.0.$n/24" dev eth0
    ns "$p-l$n" ip link set eth0 up
  done
}

down() {
  local p="$1"
  for n in $(ip netns list | awk '{print $1}'); do
    case "$n" in "$p"-*) ip netns del "$n" 2>/dev/null || true ;; esac
  done
}

cmd="${1:-}"; shift || true
case "$cmd" in
  check) check ;;
  up) up "$@" ;;
  lan) lan "$@" ;;
  down) down "$@" ;;
  *) echo "usage: world.sh check | up PREFIX KIND... | lan PREFIX | down PREFIX" >&2; exit 2 ;;
esac
