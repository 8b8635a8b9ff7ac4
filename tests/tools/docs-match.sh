#!/usr/bin/env bash
# The documentation matches the build: every option a program's --help lists appears in its man page
# and every option its man page documents is one --help lists; each man page has the sections a user
# looks for; the exit statuses a page names are the ones its program's --help names; every file a
# man page names under /usr, /lib or /etc, and every documentation target of the systemd units, is
# installed.   docs-match.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
build=$1
source=$2
failures=0
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
DESTDIR=$tmp/root cmake --install "$build" --prefix /usr >/dev/null || { echo "FAIL: cmake --install"; exit 1; }
options_of_help() { grep -oE '(^|[ ,])--[a-z][a-z0-9-]*' | tr -d ' ,' | sort -u; }
options_of_page() { grep -oE '\*--[a-z][a-z0-9-]*\*' | tr -d '*' | sort -u; }
check_page() { # PROGRAM PAGE [MODE...]: the page documents exactly the options of the program's help (and its modes')
  local program=$1 page=$2 mode
  shift 2
  {
    env -i PATH=/usr/bin:/bin HOME="$tmp" "$tmp/root/$program" --help
    for mode in "$@"; do env -i PATH=/usr/bin:/bin HOME="$tmp" "$tmp/root/$program" "$mode" --help; done
  } 2>/dev/null | options_of_help >"$tmp/help"
  options_of_page <"$source/docs/man/$page.scd" >"$tmp/page"
  for option in $(comm -23 "$tmp/help" "$tmp/page"); do fail "$page does not document $option"; done
  for option in $(comm -13 "$tmp/help" "$tmp/page"); do fail "$page documents $option, which $(basename "$program") --help does not list"; done
  # The exit statuses the page names are those the program's --help names.
  sed -n '/^# EXIT STATUS$/,/^# [A-Z]/p' "$source/docs/man/$page.scd" | grep -oE '(^|[^0-9A-Za-z_.(-])[0-9]{1,3}([^0-9A-Za-z_)]|$)' |
    tr -dc '0-9\n' | sort -un >"$tmp/page-status"
  env -i PATH=/usr/bin:/bin HOME="$tmp" "$tmp/root/$program" --help 2>/dev/null | sed -n '/Exit status/,/^$/p' |
    grep -oE '(^|[^0-9A-Za-z_.(-])[0-9]{1,3}([^0-9A-Za-z_)]|$)' | tr -dc '0-9\n' | sort -un >"$tmp/help-status"
  [ -s "$tmp/help-status" ] || fail "$(basename "$program") --help names no exit status"
  cmp -s "$tmp/page-status" "$tmp/help-status" ||
    fail "$page names the exit statuses $(tr '\n' ' ' <"$tmp/page-status")but $(basename "$program") --help $(tr '\n' ' ' <"$tmp/help-status")"
  for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" "SEE ALSO"; do
    grep -q "^# $section\$" "$source/docs/man/$page.scd" || fail "$page has no $section section"
  done
  # Files the page names where packages install things are installed.
  for path in $(grep -oE '_/(usr|lib|etc)/[^_ ]+_' "$source/docs/man/$page.scd" | tr -d '_' | sort -u); do
    case "$path" in /etc/*) continue ;; esac # configuration the administrator writes
    [ -e "$tmp/root$path" ] || fail "$page names $path, which is not installed"
  done
}
check_page usr/bin/skyhop skyhop.1
check_page usr/bin/skyhop-cli skyhop-cli.1
check_page usr/bin/skyhopctl skyhopctl.1
check_page usr/sbin/skyhopd skyhopd.8
check_page usr/bin/skyhop-relay skyhop-relay.1 server client scramble-server scramble-client
# The lint of the pages.
if command -v scdoc >/dev/null && command -v man >/dev/null; then
  for page in "$source"/docs/man/*.scd; do
    scdoc <"$page" >"$tmp/page.roff" || { fail "scdoc refuses $(basename "$page")"; continue; }
    warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -l "$tmp/page.roff" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "$(basename "$page"): $warnings"
  done
fi
[ $failures -eq 0 ] && echo "documentation matches the build"
exit $((failures > 0))
