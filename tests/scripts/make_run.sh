#!/usr/bin/env bash
# `make run` against a stand-in cmake and a stand-in host: a second run does not
# configure again, and Ctrl-C on the terminal ends it with the host's own status
# and no word from make.
set -euo pipefail
repo="$(cd "${1:-$(dirname "$0")/../..}" && pwd)"
work="$(mktemp -d)"
trap 'touch "$work/done"; wait; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

bin="$work/bin"
build="$work/build"
mkdir -p "$bin" "$build"
# make runs in the source folder; BUILD is the scratch folder, seen from there.
rel=$(realpath --relative-to="$repo" "$build")
export WORK="$work"

# cmake: a configure writes build.ninja and the cache entries it was given.
cat >"$bin/cmake" <<'STAND_IN'
#!/usr/bin/env bash
echo "cmake $*" >>"$WORK/cmake.log"
[ "$1" = -S ] || exit 0
while [ $# -gt 0 ]; do
  case "$1" in
    -B) build="$2"; shift ;;
    -D*=*) d="${1#-D}"; name="${d%%=*}"; name="${name%%:*}"
           sed -i "/^$name:/d" "$build/CMakeCache.txt" 2>/dev/null || true
           echo "$name:BOOL=${d#*=}" >>"$build/CMakeCache.txt" ;;
  esac
  shift
done
touch "$build/CMakeCache.txt" "$build/build.ninja"
STAND_IN
# The host: says it is ready, and on SIGINT stops cleanly with status 0.
cat >"$build/lanternwick" <<'STAND_IN'
#!/usr/bin/env bash
trap 'echo "host: stopped cleanly"; exit 0' INT
echo "host: ready"
touch "$WORK/started"
while :; do sleep 0.1; done
STAND_IN
chmod +x "$bin/cmake" "$build/lanternwick"
export PATH="$bin:$PATH"
make_args=(-s -C "$repo" "BUILD=$rel" INSTALL=true)

# A second `make program` finds the folder configured and only builds.
make "${make_args[@]}" program >/dev/null
make "${make_args[@]}" program >/dev/null
configures=$(grep -c -- '-S ' "$work/cmake.log" || true)
builds=$(grep -c -- '--build' "$work/cmake.log" || true)
[ "$configures" = 1 ] && [ "$builds" = 2 ] || { cat "$work/cmake.log"; fail "two runs configured $configures times"; }

# Ctrl-C on the terminal while the host runs: script(1) gives make a terminal,
# where ^C is the interrupt character. script runs in the foreground: a command
# started with & would ignore SIGINT, and so would make and the host.
rm -f "$work/started"
mkfifo "$work/keys"
(
  for _ in $(seq 300); do [ -e "$work/started" ] && break; sleep 0.1; done
  printf '\003'
  # The terminal stays open until make is done.
  for _ in $(seq 600); do [ -e "$work/done" ] && break; sleep 0.1; done
) >"$work/keys" &
status=0
timeout 60 script -qefc "make ${make_args[*]} run" /dev/null <"$work/keys" >"$work/out" 2>&1 || status=$?
touch "$work/done"
wait
cat "$work/out"
[ -e "$work/started" ] || fail "the host did not start"
grep -q "host: stopped cleanly" "$work/out" || fail "the host did not get the interrupt"
! grep -q "Interrupt\|\*\*\*" "$work/out" || fail "make reported the interrupt as its own"
[ "$status" = 0 ] || fail "make run ended with $status, the host with 0"
echo "make run: configured once, and Ctrl-C ended it with the host's status"
