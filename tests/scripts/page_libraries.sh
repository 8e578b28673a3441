#!/usr/bin/env bash
# The viewer page's libraries come through npm, by name: the tree holds no
# registry address and downloads nothing itself, the lock pins each library by
# integrity, the build's copies are the lock's and are what the program
# carries, and an install that cannot reach the registry says what it lacks.
#
#   page_libraries.sh SOURCE_DIR BUILD_DIR PROGRAM
set -euo pipefail
repo="$(cd "$1" && pwd)"
build="$(cd "$2" && pwd)"
program="$3"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# The tree: what git knows of (tracked or new), else every file outside the
# build folders and node_modules.
if git -C "$repo" rev-parse --git-dir >/dev/null 2>&1; then
  # (less what was deleted and not yet committed)
  (cd "$repo" && git ls-files -z --cached --others --exclude-standard | grep -zvxFf <(git ls-files --deleted) -) >"$work/files"
else
  (cd "$repo" && find . \( -name 'build*' -o -name node_modules -o -name .git \) -prune -o -type f -print0) >"$work/files"
fi
in_tree() { (cd "$repo" && xargs -0 grep -nIE "$@" <"$work/files") || true; }

found=$(in_tree 'registry\.(npmjs\.(org|com)|yarnpkg\.com|npmmirror\.com)|npm\.pkg\.github\.com|https?://[^[:space:]"'\'']*/-/[^[:space:]"'\'']*\.tgz')
[ -z "$found" ] || fail "the tree names a registry or a tarball's address:
$found"
found=$(in_tree -i 'file[[:space:]]*\([[:space:]]*DOWNLOAD' | grep -E '^[^:]*(CMakeLists\.txt|\.cmake):' || true)
[ -z "$found" ] || fail "CMake downloads by itself:
$found"
found=$(in_tree '"resolved"[[:space:]]*:' | grep -E '^[^:]*(package-lock|npm-shrinkwrap)\.json:' || true)
[ -z "$found" ] || fail "a lock file holds an address to fetch from:
$found"

# The lock pins both libraries by version and integrity, and the build's copies
# are the ones it pins.
lock="$repo/ui/package-lock.json"
[ -f "$lock" ] || fail "there is no ui/package-lock.json"
installed="$build/page-libraries/node_modules/.package-lock.json"
[ -f "$installed" ] || fail "the build installed no page libraries ($installed)"
node - "$lock" "$installed" <<'CHECK' || fail "the build's page libraries are not the lock's"
const fs = require('fs');
const [lock, installed] = process.argv.slice(2).map((f) => JSON.parse(fs.readFileSync(f, 'utf8')).packages);
for (const name of ['@noble/curves', '@noble/hashes']) {
  const pinned = lock[`node_modules/${name}`];
  const got = installed[`node_modules/${name}`];
  if (!pinned || pinned.version !== '2.4.0' || !/^sha512-/.test(pinned.integrity || '')) {
    console.log(`the lock does not pin ${name} 2.4.0 by its SHA-512: ${JSON.stringify(pinned)}`);
    process.exit(1);
  }
  if (!got || got.version !== pinned.version || got.integrity !== pinned.integrity) {
    console.log(`${name}: the lock pins ${pinned.version} ${pinned.integrity}, the build has ${JSON.stringify(got)}`);
    process.exit(1);
  }
}
CHECK

# The program carries those copies, licences too, byte for byte.
node - "$program" "$build/page-libraries/node_modules/@noble" <<'CHECK' || fail "the program does not carry the installed libraries"
const fs = require('fs');
const [program, dir] = process.argv.slice(2);
const bytes = fs.readFileSync(program);
for (const f of ['curves/LICENSE', 'curves/nist.js', 'curves/abstract/weierstrass.js', 'hashes/LICENSE', 'hashes/sha2.js']) {
  if (bytes.indexOf(fs.readFileSync(`${dir}/${f}`)) < 0) {
    console.log(`${program} lacks @noble/${f} as installed`);
    process.exit(1);
  }
}
CHECK

# No registry within reach (a closed port on loopback, an empty cache, no
# user settings, no second try): the install fails at once and names what it
# could not install and why.
install() {
  timeout 120 env npm_config_userconfig=/dev/null npm_config_cache="$work/cache" npm_config_fetch_retries=0 \
    npm_config_registry=http://127.0.0.1:1/ "$@" \
    cmake -DPACKAGE_DIR="$repo/ui" -DINSTALL_DIR="$work/install" -P "$repo/cmake/InstallPageLibraries.cmake" 2>&1
}
if out=$(install); then fail "the page libraries installed with no registry to fetch them from"; fi
for said in '@noble/curves 2.4.0' '@noble/hashes 2.4.0' 'ECONNREFUSED' 'The first build needs the npm registry'; do
  grep -qF "$said" <<<"$out" || { echo "$out"; fail "the failed install does not say '$said'"; }
done
# Without npm at all, it names npm and where to get it.
mkdir "$work/bin"
ln -s "$(command -v cmake)" "$work/bin/cmake"
if out=$(install PATH="$work/bin"); then fail "the page libraries installed without npm"; fi
grep -qF 'npm was not found' <<<"$out" || { echo "$out"; fail "the install without npm does not name npm"; }
echo "page libraries: no registry address in the tree, the lock's copies in the program, a clear failure offline"
