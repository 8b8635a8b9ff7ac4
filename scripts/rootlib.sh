# Minimal Debian roots for building and testing on a release other than this machine's (source it).
# A root is made once with debootstrap from the package registry this machine's apt uses, and kept:
# a second call with the same release and packages reuses it.
#
#   root_ensure DIR SUITE PACKAGE...   make (or reuse) a SUITE root in DIR with PACKAGE... installed
#   root_enter DIR SRC                 mount /proc, /dev and a tmpfs /tmp in DIR, SRC at DIR/src
#   root_leave DIR                     undo root_enter (also after a failure; safe to repeat)
#   root_in DIR CMD...                 run CMD in the root (after root_enter)
#   root_apt DIR ARGS...               apt-get ARGS in the root, with this machine's resolver for it

# The registry this machine installs from (its first Debian source).
root_mirror() {
  local uri
  uri=$(sed -n 's/^URIs:[[:space:]]*//p' /etc/apt/sources.list.d/*.sources 2>/dev/null | awk '{print $1; exit}')
  [ -n "$uri" ] || uri=$(awk '$1 == "deb" {print $2; exit}' /etc/apt/sources.list 2>/dev/null)
  [ -n "$uri" ] || { echo "rootlib: no Debian source in this machine's apt configuration" >&2; return 1; }
  echo "$uri"
}

root_ensure() {
  local dir=$1 suite=$2
  shift 2
  local want="$suite $*"
  if [ -f "$dir/.skyhop-root" ] && [ "$(cat "$dir/.skyhop-root")" = "$want" ]; then
    return 0
  fi
  command -v debootstrap >/dev/null || { echo "rootlib: needs debootstrap" >&2; return 1; }
  local mirror
  mirror=$(root_mirror)
  root_leave "$dir"
  rm -rf "$dir" "$dir.new"
  mkdir -p "$(dirname "$dir")"
  echo "rootlib: making a $suite root in $dir"
  # A download the registry did not complete (seen: "Couldn't download packages") is tried again.
  local attempt
  : >"$dir.log"
  for attempt in 1 2 3; do
    debootstrap --variant=minbase "$suite" "$dir.new" "$mirror" >>"$dir.log" 2>&1 && break
    [ "$attempt" = 3 ] && { tail -20 "$dir.log" >&2; return 1; }
    echo "rootlib: debootstrap of $suite failed (attempt $attempt), again" | tee -a "$dir.log" >&2
    rm -rf "$dir.new"
    sleep $((attempt * 5))
  done
  if [ $# -gt 0 ]; then
    root_apt "$dir.new" -qq -o Acquire::Retries=3 update >>"$dir.log" 2>&1 &&
      root_apt "$dir.new" -y -qq -o Acquire::Retries=3 --no-install-recommends install "$@" >>"$dir.log" 2>&1 ||
      { tail -20 "$dir.log" >&2; return 1; }
  fi
  chroot "$dir.new" apt-get -qq clean
  echo "$want" >"$dir.new/.skyhop-root"
  mv "$dir.new" "$dir"
}

root_apt() {
  local dir=$1 rc=0 kept=""
  shift
  # A root with systemd-resolved has /etc/resolv.conf pointing at its (not running) stub: apt gets
  # this machine's for its downloads, and the root its own back afterwards.
  if [ -L "$dir/etc/resolv.conf" ] || [ -e "$dir/etc/resolv.conf" ]; then
    kept=$dir/etc/resolv.conf.skyhop-kept
    mv "$dir/etc/resolv.conf" "$kept"
  fi
  cp /etc/resolv.conf "$dir/etc/resolv.conf"
  DEBIAN_FRONTEND=noninteractive chroot "$dir" apt-get "$@" || rc=$?
  # (installing systemd-resolved may have put its own link in place meanwhile: that one stays)
  if [ -n "$kept" ]; then
    if [ -L "$dir/etc/resolv.conf" ]; then rm -f "$kept"; else mv -f "$kept" "$dir/etc/resolv.conf"; fi
  fi
  return "$rc"
}

root_enter() {
  local dir=$1 src=$2
  mountpoint -q "$dir/proc" || mount -t proc proc "$dir/proc"
  mountpoint -q "$dir/dev" || mount --rbind /dev "$dir/dev"
  mountpoint -q "$dir/tmp" || mount -t tmpfs tmpfs "$dir/tmp"
  mkdir -p "$dir/src"
  mountpoint -q "$dir/src" || mount --bind "$src" "$dir/src"
}

root_leave() {
  local dir=$1 m
  [ -d "$dir" ] || return 0
  for m in src tmp dev proc; do
    mountpoint -q "$dir/$m" 2>/dev/null && umount -R -l "$dir/$m"
  done
  return 0
}

root_in() {
  local dir=$1
  shift
  chroot "$dir" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "$@"
}
