#!/usr/bin/env bash
# Skyhop as users run it: a minimal Debian RELEASE root with systemd, D-Bus and NetworkManager (and,
# with VARIANT "resolved", systemd-resolved), Skyhop's packages installed into it with apt (their
# dependencies from the registry), booted with systemd-nspawn inside the lab's client namespace. The
# client's only way out is a catcher that forwards to the VPN server and records every packet; the
# catcher's dnsmasq gives the client its address by DHCP (NetworkManager asks, as on a desktop) and
# answers DNS. A member of the group skyhop drives Skyhop with skyhop-cli, and (variant "plain") the
# tray app on a desktop of the machine's own, against the service's API (BUILD_DIR's skyhop-service in
# the server's host).
# The base root is made once in ROOTS (kept; a second run reuses it); each run boots a copy of it
# (an overlay), so nothing of one run stays for the next.
#   booted.sh RELEASE VARIANT DEBS_DIR ROOTS BUILD_DIR
set -euo pipefail
release=$1 variant=$2 debs=$(cd "$3" && pwd) roots=$(mkdir -p "$4" && cd "$4" && pwd) build=$(cd "$5" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../scripts/lablib.sh"
source "$here/../../scripts/rootlib.sh"
lab_require
for tool in debootstrap systemd-nspawn dnsmasq tcpdump; do
  command -v "$tool" >/dev/null || { echo "needs $tool"; exit 77; }
done
[ -e /dev/net/tun ] || { echo "needs /dev/net/tun"; exit 77; }
ls "$debs"/skyhop_*.deb "$debs"/skyhopd_*.deb >/dev/null || { echo "no packages in $debs"; exit 1; }
say() { echo "[$release/$variant] $*"; }

base_packages=(systemd systemd-sysv dbus iproute2 network-manager nftables procps iputils-ping util-linux ca-certificates)
[ "$variant" = resolved ] && base_packages+=(systemd-resolved libnss-resolve)
# A desktop for the tray app: X (a virtual screen), a window manager with a tray, the accessibility
# bus and a Secret Service, in the user's login session (logind's, through PAM).
desktop=no
if [ "$variant" = plain ]; then
  desktop=yes
  base_packages+=(libpam-systemd xvfb x11-utils openbox trayer xdotool imagemagick fonts-dejavu-core at-spi2-core
    python3-pyatspi gnome-keyring)
fi
base=$roots/$release-$variant
root_ensure "$base" "$release" "${base_packages[@]}"

lab_init "system-$release-$variant"
root=$LAB_DIR/root
nspawn_pid=""
# Our own ways into the machine (nsenter, outside its processes) would keep its mounts busy at
# shutdown.
kill_entries() {
  local p
  for p in $(ip netns pids "${client:-none}" 2>/dev/null); do
    [ "$(cat "/proc/$p/comm" 2>/dev/null)" = nsenter ] && kill -KILL "$p" 2>/dev/null
  done
  return 0
}
system_cleanup() {
  if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
    kill_entries
    kill -TERM "$nspawn_pid" 2>/dev/null || true # nspawn powers the container off
    for _ in $(seq 200); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$nspawn_pid" 2>/dev/null || true
  fi
  root_leave "$root"
  mountpoint -q "$root" 2>/dev/null && umount -l "$root"
  lab_cleanup
}
trap system_cleanup EXIT
fail() {
  echo "FAILED [$release/$variant]: $*"
  [ -n "${init:-}" ] && cin journalctl --no-pager -n 60 2>/dev/null | tail -60
  exit 1
}
check() { eval "$1" || fail "$1"; }

# ---- the machine: a copy of the base root, Skyhop's packages installed by apt ----------------------
mkdir -p "$root" "$LAB_DIR/upper" "$LAB_DIR/work"
mount -t overlay overlay -o "lowerdir=$base,upperdir=$LAB_DIR/upper,workdir=$LAB_DIR/work" "$root"
mkdir -p "$root/tmp/debs"
cp "$debs"/skyhop_*.deb "$debs"/skyhopd_*.deb "$debs"/skyhop-relay_*.deb "$root/tmp/debs/"
t0=$SECONDS
root_apt "$root" -qq -o Acquire::Retries=3 update
root_apt "$root" install -y -qq -o Acquire::Retries=3 --no-install-recommends $(cd "$root" && ls tmp/debs/*.deb | sed 's|^|/|') \
  >"$LAB_DIR/apt-install.log" 2>&1 || { tail -30 "$LAB_DIR/apt-install.log"; fail "apt install of the packages"; }
rm -rf "$root/tmp/debs"
say "packages installed by apt in $((SECONDS - t0)) s"
chroot "$root" useradd -m -G skyhop ann
# The lab's servers are signed by the lab's CA: the administrator's settings file names it.
lab_pki
cp "$LAB_DIR/pki/ca.crt" "$root/etc/skyhop/lab-ca.crt"
sed -i 's|^\[General\]$|[General]\nopenvpn_ca=/etc/skyhop/lab-ca.crt|' "$root/etc/skyhop/settings.ini"
# skyhopd's own look for a captive portal asks a check server behind the network, by name.
sed -i 's|^\[General\]$|[General]\nportal_check_url=http://check.skyhop.test/generate_204|' "$root/etc/skyhop/settings.ini"
# The machine's network is NetworkManager's: one wired connection by DHCP.
mkdir -p "$root/etc/NetworkManager/system-connections"
cat >"$root/etc/NetworkManager/system-connections/lab.nmconnection" <<'EOF'
[connection]
id=lab
type=ethernet
interface-name=host0
[ipv4]
method=auto
[ipv6]
method=ignore
EOF
chmod 600 "$root/etc/NetworkManager/system-connections/lab.nmconnection"
echo skyhop-test >"$root/etc/hostname"

# ---- the lab: client (the booted machine) -- catcher (DHCP, DNS, forwarding, capture) -- server ----
lab_ns client
lab_ns catcher
lab_ns server
client=$(lab_nsname client) catcher=$(lab_nsname catcher) server=$(lab_nsname server)
lab_link "$client" 10.213.1.1/24 "$catcher" 10.213.1.2/24
lab_link "$catcher" 10.213.2.1/24 "$server" 10.213.2.2/24
# The machine's side has no address of its own until DHCP gives it one, and the name a booted
# machine's first wired device has.
lab_in "$client" ip addr flush dev veth1a
lab_in "$client" ip link set veth1a down
lab_in "$client" ip link set veth1a name host0
lab_in "$catcher" ip addr add 10.213.9.9/32 dev lo
lab_in "$catcher" sysctl -qw net.ipv4.ip_forward=1
lab_in "$server" ip route add default via 10.213.2.1
lab_bg "$catcher" dnsmasq dnsmasq --no-daemon --conf-file=/dev/null --interface=veth1b --bind-interfaces \
  --listen-address=10.213.9.9 --dhcp-range=10.213.1.100,10.213.1.150,255.255.255.0,2m \
  --dhcp-option=option:router,10.213.1.2 --dhcp-option=option:dns-server,10.213.9.9 \
  --no-resolv --no-hosts --address=/skyhop.test/10.213.2.2 --log-queries --log-dhcp \
  --dhcp-leasefile="$LAB_DIR/leases" --pid-file="$LAB_DIR/dnsmasq.pid"
# Everything the machine sends, as the catcher receives it (at once: a read right after an action sees it).
lab_bg "$catcher" capture tcpdump --immediate-mode -n -l -Q in -i veth1b -w "$LAB_DIR/uplink.pcap" -U
lab_app_account booted
if [ "$desktop" = yes ]; then
  # The VPN server also takes the accounts the service gives the tray app at its activation ("SESSIONID_user").
  cat >>"$LAB_DIR/check-user" <<EOF
{ read -r user; read -r pass; } <"\$1"
case "\$user" in ????????????????_*) user=\${user#*_} ;; esac
grep -qxF "\$user \$pass" "$LAB_DIR/service/vpn-accounts"
EOF
  sed -i 's|^cmp -s "$1" "$(dirname "$0")/vpn-user"$|cmp -s "$1" "$(dirname "$0")/vpn-user" \&\& exit 0|' "$LAB_DIR/check-user"
fi
lab_openvpn_server "$server" vpn udp 1194 10.213.50.0 --local 10.213.2.2 --push "redirect-gateway def1" \
  --push "dhcp-option DNS 10.213.50.1"
# The tunnel's DNS server answers the lab's names with another address than the network's does: an
# answer says which way the lookup went.
lab_bg "$server" tunnel-dns dnsmasq --no-daemon --conf-file=/dev/null --bind-dynamic --listen-address=10.213.50.1 \
  --no-resolv --no-hosts --address=/skyhop.test/10.213.2.3 --pid-file="$LAB_DIR/tunnel-dns.pid"
# IKEv2: a charon responder on the VPN server; 10.213.60.1 answers only what came through its tunnel.
LAB_IPSEC_USER=ann-eap
LAB_IPSEC_PASSWORD="eap-$RANDOM$RANDOM"
LAB_IPSEC_PSK="psk-$RANDOM$RANDOM"
LAB_CHARON_ADDRS=10.213.2.2 lab_charon_responder "$server"
lab_in "$server" ip addr add 10.213.60.1/32 dev lo
lab_in "$server" nft add table inet lab
lab_in "$server" nft add chain inet lab viaipsec '{ type filter hook input priority 0; }'
lab_in "$server" nft add rule inet lab viaipsec ip saddr 10.213.1.0/24 ip daddr 10.213.60.1 drop
lab_bg "$server" portal-check /usr/bin/python3 -u "$here/../support/portal-lab.py" check 10.213.2.2 80
lab_wait_log portal-check "listening check"
# The relay's server end (the package's own skyhop-relay) in front of the OpenVPN server, disguised
# as DNS of its own domain.
relay_plugin="kp://10.213.2.2:5353?plugin=kp-udp-dns;xor=relay-xor-key;padding=24;host=relay.skyhop.test"
lab_bg "$server" relay-server chroot "$root" /usr/bin/skyhop-relay server --listen 5353 --target 10.213.2.2:1194 \
  --padding 24 --xor relay-xor-key --dns-domain relay.skyhop.test
lab_wait_log relay-server "Server start tunnel on port 5353"
cp "$LAB_DIR/account" "$root/home/ann/account"
relay_entry=$(lab_server_entry 10.213.2.2 10 FR | sed "s|\"plugins\":\[\]|\"plugins\":[\"$relay_plugin\"]|")
server_list() { # VIP_SERVERS
  cat <<EOF
{"DEFAULT":{"config":{"connect_priority":[1],"ipsec":{"remote_id":"vpn.skyhop.test"},
  "openvpn":{"type":0,"prior_ports":{"udp":[1194],"tcp":[1194],"obscure-key":""}}},
 "servers":[$(lab_server_entry 10.213.2.2 10 DE),$(lab_server_entry 10.213.2.2 10 JP 4),$relay_entry],
 "vip_servers":[$1],"user_group":""}}
EOF
}
server_list "" >"$root/home/ann/servers.json"
# The user's own settings: the IKEv2 account the responder knows (skyhopd's socket is the system's).
mkdir -p "$root/home/ann/.config/skyhop"
lab_app_settings "$root/home/ann/.config/skyhop/settings.ini"
if [ "$desktop" = yes ]; then
  # The service's API on 10.213.2.4:8443 (an address apart from the VPN server's: the way to that one
  # stays outside the tunnel) with a certificate the app pins; its server list is the one above, its
  # request signature the build's.
  lab_in "$server" ip addr add 10.213.2.4/24 dev veth2b
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 -subj "/CN=api.skyhop.test" \
    -addext "subjectAltName=IP:10.213.2.4" -keyout "$LAB_DIR/pki/service.key" -out "$LAB_DIR/pki/service.crt" 2>/dev/null
  cp "$LAB_DIR/pki/service.crt" "$root/etc/skyhop/lab-service.crt"
  server_list "$(lab_server_entry 10.213.2.2 10 DE)" >"$LAB_DIR/api-servers.json"
  signature=$(sed -n 's/^  app_signature *"\(.*\)"$/\1/p' "$here/../../cmake/SkyhopBuildSettings.cmake")
  lab_bg "$server" service "$build/tools/skyhop-service/skyhop-service" --listen 10.213.2.4:8443 --cert "$LAB_DIR/pki/service.crt" \
    --key "$LAB_DIR/pki/service.key" --aes-key "$signature" --state-dir "$LAB_DIR/service" \
    --server-list "$LAB_DIR/api-servers.json"
  lab_wait_log service "listening on"
  for key in update_feed_url:updates/latest.json google_issuer:oidc password_reset_url:password-reset download_url:download; do
    echo "${key%%:*}=https://10.213.2.4:8443/${key#*:}"
  done >>"$root/home/ann/.config/skyhop/settings.ini"
  cat >>"$root/home/ann/.config/skyhop/settings.ini" <<EOF
api_nodes=10.213.2.4:8443
pinned_certificate=/etc/skyhop/lab-service.crt
update_feed_ca=/etc/skyhop/lab-service.crt
identity_provider_ca=/etc/skyhop/lab-service.crt
EOF
  mkdir -p "$root/home/ann/desktop"
  cp "$here/desktop-session.sh" "$here/drive-tray.py" "$here/../desktop/atspi_driver.py" "$root/home/ann/desktop/"
fi
chroot "$root" chown -R ann:ann /home/ann
chmod 600 "$root/home/ann/account"

# ---- boot ------------------------------------------------------------------------------------------
boot() {
  systemd-nspawn --boot --register=no --keep-unit --quiet --console=passive -D "$root" \
    --network-namespace-path="/run/netns/$client" --capability=CAP_NET_ADMIN --bind=/dev/net/tun \
    >"$LAB_DIR/nspawn.log" 2>&1 &
  nspawn_pid=$!
  init=""
  local i pid
  # Enter only once the container's init runs systemd: entering earlier would make us its PID 1.
  for ((i = 0; i < 300; i++)); do
    for pid in $(pgrep -P "$nspawn_pid" 2>/dev/null); do
      [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = systemd ] && init=$pid
    done
    [ -n "$init" ] && break
    kill -0 "$nspawn_pid" 2>/dev/null || { cat "$LAB_DIR/nspawn.log"; fail "nspawn ended"; }
    sleep 0.1
  done
  [ -n "$init" ] || fail "the container's systemd did not start"
  # (Asked again until it answers: its bus may not be there yet when we first get in.)
  local state=""
  for ((i = 0; i < 600; i++)); do
    state=$(nsenter -t "$init" -a systemctl is-system-running 2>/dev/null || true)
    case "$state" in running | degraded | maintenance | stopping) break ;; esac
    sleep 0.2
  done
  [ "$state" = running ] || { cin systemctl --failed --no-pager || true; fail "the system is ${state:-not answering} after boot"; }
}
cin() { nsenter -t "$init" -a "$@"; }
t0=$SECONDS
boot
say "booted in $((SECONDS - t0)) s"

# ---- the service as the package installed it ---------------------------------------------------------
check '[ "$(cin systemctl is-active skyhopd.service)" = active ]'
check '[ "$(cin systemctl is-enabled skyhopd-kill-switch.service)" = enabled ]'
check '[ "$(cin stat -c "%U %a" /run/skyhop)" = "root 755" ]'
check '[ "$(cin stat -c "%U %F" /run/skyhop/skyhopd.sock)" = "root socket" ]'
check '[ "$(cin stat -c "%U %a" /var/lib/skyhop)" = "root 700" ]'
check 'cin journalctl -u skyhopd --no-pager | grep "listening on /run/skyhop/skyhopd.sock" >/dev/null'
# NetworkManager took the wired device by DHCP from the lab.
for _ in $(seq 100); do cin ip -4 addr show host0 | grep -q "inet 10.213.1.1[0-5][0-9]/" && break; sleep 0.2; done
check 'cin ip -4 addr show host0 | grep "inet 10.213.1.1[0-5][0-9]/" >/dev/null'
check 'cin nmcli -t -f STATE general | grep "^connected" >/dev/null'
say "skyhopd runs from the package's unit; NetworkManager has $(cin ip -4 -o addr show host0 | awk '{print $4}')"

# ---- the app as the group member runs it ---------------------------------------------------------
# skyhop-cli (the app's facade and controller) fed commands through a pipe; LAB_APP* as lablib's.
app_start() {
  LAB_APP=$1
  rm -f "$LAB_DIR/$LAB_APP.in"
  mkfifo "$LAB_DIR/$LAB_APP.in"
  : >"$LAB_DIR/$LAB_APP.out"
  cin runuser -u ann -- env -i PATH=/usr/bin:/bin HOME=/home/ann XDG_RUNTIME_DIR=/tmp QT_LOGGING_RULES="skyhop.*=true" \
    skyhop-cli --server-list /home/ann/servers.json --account-file /home/ann/account \
    <"$LAB_DIR/$LAB_APP.in" >"$LAB_DIR/$LAB_APP.out" 2>&1 &
  LAB_APP_PID=$!
  LAB_PIDS+=("$LAB_APP_PID")
  exec 7>"$LAB_DIR/$LAB_APP.in"
}
app_quit() { lab_app_say quit; wait "$LAB_APP_PID" 2>/dev/null || true; exec 7>&-; }
stamp() { date +%s.%N; }
# The packets matching FILTER that the catcher got from the machine between two stamps, a line each.
captured() { # FILTER FROM TO
  tcpdump -n -tt -r "$LAB_DIR/uplink.pcap" "$1" 2>/dev/null | awk -v from="$2" -v to="$3" '$1 >= from && $1 <= to'
}
# DNS packets (ports 53 and 853) from the machine between two stamps.
uplink_dns() { captured 'src net 10.213.1.0/24 and (port 53 or port 853)' "$1" "$2" | wc -l; }
lookup() { cin getent ahostsv4 "$1" 2>/dev/null | awk 'NR == 1 {print $1}'; }
routes() { cin ip route show table all | grep -v -e "^local" -e "^broadcast" -e "^fe80" -e "^multicast" -e "ff00::" | sort; }

# What reached the catcher between two stamps, besides DHCP, ARP, the VPN server's and the API's traffic.
caught_between() { # FROM TO
  captured 'not arp and not (udp port 67 or udp port 68) and not (host 10.213.2.2 and udp port 1194) and not (host 10.213.2.4 and tcp port 8443)' "$1" "$2"
}
since() { printf '%.1f' "$(echo "$(stamp) - $1" | bc)"; }

# ---- connect and disconnect over OpenVPN UDP, with lookups, 20 times ------------------------------
routes_before=$(routes)
app_start cycles
cycles=20 leaked=0 through=0 restored=0
for ((c = 1; c <= cycles; c++)); do
  lab_app_mark
  lab_app_say "connect DE"
  lab_app_expect "^status Connected" 60
  from=$(stamp)
  [ "$(lookup "c$c-up.skyhop.test")" = 10.213.2.3 ] && through=$((through + 1))
  if [ "$c" = 1 ]; then
    check 'cin ping -c 2 -W 2 10.213.50.1 >/dev/null'
    # The tunnel's DNS server is where this system's resolver takes it from.
    if [ "$variant" = resolved ]; then
      check '[ "$(cin systemctl is-active systemd-resolved)" = active ]'
      check 'cin resolvectl dns tun0 | grep 10.213.50.1 >/dev/null'
    else
      check 'cin grep "^nameserver 10.213.50.1" /etc/resolv.conf >/dev/null'
    fi
    # NetworkManager renews its lease while the tunnel is up (T1 of a 2-minute lease) and writes the
    # network's DNS again: still no lookup may go around the tunnel.
    renewals=$(cin journalctl -u NetworkManager --no-pager | grep -c "dhcp4 (host0): state changed new lease" || true)
    for _ in $(seq 900); do
      [ "$(cin journalctl -u NetworkManager --no-pager | grep -c "dhcp4 (host0): state changed new lease" || true)" -gt "$renewals" ] && break
      sleep 0.1
    done
    check '[ "$(cin journalctl -u NetworkManager --no-pager | grep -c "dhcp4 (host0): state changed new lease")" -gt "$renewals" ]'
    sleep 1
    renewed=$(lookup "c$c-renewed.skyhop.test")
    say "after NetworkManager renewed its lease while connected: a lookup answered by ${renewed:-nobody}"
    check '[ "$renewed" = 10.213.2.3 ]'
  fi
  to=$(stamp)
  leaked=$((leaked + $(uplink_dns "$from" "$to")))
  lab_app_mark
  lab_app_say "disconnect"
  lab_app_expect "^status Disconnected" 30
  for _ in $(seq 50); do [ "$(lookup "c$c-down.skyhop.test")" = 10.213.2.2 ] && break; sleep 0.1; done
  [ "$(lookup "c$c-down.skyhop.test")" = 10.213.2.2 ] && restored=$((restored + 1))
done
say "DNS: $leaked packets to port 53/853 on the uplink while connected; lookups through the tunnel $through/$cycles; lookups after the disconnect $restored/$cycles"
check '[ "$leaked" = 0 ]'
check '[ "$through" = "$cycles" ]'
check '[ "$restored" = "$cycles" ]'
app_quit
sleep 0.5
check '[ "$(routes)" = "$routes_before" ]'
check '! cin ip link show tun0 >/dev/null 2>&1'
check '! cin pgrep -x openvpn >/dev/null'
say "connected over OpenVPN UDP $cycles times as a member of the group skyhop; nothing left after the disconnects"

# ---- IKEv2 and the relay -----------------------------------------------------------------------------
app_start others
lab_app_run "protocol 4" "^protocol" 10 >/dev/null
lab_app_mark
lab_app_say "connect JP"
lab_app_expect "^status Connected" 60
check 'cin ping -c 2 -W 2 10.213.60.1 >/dev/null'
check 'cin journalctl -u skyhopd --no-pager | grep "ipsec: initiating ikev2 to 10.213.2.2" >/dev/null'
lab_app_mark
lab_app_say "disconnect"
lab_app_expect "^status Disconnected" 30
lab_app_run "protocol 0" "^protocol" 10 >/dev/null
relay_from=$(stamp)
lab_app_mark
lab_app_say "connect FR"
lab_app_expect "^status Connected" 60
check 'cin ping -c 2 -W 2 10.213.50.1 >/dev/null'
relayed=$(captured 'udp and dst host 10.213.2.2 and dst port 5353' "$relay_from" "$(stamp)" | wc -l)
check '[ "$relayed" -ge 4 ]'
caught=$(caught_between "$relay_from" "$(stamp)" | grep -v "> 10.213.2.2.5353:" || true)
[ -z "$caught" ] || { echo "$caught" | head -20; fail "packets outside the relay while connected over it"; }
lab_app_mark
lab_app_say "disconnect"
lab_app_expect "^status Disconnected" 30
app_quit
sleep 0.5
check '[ "$(routes)" = "$routes_before" ]'
# (skyhopd's own charon is gone; the system's strongSwan service, which its package runs, stays)
ours_charon() { local p; for p in $(cin pgrep -x charon-systemd); do cin grep -q skyhopd.service "/proc/$p/cgroup" && echo "$p"; done; }
check '[ -z "$(ours_charon)" ]'
say "connected over IKEv2 (skyhopd's charon) and over the relay ($relayed datagrams to its port), traffic through each tunnel, nothing left after the disconnects"

# ---- the tray app on the machine's desktop -------------------------------------------------------------
if [ "$desktop" = yes ]; then
  # (the check: a name answered by the tunnel's DNS server; a user's ping needs what a container may not set)
  cin runuser -l ann -c "/home/ann/desktop/desktop-session.sh /home/ann/desktop sh -c 'getent ahostsv4 tray.skyhop.test | grep -q 10.213.2.3'" \
    >"$LAB_DIR/desktop.log" 2>&1 || { cat "$LAB_DIR/desktop.log"; tail -30 "$root/home/ann/desktop/skyhop.log"; fail "the tray app on the desktop"; }
  # The user logs out: the session and whatever the desktop left in it end.
  cin loginctl terminate-user ann >/dev/null 2>&1 || true
  for _ in $(seq 100); do cin pgrep -u ann >/dev/null || break; sleep 0.1; done
  check '! cin pgrep -u ann >/dev/null'
  shots=$build/screenshots/system-$release
  mkdir -p "$shots"
  cp "$root"/home/ann/desktop/*.png "$shots/"
  check 'grep "in a session" "$LAB_DIR/desktop.log" >/dev/null'
  sleep 0.5
  check '[ "$(routes)" = "$routes_before" ]'
  check '! cin pgrep -x openvpn >/dev/null'
  check '! cin nft list tables | grep "inet skyhop" >/dev/null'
  say "the tray app: $(grep -E "colours|connected in" "$LAB_DIR/desktop.log" | tr '\n' ';') quit with nothing left (screenshots in $shots)"
fi

# ---- a reboot with the kill switch on ---------------------------------------------------------------
# The switch on and a tunnel up, then the machine goes down and comes up again. Its network namespace
# outlives the container: cleared between the boots as a fresh kernel would have it.
reboot_held() { # NAME
  app_start "$1"
  lab_app_run "killswitch on" "^killswitch on" 10 >/dev/null
  lab_app_mark
  lab_app_say "connect DE"
  lab_app_expect "^status Connected" 60
  check 'cin nft list table inet skyhop >/dev/null 2>&1'
  # The app is still running: the shutdown ends it, as it ends a desktop session.
  cin systemctl poweroff || true
  exec 7>&-
  sleep 1
  kill_entries
  # (systemd gives a unit that does not stop 90 s before it ends it; what it waits for is noted)
  local down_at=$SECONDS i
  for ((i = 0; i < 1500; i++)); do
    kill -0 "$nspawn_pid" 2>/dev/null || break
    [ "$i" = 100 ] && timeout 5 nsenter -t "$init" -a systemctl list-jobs --no-pager >"$LAB_DIR/shutdown-jobs" 2>&1
    sleep 0.1
  done
  kill -0 "$nspawn_pid" 2>/dev/null && { cat "$LAB_DIR/shutdown-jobs" 2>/dev/null; fail "the machine did not power off"; }
  say "powered off in $((SECONDS - down_at + 1)) s"
  [ ! -s "$LAB_DIR/shutdown-jobs" ] || { echo "  the shutdown waited for:"; sed 's/^/    /' "$LAB_DIR/shutdown-jobs"; rm -f "$LAB_DIR/shutdown-jobs"; }
  lab_in "$client" nft flush ruleset
  lab_in "$client" ip link set host0 down
  lab_in "$client" ip addr flush dev host0
  lab_in "$client" ip -4 route flush table all
  lab_in "$client" ip -6 route flush table all 2>/dev/null || true
  lab_in "$client" ip rule flush
  lab_in "$client" ip rule add priority 32766 table main
  lab_in "$client" ip rule add priority 32767 table default
  # (the route flush took loopback's local routes too: a fresh loopback gets its address when it
  # comes up at boot)
  lab_in "$client" ip addr flush dev lo
  lab_in "$client" ip link set lo down
  boot_at=$(stamp)
  boot
  check 'cin nft list table inet skyhop >/dev/null 2>&1'
}
reboot_held first-boot
# Held from the boot: a lookup gets nowhere.
check '[ -z "$(lookup held.skyhop.test)" ]'
app_start after-boot
lab_app_mark
lab_app_say "connect DE"
lab_app_expect "^status Connected" 60
took=$(since "$boot_at")
caught=$(caught_between "$boot_at" "$(stamp)")
say "reboot with the kill switch on: $(printf '%s' "$caught" | grep -c . || true) packets besides DHCP and the VPN server reached the catcher from the boot until the user was connected again ($took s)"
[ -z "$caught" ] || { echo "$caught" | head -20; fail "packets left the machine outside the tunnel after the reboot"; }
check 'cin ping -c 1 -W 2 10.213.50.1 >/dev/null'
app_quit

reboot_held second-boot
# This time nobody connects: root gives the network back.
check '[ -z "$(lookup held-again.skyhop.test)" ]'
caught=$(caught_between "$boot_at" "$(stamp)")
[ -z "$caught" ] || { echo "$caught" | head -20; fail "packets left the held machine"; }
# skyhopd's own check for a captive portal passes the held switch, and nothing else of it: its name
# looked up at the network's resolver (with systemd-resolved, the one resolved asks), its request.
check_at=$(stamp)
app_start portal-check
lab_app_run "portal" "^portal open" 30 >/dev/null
cin pkill -KILL -x skyhop-cli || true # (a Quit would release the switch)
exec 7>&-
caught=$(caught_between "$check_at" "$(stamp)")
others=$(grep -v -E "> 10\.213\.9\.9\.53: |> 10\.213\.2\.2\.80: " <<<"$caught" || true)
[ -z "$others" ] || { echo "$others" | head -20; fail "more than the portal check's DNS and request left the held machine"; }
grep -E "> 10\.213\.9\.9\.53: " <<<"$caught" >/dev/null || { echo "$caught" | head; fail "the portal check's name was not looked up at the network's resolver"; }
check 'grep "^check 10.213.1.1[0-9]* check.skyhop.test /generate_204" "$LAB_DIR/portal-check.log" >/dev/null'
say "skyhopd's portal check through the held kill switch: the network is open; $(grep -c . <<<"$caught") packets, its DNS and its request alone"
released_at=$(stamp)
check 'cin skyhopd --release-kill-switch >/dev/null 2>&1'
check '! cin nft list table inet skyhop >/dev/null 2>&1'
for _ in $(seq 100); do [ "$(lookup released.skyhop.test)" = 10.213.2.2 ] && break; sleep 0.1; done
check '[ "$(lookup released.skyhop.test)" = 10.213.2.2 ]'
say "held after a second reboot with nobody connecting; root's skyhopd --release-kill-switch gave the network back in $(since "$released_at") s"

# ---- an upgrade over the running install, connected with the kill switch on ----------------------
# The same release's packages with a higher version (these packages, repacked: dpkg replaces every
# file, so a skyhopd still running the old one would show its binary deleted).
version=$(dpkg-deb -f "$debs"/skyhopd_*.deb Version)
newer=$version+1
mkdir -p "$LAB_DIR/newer" "$root/var/cache/skyhop-upgrade"
for deb in "$debs"/skyhop_*.deb "$debs"/skyhopd_*.deb "$debs"/skyhop-relay_*.deb; do
  unpacked=$LAB_DIR/newer/$(basename "$deb" .deb)
  dpkg-deb -R "$deb" "$unpacked"
  sed -i -e "s/^Version: .*/Version: $newer/" -e "s/skyhopd (= $version)/skyhopd (= $newer)/" "$unpacked/DEBIAN/control"
  dpkg-deb -b "$unpacked" "$root/var/cache/skyhop-upgrade/" >/dev/null
done
app_start upgrade
lab_app_run "killswitch on" "^killswitch on" 10 >/dev/null
lab_app_mark
lab_app_say "connect DE"
lab_app_expect "^status Connected" 60
# (run/ is the running tunnel's, made anew by each start)
state_before=$(cin find /var/lib/skyhop -type f -not -path "/var/lib/skyhop/run/*" -printf '%P\n' | sort)
settings_before=$(cin sh -c 'cat /home/ann/.config/skyhop/*.ini 2>/dev/null | sha256sum')
old_pid=$(cin systemctl show -P MainPID skyhopd.service)
upgrade_at=$(stamp)
cin sh -c 'DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends /var/cache/skyhop-upgrade/*.deb' \
  >"$LAB_DIR/upgrade.log" 2>&1 || { tail -20 "$LAB_DIR/upgrade.log"; fail "the upgrade"; }
check '[ "$(cin dpkg-query -W -f "\${Version}" skyhopd)" = "$newer" ]'
# The tunnel comes back (skyhopd keeps it up on demand while the switch holds), and the app says so.
for _ in $(seq 300); do cin ping -c 1 -W 1 10.213.50.1 >/dev/null 2>&1 && break; sleep 0.1; done
check 'cin ping -c 1 -W 2 10.213.50.1 >/dev/null'
back=$(since "$upgrade_at")
caught=$(caught_between "$upgrade_at" "$(stamp)")
new_pid=$(cin systemctl show -P MainPID skyhopd.service)
check '[ -n "$new_pid" ] && [ "$new_pid" != 0 ] && [ "$new_pid" != "$old_pid" ]'
check '[ "$(cin readlink /proc/$new_pid/exe)" = /usr/sbin/skyhopd ]'
state_after=$(cin find /var/lib/skyhop -type f -not -path "/var/lib/skyhop/run/*" -printf '%P\n' | sort)
[ "$state_after" = "$state_before" ] || { diff <(echo "$state_before") <(echo "$state_after"); fail "skyhopd's state changed in the upgrade"; }
check '[ "$(cin sh -c "cat /home/ann/.config/skyhop/*.ini 2>/dev/null | sha256sum")" = "$settings_before" ]'
check 'cin nft list table inet skyhop >/dev/null 2>&1'
say "upgrade $version -> $newer while connected: skyhopd restarted on the new binary, state and settings kept, traffic through the tunnel again after $back s, $(printf '%s' "$caught" | grep -c . || true) packets outside the tunnel"
[ -z "$caught" ] || { echo "$caught" | head -20; fail "packets left the machine during the upgrade"; }

# ---- purge, connected with the kill switch on -------------------------------------------------------
purge_at=$(stamp)
cin sh -c 'DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq skyhop skyhopd skyhop-relay' >"$LAB_DIR/purge.log" 2>&1 ||
  { tail -20 "$LAB_DIR/purge.log"; fail "apt purge"; }
for _ in $(seq 100); do [ "$(lookup purged.skyhop.test)" = 10.213.2.2 ] && break; sleep 0.1; done
check '[ "$(lookup purged.skyhop.test)" = 10.213.2.2 ]'
works=$(since "$purge_at")
exec 7>&-
check '! cin pgrep -x skyhopd >/dev/null'
check '! cin pgrep -x openvpn >/dev/null'
check '! cin pgrep -x skyhop-cli >/dev/null'
check '[ -z "$(cin systemctl list-unit-files "skyhopd*" --no-legend)" ]'
check '[ ! -e "$root/var/lib/skyhop" ]'
check '! cin nft list tables | grep "inet skyhop" >/dev/null'
check '[ -z "$(cin ip route show table all proto 213)" ]'
check '! cin ip link show tun0 >/dev/null 2>&1'
say "purged while connected with the kill switch on: the network worked again $works s after apt purge began; no unit, process, state, firewall table or route left"
echo "booted $release/$variant: ok"
