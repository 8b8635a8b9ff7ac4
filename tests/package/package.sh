#!/usr/bin/env bash
# The Debian packages from a build folder configured with -DCMAKE_INSTALL_PREFIX=/usr: built with
# CPack into a scratch folder, their metadata and contents checked, unpacked into a throwaway root
# and the installed tree checked (the service's unit, the app's launcher layout, the desktop files),
# lintian without errors. Nothing is installed on this machine: a real install would add a group and
# enable a system service here.
#   package.sh BUILD_DIR
set -euo pipefail
# (Pipelines into grep read to the end, never `grep -q`: an early exit would fail the writer with
# SIGPIPE, and pipefail would report it as a missing match.)
build=$(cd "$1" && pwd)
for tool in cpack dpkg-deb; do command -v "$tool" >/dev/null || { echo "needs $tool"; exit 77; }; done
work=$(mktemp -d /tmp/skyhop-package-XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*"; exit 1; }
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
[ "$prefix" = /usr ] || { echo "the build folder installs to $prefix, not /usr: packages need -DCMAKE_INSTALL_PREFIX=/usr"; exit 77; }

(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack"; }
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
deb() { echo "$work/out/$1_${version}_$(dpkg --print-architecture).deb"; }
for p in skyhop skyhopd skyhop-relay; do [ -f "$(deb $p)" ] || fail "no package $p"; done

# Metadata: names, dependencies on what the binaries link and run.
field() { dpkg-deb -f "$(deb "$1")" "$2"; }
[ "$(field skyhop Package)" = skyhop ] || fail "package name"
field skyhop Depends | grep "skyhopd (= $version)" >/dev/null || fail "skyhop does not depend on its service"
field skyhop Depends | grep libqt6widgets6 >/dev/null || fail "skyhop's library dependencies are missing"
# Qt's plugins are loaded, not linked: the package that ships the SVG icon engine here (the tray icon
# is SVG) is one the app depends on.
svg_engine=$(dpkg-query -S '*/qt6/plugins/iconengines/libqsvgicon.so' 2>/dev/null | sed 's/:.*//' | head -1)
[ -z "$svg_engine" ] || field skyhop Depends | grep -E "(^|, )$svg_engine( |,|$)" >/dev/null ||
  fail "skyhop does not depend on $svg_engine (Qt's SVG icon engine)"
# (the EAP-MSCHAPv2 and XAUTH plugins the IPSec configurations use are in libcharon-extauth-plugins)
for dep in "openvpn (>= 2.6)" charon-systemd libcharon-extauth-plugins iproute2 libnl-route-3-200; do
  field skyhopd Depends | grep -F "$dep" >/dev/null || fail "skyhopd does not depend on $dep"
done
# simple-obfs's client end is the provider's own: Debian 13 has no simple-obfs package.
field skyhopd Depends | grep -F simple-obfs >/dev/null && fail "skyhopd depends on simple-obfs"
[ -n "$(field skyhop-relay Depends)" ] || fail "skyhop-relay declares no dependencies"

# Contents and modes.
contents() { dpkg-deb -c "$(deb "$1")" | awk '{print $1, $6}'; }
expect() { # PACKAGE MODE PATH
  contents "$1" | grep -x -- "$2 ./$3" >/dev/null || fail "$1 lacks $3 with mode $2"
}
expect skyhop -rwxr-xr-x usr/bin/skyhop
expect skyhop -rwxr-xr-x usr/libexec/skyhop/SkyhopLauncher
expect skyhop -rwxr-xr-x usr/bin/skyhop-cli
expect skyhop -rw-r--r-- usr/share/applications/org.skyhop.Skyhop.desktop
expect skyhop -rw-r--r-- usr/share/metainfo/org.skyhop.Skyhop.metainfo.xml
expect skyhop -rw-r--r-- usr/share/icons/hicolor/scalable/apps/skyhop.svg
expect skyhop -rw-r--r-- usr/share/icons/hicolor/48x48/apps/skyhop.png
expect skyhop -rw-r--r-- usr/share/man/man1/skyhop-cli.1.gz
expect skyhopd -rwxr-xr-x usr/sbin/skyhopd
expect skyhopd -rwxr-xr-x usr/bin/skyhopctl
expect skyhopd -rwxr-xr-x usr/libexec/skyhop/skyhop-tunnel
expect skyhopd -rw-r--r-- usr/lib/systemd/system/skyhopd.service
expect skyhopd -rw-r--r-- usr/lib/systemd/system/skyhopd-kill-switch.service
expect skyhopd -rw-r--r-- usr/share/doc/skyhopd/security.md
expect skyhopd -rw-r--r-- usr/lib/sysusers.d/skyhop.conf
expect skyhopd -rw-r--r-- usr/lib/tmpfiles.d/skyhop.conf
expect skyhopd -rw-r--r-- usr/share/man/man8/skyhopd.8.gz
expect skyhopd -rw-r--r-- usr/share/man/man1/skyhopctl.1.gz
expect skyhop-relay -rwxr-xr-x usr/bin/skyhop-relay
expect skyhop-relay -rw-r--r-- usr/share/man/man1/skyhop-relay.1.gz
! contents skyhop | grep "skyhop-service" >/dev/null || fail "the reference service is packaged"

# The service's maintainer scripts: there, executable, valid shell, and doing what they should.
dpkg-deb -e "$(deb skyhopd)" "$work/control"
for script in postinst prerm postrm; do
  [ -x "$work/control/$script" ] || fail "skyhopd has no executable $script"
  sh -n "$work/control/$script" || fail "$script is not valid shell"
done
grep -q "systemd-sysusers skyhop.conf" "$work/control/postinst" || fail "postinst does not add the group"
grep -q "for unit in skyhopd.service skyhopd-kill-switch.service" "$work/control/postinst" &&
  grep -q 'enable "$unit"' "$work/control/postinst" || fail "postinst does not enable the service and the boot kill switch"
grep -q "stop skyhopd.service" "$work/control/prerm" || fail "prerm does not stop the service"
grep -q "skyhopd --release-kill-switch" "$work/control/prerm" || fail "prerm leaves the kill switch's table behind"
grep -q "rm -rf /var/lib/skyhop" "$work/control/postrm" || fail "purge does not remove the stored configurations"

# Unpacked into a throwaway root: the pieces find each other where they are installed.
root=$work/root
for p in skyhop skyhopd skyhop-relay; do dpkg-deb -x "$(deb $p)" "$root"; done
exec_start=$(sed -n 's/^ExecStart=//p' "$root/usr/lib/systemd/system/skyhopd.service")
[ -x "$root$exec_start" ] || fail "the unit starts $exec_start, which is not in the package"
# systemd accepts both units as the package installs them (ExecStart pointed into the unpacked tree).
if command -v systemd-analyze >/dev/null; then
  mkdir -p "$work/units"
  for unit in skyhopd.service skyhopd-kill-switch.service; do
    sed "s|^ExecStart=/usr/sbin/skyhopd|ExecStart=$root/usr/sbin/skyhopd|" "$root/usr/lib/systemd/system/$unit" >"$work/units/$unit"
  done
  systemd-analyze verify --man=no "$work/units/skyhopd-kill-switch.service" "$work/units/skyhopd.service" ||
    fail "systemd-analyze refuses the units"
  grep -q "^Before=network-pre.target" "$work/units/skyhopd-kill-switch.service" || fail "the boot kill switch comes after the network"
fi
# Every unit's documentation is installed: the man page first, then files of the packages.
for unit in skyhopd.service skyhopd-kill-switch.service; do
  docs=$(sed -n 's/^Documentation=//p' "$root/usr/lib/systemd/system/$unit")
  case "$docs" in "man:skyhopd(8)"*) ;; *) fail "$unit: the man page is not its first documentation" ;; esac
  for target in $docs; do
    case "$target" in
      man:*) page=${target#man:}; page=${page%)}; section=${page#*(}; [ -f "$root/usr/share/man/man$section/${page%(*}.$section.gz" ] || fail "$unit names $target, which is not installed" ;;
      file://*) [ -f "$root${target#file://}" ] || fail "$unit names $target, which is not installed" ;;
      *) fail "$unit names $target" ;;
    esac
  done
done
strings -el "$root/usr/sbin/skyhopd" | grep -x "/usr/libexec/skyhop/skyhop-tunnel" >/dev/null || fail "skyhopd does not look for its provider where it is installed"
[ -x "$root/usr/libexec/skyhop/../../bin/skyhop" ] || fail "the launcher would not find the app"
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$root/usr/share/applications/org.skyhop.Skyhop.desktop" || fail "the desktop entry"
fi
if command -v appstreamcli >/dev/null; then
  appstreamcli validate --no-net "$root/usr/share/metainfo/org.skyhop.Skyhop.metainfo.xml" >"$work/appstream.log" 2>&1 ||
    { cat "$work/appstream.log"; fail "the AppStream metadata"; }
fi
# A package is a release: the machine's settings say so (no debug tools), name the privacy policy it
# installs and leave updates to the package manager; dpkg keeps an administrator's changes to them.
settings=$root/etc/skyhop/settings.ini
[ -f "$settings" ] || fail "no /etc/skyhop/settings.ini"
grep -x "/etc/skyhop/settings.ini" "$work/control/conffiles" >/dev/null || fail "the settings are not a configuration file of the package"
grep -x "channel=release" "$settings" >/dev/null || fail "the package is not the release channel"
grep -x "update_feed_url=" "$settings" >/dev/null || fail "the package checks an update feed of its own"
privacy=$(sed -n 's|^privacy_url=file://||p' "$settings")
[ -n "$privacy" ] && [ -f "$root$privacy" ] || fail "the privacy policy the settings name is not installed"
! grep -E "^[a-z_]+=.*127\.0\.0\.1" "$settings" >/dev/null || fail "the settings point at this machine"
for state in disconnected connecting connected blocked; do
  [ -f "$root/usr/share/icons/hicolor/symbolic/apps/skyhop-$state-symbolic.svg" ] || fail "no tray icon for $state"
done
for page in man1/skyhop.1 man1/skyhop-cli.1 man1/skyhopctl.1 man1/skyhop-relay.1 man8/skyhopd.8; do
  zcat "$root/usr/share/man/$page.gz" | grep '^\.SH' >/dev/null || fail "the man page $page is not roff"
done
if command -v lintian >/dev/null; then
  lintian --tag-display-limit 0 "$(deb skyhop)" "$(deb skyhopd)" "$(deb skyhop-relay)" >"$work/lintian.log" 2>&1 || true
  if grep -q "^E:" "$work/lintian.log"; then
    cat "$work/lintian.log"
    fail "lintian errors"
  fi
  grep "^W:" "$work/lintian.log" || true
fi
echo "package: ok ($(cd "$work/out" && ls ./*.deb | tr '\n' ' '))"
