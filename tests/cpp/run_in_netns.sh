#!/usr/bin/env bash
# Runs a test binary inside a throw-away pair of network namespaces joined by a veth pair.
#   tests/cpp/run_in_netns.sh <binary> [gtest arguments...]
# Namespace a holds 10.213.0.1/24, namespace b 10.213.0.2/24; a also has a permanent
# neighbour entry for 10.213.0.9 and routes 10.212.0.0/16 as local on its loopback (65,534
# live hosts). The binary runs in a with the addresses in TESSUL_NETNS_*, then, through
# capsh when installed, once more without cap_net_raw for the no-privilege test and once
# without cap_net_admin for the live /16. Exit code 77 means skipped (not root, or no `ip netns`/veth).
# The namespaces are always removed on exit.
set -uo pipefail

binary=${1:?usage: run_in_netns.sh <binary> [gtest arguments...]}
shift

skip() { echo "run_in_netns: skipped: $*" >&2; exit 77; }

[ "$(id -u)" = 0 ] || skip "needs root"
command -v ip >/dev/null 2>&1 || skip "ip (iproute2) not installed"
ip netns list >/dev/null 2>&1 || skip "ip netns unavailable"

a="tsl-$$-a"
b="tsl-$$-b"
va="tslva$$"  # interface names are at most 15 characters
vb="tslvb$$"

cleanup() {
  ip netns del "$a" 2>/dev/null  # also removes the veth pair
  ip netns del "$b" 2>/dev/null
}
trap cleanup EXIT
trap 'exit 130' INT TERM

ip netns add "$a" || skip "cannot create a network namespace"
ip netns add "$b" || skip "cannot create a network namespace"
ip link add "$va" netns "$a" type veth peer name "$vb" netns "$b" || skip "cannot create a veth pair"

set -e
for ns in "$a" "$b"; do ip -n "$ns" link set lo up; done
ip -n "$a" addr add 10.213.0.1/24 dev "$va"
ip -n "$b" addr add 10.213.0.2/24 dev "$vb"
ip -n "$a" link set "$va" up
ip -n "$b" link set "$vb" up
ip -n "$a" neigh add 10.213.0.9 lladdr 02:00:00:00:00:09 dev "$va" nud permanent
ip -n "$a" route add local 10.212.0.0/16 dev lo
peer_mac=$(ip -n "$b" -o link show dev "$vb" | sed -n 's/.*link\/ether \([0-9a-f:]*\).*/\1/p')
set +e

export TESSUL_NETNS_PEER=10.213.0.2
export TESSUL_NETNS_CARD="$va"
export TESSUL_NETNS_PEER_MAC="$peer_mac"
export TESSUL_NETNS_SILENT=10.213.0.3
export TESSUL_NETNS_BROADCAST=10.213.0.255
export TESSUL_NETNS_STATIC=10.213.0.9
export TESSUL_NETNS_STATIC_MAC=02:00:00:00:00:09
export TESSUL_NETNS_LIVE=10.212.0.0

# Bounded so that the trap always runs before CTest's own time-out.
timeout 60 ip netns exec "$a" "$binary" "$@"
status=$?

if command -v capsh >/dev/null 2>&1; then
  timeout 30 ip netns exec "$a" capsh --drop=cap_net_raw -- -c 'exec "$0" "$@"' \
    "$binary" --gtest_filter='IcmpWithoutPrivilegeTest.*' || status=1
  timeout 30 ip netns exec "$a" capsh --drop=cap_net_admin -- -c 'exec "$0" "$@"' \
    "$binary" --gtest_filter='NetnsTest.IcmpEveryHost*' || status=1
else
  echo "run_in_netns: capsh (libcap2-bin) not installed: the no-privilege case is skipped" >&2
fi
exit "$status"
