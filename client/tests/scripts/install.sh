#!/usr/bin/env bash
# The install rules as the README's install line runs them (cmake --install --prefix /usr/local,
# here into a scratch DESTDIR): the program and the user's guide beside it, which the installed
# program's help names where it is.
set -euo pipefail
: "${BUILD:?BUILD names the build directory to install}"
src=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)
dest=$(mktemp -d "${TMPDIR:-/tmp}/qix-install.XXXXXX")
trap 'rm -rf "$dest"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

DESTDIR=$dest cmake --install "$BUILD" --prefix /usr/local --component Unspecified >/dev/null
qix=$dest/usr/local/bin/qix
guide=$dest/usr/local/share/doc/qix/usage.md
[ -x "$qix" ] || fail "no $qix"
[ -f "$guide" ] || fail "the guide is not installed ($guide)"
cmp -s "$guide" "$src/docs/usage.md" || fail "$guide is not docs/usage.md"
help=$("$qix" help run)
[[ $help == *"The full guide: $guide."* ]] || fail "qix help run does not name $guide: $help"
echo "ok"
