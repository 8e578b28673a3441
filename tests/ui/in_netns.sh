#!/bin/sh
# tests/ui/in-netns gives its command a network namespace of its own with
# loopback alone, also inside a chroot (where user namespaces are refused) when
# run as root. Needs root, to make the chroot (in a mount namespace of its own,
# so nothing of it is seen outside).
set -eu
wrapper="$(cd "$(dirname "$0")" && pwd)/in-netns"
fail() { echo "FAIL: $*"; exit 1; }
[ "$(id -u)" = 0 ] || { echo "SKIP: needs root to make a chroot"; exit 77; }

# Runs a command in a chroot of this machine's own root.
root=$(mktemp -d)
trap 'rmdir "$root"' EXIT
in_chroot() {
  unshare -m --propagation private sh -c 'r=$1; shift; mount --rbind / "$r" && exec chroot "$r" "$@"' sh "$root" "$@"
}
in_chroot true 2>/dev/null || { echo "SKIP: no chroot can be made here"; exit 77; }

# What the wrapper's command sees: the mark, then its network interfaces.
probe='echo "LW_NETNS=${LW_NETNS:-}"; ip -br link | cut -d" " -f1'
check() {
  [ "$1" = "$(printf 'LW_NETNS=1\nlo')" ] || fail "$2: not in a namespace of its own with loopback alone: $(echo $1)"
}
check "$("$wrapper" sh -c "$probe")" "here"
check "$(in_chroot "$wrapper" sh -c "$probe")" "in a chroot"
echo "ok"
