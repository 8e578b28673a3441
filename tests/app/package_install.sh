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
dpkg-deb -f "$deb" Depends | grep -q 'libc6' || { echo "no Depends on the linked libraries"; exit 1; }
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
