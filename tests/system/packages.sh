#!/usr/bin/env bash
# The packages the booted-system tests install: for this machine's release, CPack from BUILD_DIR (the
# binaries the other tests ran); for the other supported release, scripts/package --release in a
# root of that release. Into OUT/RELEASE/.
#   packages.sh BUILD_DIR OUT
set -euo pipefail
build=$(cd "$1" && pwd) out=$(mkdir -p "$2" && cd "$2" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
[ "$(id -u)" -eq 0 ] || { echo "needs root"; exit 77; }
# shellcheck source=/dev/null
. /etc/os-release
mkdir -p "$out"
for release in bookworm trixie; do
  rm -rf "$out/$release"
  mkdir -p "$out/$release"
  if [ "$release" = "${VERSION_CODENAME:-}" ]; then
    (cd "$build" && cpack -G DEB -B "$out/$release.cpack" >"$out/$release.log" 2>&1) || { tail -20 "$out/$release.log"; exit 1; }
    mv "$out/$release.cpack"/*.deb "$out/$release/"
    rm -rf "$out/$release.cpack"
  else
    bash "$here/../../scripts/package" --release "$release" "$out/$release" >"$out/$release.log" 2>&1 ||
      { tail -30 "$out/$release.log"; exit 1; }
  fi
  echo "$release: $(cd "$out/$release" && ls *.deb | tr '\n' ' ')"
done
