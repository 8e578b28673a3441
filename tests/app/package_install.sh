#!/usr/bin/env bash
# Builds the Debian package from the build folder into a scratch folder, has
# lintian check it, unpacks it into a scratch root and runs the installed program.
set -euo pipefail
build="$(cd "$1" && pwd)"
# Scratch space in the build folder, cleared first: a run killed at its time
# limit, whose trap never ran, leaves nothing behind for long. What lintian and
# dpkg make for themselves goes there too.
scratch="$build/package_install.scratch"
rm -rf "$scratch"
mkdir -p "$scratch/tmp"
trap 'rm -rf "$scratch"' EXIT
export TMPDIR="$scratch/tmp"

(cd "$scratch" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1) ||
  { cat "$scratch/cpack.log"; exit 1; }
deb=$(ls "$scratch"/out/lanternwick_*.deb)
echo "built $(basename "$deb")"

dpkg-deb -f "$deb" Package | grep -qx lanternwick
depends=$(dpkg-deb -f "$deb" Depends)
grep -q 'libc6' <<<"$depends" || { echo "no Depends on the linked libraries"; exit 1; }
# Every GStreamer plugin the WebRTC engine loads at run time (two engines on
# loopback, in the engine's own test) comes from a package that Depends names.
engine_test="$build/tests/p2p/p2p_tests"
[ -x "$engine_test" ] || { echo "build $engine_test first"; exit 1; }
plugins=$(LD_DEBUG=files "$engine_test" --gtest_filter='*BothWaysInOrder' 2>&1 >/dev/null |
  grep -o 'file=[^ ]*/gstreamer-1.0/[^ ]*\.so' | sed 's/^file=//' | sort -u)
[ -n "$plugins" ] || { echo "the engine loaded no GStreamer plugin"; exit 1; }
for plugin in $plugins; do
  pkg=$(dpkg -S "$(readlink -f "$plugin")" | head -1 | cut -d: -f1)
  case "$pkg" in libgstreamer1.0-0) continue ;; esac  # linked: its Depends comes from the libraries
  grep -Eq "(^|, )$pkg( |,|$)" <<<"$depends" || { echo "$(basename "$plugin") comes from $pkg, which Depends lacks"; exit 1; }
done
echo "runtime plugins: $(echo $plugins | xargs -n1 basename | tr '\n' ' ')"
# The service is installed, never enabled or started by the package.
if dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -Eq 'postinst|prerm|postrm'; then
  echo "the package has maintainer scripts"; exit 1
fi

# Debian's own checks: no error at all, and none of the findings fixed before
# may come back.
lintian --display-info --allow-root --tag-display-limit 0 "$deb" >"$scratch/lintian.txt" 2>&1 || true
cat "$scratch/lintian.txt"
if grep -q '^E: ' "$scratch/lintian.txt"; then echo "lintian reports errors"; exit 1; fi
for tag in no-manual-page hardening-no-bindnow hardening-no-fortify-functions hardening-no-relro \
           binary-has-unneeded-section unstripped-binary-or-object desktop-entry-lacks-keywords-entry \
           systemd-service-file-missing-documentation-key; do
  if grep -q ": $tag" "$scratch/lintian.txt"; then echo "lintian reports $tag"; exit 1; fi
done

root="$scratch/root"
dpkg -x "$deb" "$root"
for f in usr/bin/lanternwick usr/share/applications/lanternwick.desktop \
         usr/share/icons/hicolor/256x256/apps/lanternwick.png usr/lib/systemd/system/lanternwick-server.service \
         usr/share/man/man1/lanternwick.1.gz usr/share/doc/lanternwick/copyright usr/share/doc/lanternwick/changelog.gz; do
  [ -e "$root/$f" ] || { echo "missing $f"; exit 1; }
done
# The manual page is the program's own --help, options and all.
for option in --background --server --no-direct --expose --listen --json; do
  zcat "$root/usr/share/man/man1/lanternwick.1.gz" | grep -q -- "${option//-/\\\\-}" ||
    { echo "the manual page does not describe $option"; exit 1; }
done
# The changelog's newest entry is this version.
zcat "$root/usr/share/doc/lanternwick/changelog.gz" | head -1 | grep -q "^lanternwick ($(dpkg-deb -f "$deb" Version)) " ||
  { echo "the changelog's newest entry is not $(dpkg-deb -f "$deb" Version)"; exit 1; }
grep -qx 'Exec=lanternwick' "$root/usr/share/applications/lanternwick.desktop"
grep -q '^ExecStart=/usr/bin/lanternwick server ' "$root/usr/lib/systemd/system/lanternwick-server.service"
version=$("$root/usr/bin/lanternwick" --version)
echo "$version"
[ "$version" = "Lanternwick 0.6.5" ]
