#!/usr/bin/env bash
# scripts/install-deps against stand-ins for apt-get, dpkg-query and the service
# tools: what each set holds, a service-shipping package installed without
# starting and left disabled, and a machine's own service left alone.
set -euo pipefail
repo="$(cd "$(dirname "$0")/../.." && pwd)"
work="$(mktemp -d)"
# Runs left in the background are let go, ended and waited for on every way out.
trap 'rm -f "$work/hold" "$work/hold-rm"; kill $(jobs -p) 2>/dev/null || true; wait; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# The run set holds none of what only the tests, benchmarks, package or fuzz
# targets use, and npm, which installs the viewer page's libraries.
run_set=$("$repo/scripts/install-deps" --print run)
for p in nginx coturn chromium clang lintian xvfb libgtest-dev libbenchmark-dev; do
  ! grep -qx "$p" <<<"$run_set" || fail "the run set holds $p"
done
grep -qx libwebkit2gtk-4.1-dev <<<"$run_set" || fail "the run set lacks the program's libraries"
for p in nodejs npm; do grep -qx $p <<<"$run_set" || fail "the run set lacks $p"; done
grep -qx coturn <("$repo/scripts/install-deps" --print test) || fail "the test set lacks coturn"
grep -qx nginx <("$repo/scripts/install-deps" --print bench) || fail "the bench set lacks nginx"
! "$repo/scripts/install-deps" --print nonsense >/dev/null 2>&1 || fail "an unknown set was accepted"

# Stand-ins. The machine's packages are the lines of $work/installed; apt-get
# installs what it is asked for and its dependencies from $work/depends, and
# runs each new package's maintainer script the way Debian's do: a service
# starts unless policy-rc.d answers 101, and is enabled for the next boot.
bin="$work/bin"
mkdir -p "$bin"
export LW_POLICY_RC_D="$work/policy-rc.d" LW_INSTALL_DEPS_LOCK="$work/install-deps.lock" STATE="$work"
cat >"$bin/dpkg-query" <<'STAND_IN'
#!/usr/bin/env bash
case "$1" in
  -W) # Like dpkg's: fails when asked for a package it does not know.
      sed 's/^/ii  /' "$STATE/installed"
      shift 2
      for p in "$@"; do grep -qx "$p" "$STATE/installed" || exit 1; done ;;
  -L) case "$2" in
        nginx-common) printf '%s\n' /etc/init.d /etc/init.d/nginx /lib/systemd/system/nginx.service /usr/share/nginx ;;
        coturn) printf '%s\n' /etc/init.d/coturn /lib/systemd/system/coturn.service /usr/bin/turnserver ;;
        dbus) printf '%s\n' /etc/init.d/dbus /lib/systemd/system/dbus.service ;;
        *) echo "/usr/share/doc/$2" ;;
      esac ;;
esac
STAND_IN
cat >"$bin/apt-get" <<'STAND_IN'
#!/usr/bin/env bash
echo "apt-get $*" >>"$STATE/log"
[ "$1" = install ] || exit 0
shift
# Held: says so and waits until the test lets it go, then installs.
if [ -e "$STATE/hold" ]; then
  : >"$STATE/held"
  trap 'rm -f "$STATE/held"' EXIT
  while [ -e "$STATE/hold" ]; do sleep 0.1; done
fi
for p in "$@"; do
  case "$p" in -*) continue ;; esac
  for q in $p $(sed -n "s/^$p: //p" "$STATE/depends"); do
    grep -qx "$q" "$STATE/installed" && continue
    echo "$q" >>"$STATE/installed"
    case "$q" in nginx-common | coturn | dbus)
      service=${q%-common}
      echo "enabled $service" >>"$STATE/services"
      rc=0
      [ -x "$LW_POLICY_RC_D" ] && { "$LW_POLICY_RC_D" "$service" start || rc=$?; }
      [ "$rc" = 101 ] || echo "started $service" >>"$STATE/services" ;;
    esac
  done
done
STAND_IN
cat >"$bin/update-rc.d" <<'STAND_IN'
#!/usr/bin/env bash
echo "update-rc.d $*" >>"$STATE/log"
[ "$2" = disable ] && echo "disabled $1" >>"$STATE/services"
exit 0
STAND_IN
cat >"$bin/systemctl" <<'STAND_IN'
#!/usr/bin/env bash
echo "systemctl $*" >>"$STATE/log"
exit 0
STAND_IN
# Like Debian's, it does nothing unless told which package it runs for.
cat >"$bin/deb-systemd-helper" <<'STAND_IN'
#!/usr/bin/env bash
[ -n "${DPKG_MAINTSCRIPT_PACKAGE:-}" ] || { echo "$0 was not called from dpkg. Exiting." >&2; exit 0; }
echo "deb-systemd-helper $*" >>"$STATE/log"
STAND_IN
# Held: removing policy-rc.d waits until the test lets it go.
cat >"$bin/rm" <<'STAND_IN'
#!/usr/bin/env bash
if [ -e "$STATE/hold-rm" ] && [ "${*: -1}" = "$LW_POLICY_RC_D" ]; then
  : >"$STATE/rm-held"
  while [ -e "$STATE/hold-rm" ]; do sleep 0.1; done
fi
exec /bin/rm "$@"
STAND_IN
printf '#!/bin/sh\necho "sudo $*" >>"$STATE/log"\nexec "$@"\n' >"$bin/sudo"
printf '#!/bin/sh\necho "npm $*" >>"$STATE/log"\n' >"$bin/npm"
chmod +x "$bin"/*
export PATH="$bin:$PATH"

# A machine with the program's packages and the user's own coturn, enabled.
reset() {
  "$repo/scripts/install-deps" --print run >"$work/installed"
  echo coturn >>"$work/installed"
  echo "enabled coturn" >"$work/services"
  echo "nginx: nginx-common" >"$work/depends"
  : >"$work/log"
}
state() { echo "--- services:"; cat "$work/services"; echo "--- calls:"; cat "$work/log"; }
# Waits up to a generous deadline for a command to succeed.
await() { for _ in $(seq 300); do "$@" && return 0; sleep 0.1; done; return 1; }
# Starts install-deps bench in the background, held inside apt-get install
# with its policy-rc.d in place, until $work/hold is removed; its pid in $held.
start_held_install() {
  reset
  touch "$work/hold"
  "$repo/scripts/install-deps" bench >/dev/null 2>&1 &
  held=$!
  await test -e "$work/held" || { state; fail "apt-get install was never called"; }
}

# The benchmarks' set: nginx (with nginx-common, which ships the service) is
# installed without starting and disabled; the user's coturn is not touched.
reset
out=$("$repo/scripts/install-deps" bench 2>&1) || { echo "$out"; fail "install-deps bench failed"; }
echo "$out"
grep -q '^apt-get install .* nginx' "$work/log" || { state; fail "nginx was not installed"; }
! grep -q 'started' "$work/services" || { state; fail "a service started while installing"; }
grep -qx 'disabled nginx' "$work/services" || { state; fail "nginx was left enabled"; }
grep -qx 'systemctl disable --quiet nginx.service' "$work/log" || { state; fail "nginx.service was not disabled"; }
! grep -q coturn "$work/log" || { state; fail "the user's coturn was touched"; }
[ ! -e "$LW_POLICY_RC_D" ] || fail "policy-rc.d was left behind"

# Where systemctl cannot (a root without systemd) the unit is disabled through
# deb-systemd-helper.
reset
mv "$bin/systemctl" "$work/systemctl"
printf '#!/bin/sh\nexit 1\n' >"$bin/systemctl"
chmod +x "$bin/systemctl"
"$repo/scripts/install-deps" bench >/dev/null 2>&1 || fail "install-deps bench failed without systemctl"
grep -qx 'deb-systemd-helper disable nginx.service' "$work/log" || { state; fail "nginx.service was not disabled"; }
mv "$work/systemctl" "$bin/systemctl"

# A policy-rc.d the machine already has stays, as it was, whether the run
# installs something (bench) or finds nothing missing (run).
for set in bench run; do
  reset
  printf '#!/bin/sh\nexit 101\n' >"$LW_POLICY_RC_D"
  chmod +x "$LW_POLICY_RC_D"
  "$repo/scripts/install-deps" $set >/dev/null 2>&1 || fail "install-deps $set failed"
  [ "$(cat "$LW_POLICY_RC_D")" = "$(printf '#!/bin/sh\nexit 101')" ] || fail "the machine's policy-rc.d was changed ($set)"
  rm "$LW_POLICY_RC_D"
done

# A run killed outright while apt-get installs (a CI time-out, the OOM killer)
# leaves its policy-rc.d; the next run removes it, whether it installs
# something (bench) or finds nothing missing (run).
for set in bench run; do
  start_held_install
  kill -KILL $held
  wait $held 2>/dev/null || true
  # Its apt-get goes on; the machine is as before once it has ended.
  rm "$work/hold"
  await test ! -e "$work/held" || fail "the killed run's apt-get did not end"
  await flock -n "$LW_INSTALL_DEPS_LOCK" true || fail "the killed run's lock outlived its apt-get"
  reset
  [ -e "$LW_POLICY_RC_D" ] || fail "the killed run left no policy-rc.d to clean up"
  "$repo/scripts/install-deps" $set >/dev/null 2>&1 || fail "install-deps $set failed after a killed run"
  [ ! -e "$LW_POLICY_RC_D" ] || fail "the policy-rc.d a killed run left is still there after install-deps $set"
done

# After a boot a killed run's policy-rc.d is there and the lock file is not. A
# run with nothing missing (run) that is about to remove the file when a
# set-up (bench) starts: the set-up's own file is never what goes, and it
# starts no service.
reset
printf '#!/bin/sh\n%s\nexit 101\n' "# scripts/install-deps is installing packages: no service starts meanwhile." >"$LW_POLICY_RC_D"
chmod +x "$LW_POLICY_RC_D"
rm -f "$LW_INSTALL_DEPS_LOCK" "$work/rm-held"
touch "$work/hold-rm" "$work/hold"
"$repo/scripts/install-deps" run >/dev/null 2>&1 &
cleaner=$!
await test -e "$work/rm-held" || fail "install-deps run never removed the policy-rc.d a killed run left"
"$repo/scripts/install-deps" bench >"$work/b.out" 2>&1 &
installer=$!
await eval 'test -e "$work/held" || grep -q "waiting for another set-up" "$work/b.out"' ||
  { cat "$work/b.out"; state; fail "install-deps bench neither installed nor waited"; }
rm "$work/hold-rm"
wait "$cleaner" || fail "install-deps run failed beside a set-up starting"
await test -e "$work/held" || { cat "$work/b.out"; state; fail "install-deps bench never installed"; }
[ -e "$LW_POLICY_RC_D" ] || { state; fail "a run with nothing missing removed the policy-rc.d of a set-up installing"; }
rm "$work/hold"
wait "$installer" || { cat "$work/b.out"; state; fail "install-deps bench failed"; }
! grep -q 'started' "$work/services" || { state; fail "a service started while installing"; }
[ ! -e "$LW_POLICY_RC_D" ] || fail "policy-rc.d was left behind"

# Two set-ups at once: A (bench) is held inside apt-get install with its
# policy-rc.d in place. B with nothing missing (run) goes on at once and leaves
# A's file; B with something to install (test) waits for A, then installs. Let
# go, A starts no service and removes its file at its end.
for set in run test; do
  start_held_install
  if [ $set = run ]; then
    timeout 30 "$repo/scripts/install-deps" run >/dev/null 2>&1 || fail "install-deps run failed beside a set-up installing"
    [ -e "$LW_POLICY_RC_D" ] || fail "install-deps run removed the policy-rc.d of a set-up still installing"
  else
    "$repo/scripts/install-deps" test >"$work/b.out" 2>&1 &
    b=$!
    await grep -q 'waiting for another set-up' "$work/b.out" || { cat "$work/b.out"; state; fail "install-deps test did not wait for the set-up installing"; }
    [ "$(grep -c '^apt-get' "$work/log")" = 2 ] || { state; fail "install-deps test called apt-get while another set-up installed"; }
  fi
  rm "$work/hold"
  wait "$held" || { state; fail "the held install-deps bench failed"; }
  ! grep -q 'started' "$work/services" || { state; fail "a service started while installing beside install-deps $set"; }
  if [ $set = test ]; then
    wait "$b" || { cat "$work/b.out"; state; fail "install-deps test failed after waiting"; }
    grep -q '^apt-get install .* libgtest-dev' "$work/log" || { state; fail "install-deps test installed nothing after waiting"; }
  fi
  [ ! -e "$LW_POLICY_RC_D" ] || fail "policy-rc.d was left behind beside install-deps $set"
done

# The program's own set: a library whose dependency ships a service (D-Bus)
# is installed without starting it, and the service stays as Debian set it up.
reset
sed -i '/^libgtk-3-dev$/d' "$work/installed"
echo "libgtk-3-dev: dbus" >>"$work/depends"
"$repo/scripts/install-deps" run >/dev/null 2>&1 || fail "install-deps run failed"
grep -q '^apt-get install .* libgtk-3-dev' "$work/log" || { state; fail "libgtk-3-dev was not installed"; }
! grep -q 'started' "$work/services" || { state; fail "a service started while installing"; }
! grep -q 'disable' "$work/log" || { state; fail "a service the program's packages brought was disabled"; }

# Not root: every change to the machine goes through sudo.
reset
printf '#!/bin/sh\necho 1000\n' >"$bin/id"
chmod +x "$bin/id"
"$repo/scripts/install-deps" bench >/dev/null 2>&1 || fail "install-deps bench failed as a user"
rm "$bin/id"
for call in "tee $LW_POLICY_RC_D" "env DEBIAN_FRONTEND=noninteractive apt-get install" "systemctl disable" \
  "update-rc.d nginx disable" "rm -f $LW_POLICY_RC_D"; do
  grep -q "^sudo $call" "$work/log" || { state; fail "no sudo for $call"; }
done

# The program's set on a machine without Node.js installs Debian's Node.js and
# npm; on one whose Node.js carries its own npm (a vendor build, which
# conflicts with Debian's npm), nothing.
reset
sed -i '/^nodejs$/d; /^npm$/d' "$work/installed"
nonpm="$work/path-without-npm"
mkdir "$nonpm"
# Every program on PATH but npm (the first of a name wins, as on PATH).
IFS=: read -ra path_dirs <<<"$PATH"
for d in "${path_dirs[@]}"; do ln -s "$d"/* "$nonpm"/ 2>/dev/null || true; done
rm "$nonpm/npm"
PATH="$nonpm" "$repo/scripts/install-deps" run >/dev/null 2>&1 || { state; fail "install-deps run failed without Node.js"; }
grep -q '^apt-get install .* nodejs npm' "$work/log" || { state; fail "install-deps run did not install Node.js and npm"; }
reset
sed -i '/^npm$/d' "$work/installed"
"$repo/scripts/install-deps" run >/dev/null 2>&1 || fail "install-deps run failed beside a Node.js with npm"
! grep -q apt-get "$work/log" || { state; fail "install-deps run installed Debian's npm beside a Node.js that has npm"; }

# Nothing missing: no apt-get at all.
reset
"$repo/scripts/install-deps" run >/dev/null 2>&1 || fail "install-deps run failed"
! grep -q apt-get "$work/log" || { state; fail "apt-get ran with nothing missing"; }
echo "install-deps: sets, no-start path and the machine's own services as expected"
