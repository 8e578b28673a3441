#!/usr/bin/env bash
# Builds the Debian package from the build folder into a scratch folder, unpacks
# it into a scratch root and runs the installed program.
set -euo pipefail
build="$1"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

(cd "$scratch" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1) ||
  { cat "$scratch/cpack.log"; exit 1; }
deb=$(ls "$scratch"/out/lanternwick_*.deb)
echo "built $(basename "$deb")"

dpkg-deb -f "$deb" Package | grep -qx lanternwick
depends=$(dpkg-deb -f "$deb" Depends)
grep -q 'libc6' <<<"$depends" || { echo "no Depends on the linked libraries"; exit 1; }
# Every GStreamer plugin the WebRTC engine loads at run time (two engines on
# loopback, in the engine's own test) comes from a package that Depends names.
engine_test="$build/tests/p2p/p2p_webrtc_peer_test"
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

root="$scratch/root"
dpkg -x "$deb" "$root"
for f in usr/bin/lanternwick usr/share/applications/lanternwick.desktop \
         usr/share/icons/hicolor/256x256/apps/lanternwick.png usr/lib/systemd/system/lanternwick-server.service; do
  [ -e "$root/$f" ] || { echo "missing $f"; exit 1; }
done
grep -qx 'Exec=lanternwick' "$root/usr/share/applications/lanternwick.desktop"
grep -q '^ExecStart=/usr/bin/lanternwick server ' "$root/usr/lib/systemd/system/lanternwick-server.service"
version=$("$root/usr/bin/lanternwick" --version)
echo "$version"
[ "$version" = "Lanternwick 0.6.5" ]
