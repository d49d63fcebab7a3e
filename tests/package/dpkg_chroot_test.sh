#!/usr/bin/env bash
# Installs, upgrades, removes and purges the .deb packages with dpkg on a fresh Debian 12 (a copy of a
# debootstrap minbase chroot with the packages' library dependencies), and checks what each step
# leaves: the file lists with modes and owners, the data directory, the conffile, the unit, the calls
# to systemctl. In between, the installed watchdog runs its agent against the development gateway
# with the settings an operator wrote into /etc/kelto/config.json, and the gateway names the versions
# that authenticated. First without systemd (as in any chroot), then with /run/systemd/system and a
# stand-in systemctl that records its calls.
#   tests/package/dpkg_chroot_test.sh [OLD_DIR NEW_DIR]
# OLD_DIR and NEW_DIR hold the packages of two versions, NEW the later one; without them both are
# built with scripts/package. Runs as root. Exit status 0 when every check passed.
#   FRESH_BASE       the pristine minbase chroot, only ever copied (default /var/tmp/kelto-fresh/root)
#   KELTO_DEPS_CACHE where copies of it with the dependencies installed are kept, one per set of
#                    dependencies (default /var/tmp/kelto-pkg-deps)
set -uo pipefail
export LC_ALL=C
caller=$PWD
cd "$(dirname "$0")/../.."
project=$PWD

if [ "$(id -u)" -ne 0 ]; then
  echo "dpkg_chroot_test: needs root (chroot, mount, dpkg)" >&2
  exit 2
fi

started=$(date +%s)
pristine=${FRESH_BASE:-/var/tmp/kelto-fresh/root}
cache=${KELTO_DEPS_CACHE:-/var/tmp/kelto-pkg-deps}
work=$(mktemp -d /var/tmp/kelto-pkg-test.XXXXXX)
root=$work/root
gateway_pid=""
watchdog_pid=""
failures=0

say() { echo "dpkg_chroot_test: $*"; }
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
die() {
  echo "FAIL: $*"
  exit 1
}

mounted() { grep -q " $1 " /proc/self/mounts; }

mount_all() {
  local m
  for m in dev dev/pts proc sys; do
    mounted "$1/$m" || mount --bind "/$m" "$1/$m" || die "mount /$m on $1/$m"
  done
}

# Deepest first; a mount that stays is reported and its tree is not deleted.
umount_all() {
  local m ok=0
  for m in sys proc dev/pts dev; do
    if mounted "$1/$m" && ! umount "$1/$m"; then
      umount -l "$1/$m" || { echo "dpkg_chroot_test: $1/$m is still mounted" >&2; ok=1; }
    fi
  done
  return $ok
}

# Ends a process this test started, SIGTERM and then SIGKILL to its group, each with a deadline.
stop_process() {
  local pid=$1 i
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for i in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    say "process $pid ignored SIGTERM for 10s; killing its group"
    kill -KILL -- "-$pid" 2>/dev/null
  fi
  wait "$pid" 2>/dev/null
  return 0
}

cleanup() {
  stop_process "$watchdog_pid"
  stop_process "$gateway_pid"
  # Whatever the watchdog left running in the chroot (an agent outliving it would be a fault, and
  # it would hold the mounts).
  local p
  for p in /proc/[0-9]*; do
    if [ "$(readlink "$p/root" 2>/dev/null)" = "$root" ]; then
      say "killing ${p#/proc/} ($(tr '\0' ' ' <"$p/cmdline" 2>/dev/null)), still running in the chroot"
      kill -KILL "${p#/proc/}" 2>/dev/null
    fi
  done
  if umount_all "$root"; then
    rm -rf --one-file-system "$work"
  else
    echo "dpkg_chroot_test: left $work behind: a mount below it could not be undone" >&2
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

in_root() {
  chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    LANG=C.UTF-8 "$@"
}

# expect NAME EXPECTED ACTUAL: one check, with a diff when it fails.
expect() {
  if [ "$2" != "$3" ]; then
    fail "$1"
    diff <(printf '%s\n' "$2") <(printf '%s\n' "$3") | sed 's/^/    /'
  fi
}

# --- the packages ---------------------------------------------------------------------------------
if [ $# -eq 2 ]; then
  old_dir=$(cd "$caller" && cd "$1" && pwd) && new_dir=$(cd "$caller" && cd "$2" && pwd) || die "no such folders: $1 $2"
elif [ $# -eq 0 ]; then
  base_version=$(sed -n 's/^set(KELTO_AGENT_VERSION "\([^"]*\)".*/\1/p' CMakeLists.txt)
  old_dir=$(scripts/package -version "$base_version" -out "$work/old") || die "scripts/package $base_version"
  new_dir=$(scripts/package -version "$base_version.1" -out "$work/new") || die "scripts/package $base_version.1"
else
  echo "usage: tests/package/dpkg_chroot_test.sh [OLD_DIR NEW_DIR]" >&2
  exit 2
fi
deb() { ls "$1"/"$2"_*_amd64.deb 2>/dev/null | head -n 1; }
for d in "$old_dir" "$new_dir"; do
  for p in kelto-agent kelto-watchdog; do [ -n "$(deb "$d" "$p")" ] || die "no $p package in $d"; done
done
v1=$(dpkg-deb -f "$(deb "$old_dir" kelto-agent)" Version)
v2=$(dpkg-deb -f "$(deb "$new_dir" kelto-agent)" Version)
dpkg --compare-versions "$v2" gt "$v1" || die "version $v2 of $new_dir is not later than $v1 of $old_dir"
say "packages $v1 ($old_dir) and $v2 ($new_dir)"

# What the packages hold, with modes and owners. /etc/kelto/config.json holds the enrollment token.
contents() { dpkg-deb -c "$1" | awk '{print $1, $2, $6}'; }
expect "files of kelto-agent $v1" "drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/lib/
drwxr-xr-x root/root ./usr/lib/kelto/
-rwxr-xr-x root/root ./usr/lib/kelto/kelto-agent" "$(contents "$(deb "$old_dir" kelto-agent)")"
expect "files of kelto-watchdog $v1" "drwxr-xr-x root/root ./etc/
drwxr-xr-x root/root ./etc/kelto/
-rw------- root/root ./etc/kelto/config.json
drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/sbin/
-rwxr-xr-x root/root ./usr/sbin/kelto-watchdog" "$(contents "$(deb "$old_dir" kelto-watchdog)")"
expect "kelto-watchdog $v1 depends on its own agent" "kelto-agent (= $v1)" \
  "$(dpkg-deb -f "$(deb "$old_dir" kelto-watchdog)" Depends | tr ',' '\n' | grep kelto-agent | sed 's/^ *//')"

# --- the fresh machine ----------------------------------------------------------------------------
if [ ! -x "$pristine/bin/sh" ]; then
  command -v debootstrap >/dev/null || die "debootstrap is missing (scripts/setup installs it)"
  mkdir -p "$(dirname "$pristine")"
  mirror=$(grep -h -m1 -o 'http[^ ]*/debian$' /etc/apt/sources.list.d/*.sources /etc/apt/sources.list 2>/dev/null | head -n1)
  say "making the pristine chroot $pristine from ${mirror:-the default mirror}"
  debootstrap --variant=minbase --include=git,ca-certificates bookworm "$pristine" $mirror >"$work/debootstrap.log" 2>&1 ||
    die "debootstrap failed; see $work/debootstrap.log"
fi
# The libraries the packages depend on come from Debian's archive once per set, into a copy of the
# pristine chroot that is copied again for each run.
deps=$( (dpkg-deb -f "$(deb "$old_dir" kelto-agent)" Depends; dpkg-deb -f "$(deb "$old_dir" kelto-watchdog)" Depends) |
  tr ',' '\n' | sed 's/^ *//' | grep -v '^kelto-' | sort -u | paste -sd, | sed 's/,/, /g')
deps_root=$cache/$(printf '%s' "$deps" | sha256sum | cut -c1-16)
if [ ! -x "$deps_root/bin/sh" ]; then
  say "installing the dependencies into $deps_root: $deps"
  mkdir -p "$cache"
  rm -rf --one-file-system "$deps_root.tmp"
  cp -a "$pristine" "$deps_root.tmp"
  cp /etc/resolv.conf "$deps_root.tmp/etc/resolv.conf"
  cp /etc/apt/apt.conf.d/99artifact-registry "$deps_root.tmp/etc/apt/apt.conf.d/" 2>/dev/null
  mount_all "$deps_root.tmp"
  chroot "$deps_root.tmp" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive \
    sh -c "apt-get update -q && apt-get satisfy -y -q --no-install-recommends '$deps' && apt-get clean" \
    >"$work/deps.log" 2>&1
  rc=$?
  umount_all "$deps_root.tmp" || die "could not unmount below $deps_root.tmp"
  [ $rc -eq 0 ] || { tail -n 20 "$work/deps.log"; die "installing the dependencies failed"; }
  mv "$deps_root.tmp" "$deps_root"
fi
cp -a "$deps_root" "$root"
mount_all "$root"
mkdir -p "$root/pkg/old" "$root/pkg/new"
cp "$(deb "$old_dir" kelto-agent)" "$(deb "$old_dir" kelto-watchdog)" "$root/pkg/old/"
cp "$(deb "$new_dir" kelto-agent)" "$(deb "$new_dir" kelto-watchdog)" "$root/pkg/new/"

# Every file of the system with its mode and owner, less what dpkg and the test themselves change.
snapshot() {
  in_root find / -xdev \( -path /proc -o -path /sys -o -path /dev -o -path /tmp -o -path /pkg -o -path /root \
    -o -path /var/lib/dpkg -o -path /var/log -o -path /var/cache -o -path /run/standin \) -prune \
    -o -printf '%M %u:%g %p %l\n' | sed 's/ $//' | sort
}
layout() { in_root find /var/lib/kelto /run/kelto -printf '%M %u:%g %p %l\n' 2>/dev/null | sed 's/ $//' | sort; }
status() { in_root dpkg-query -W -f='${db:Status-Abbrev}${Version}\n' "$1" 2>/dev/null | sed 's/ *$//'; }
dpkg_in() {
  in_root dpkg "$@" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; die "dpkg $*"; }
  cat "$work/dpkg.log" >>"$work/dpkg-all.log"
}

# --- the far side: the development gateway on the host ----------------------------------------------
export CCACHE_BASEDIR=$project CCACHE_NOHASHDIR=1
devgw=${KELTO_PACKAGE_BUILD:-build-package}/tools/devgw/kelto-devgw
cmake --build "${KELTO_PACKAGE_BUILD:-build-package}" --target kelto-devgw >"$work/devgw-build.log" 2>&1 ||
  { tail -n 20 "$work/devgw-build.log"; die "building kelto-devgw"; }
mkdir -p "$work/gw"
"$devgw" serve -data "$work/gw" -listen 127.0.0.1:0 </dev/null >"$work/gw.out" 2>"$work/gw.log" &
gateway_pid=$!

# wait_for WHAT SECONDS COMMAND...: polls COMMAND until it succeeds or the deadline passes.
wait_for() {
  local what=$1 deadline=$(($(date +%s) + $2))
  shift 2
  until "$@"; do
    if [ "$(date +%s)" -ge "$deadline" ]; then
      fail "$what: not within the deadline"
      return 1
    fi
    sleep 0.2
  done
}
wait_for "the gateway's address" 30 grep -q "listening on" "$work/gw.out" || die "no gateway"
gw_url=$(sed -n 's/.*listening on \([^ ]*\).*/\1/p' "$work/gw.out")
gw_port=${gw_url##*:}
say "gateway at $gw_url"

# Runs the installed watchdog in the console until the gateway has authenticated the agent of
# version $1 (and the watchdog that started it), then stops it.
watchdog_runs_agent() {
  local line="authenticated (role=incumbent, version=$1, watchdogVersion=$1)"
  : >"$work/watchdog.log"
  setsid chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin /usr/sbin/kelto-watchdog run \
    >>"$work/watchdog.log" 2>&1 &
  watchdog_pid=$!
  if ! wait_for "agent $1 authenticated at the gateway" 60 grep -qF "$line" "$work/gw.log"; then
    sed 's/^/    watchdog: /' "$work/watchdog.log"
    tail -n 20 "$root"/var/lib/kelto/logs/agent-*.log 2>/dev/null | sed 's/^/    agent: /'
  fi
  stop_process "$watchdog_pid"
  watchdog_pid=""
  local left
  left=$(for p in /proc/[0-9]*; do [ "$(readlink "$p/root" 2>/dev/null)" = "$root" ] && echo "${p#/proc/}"; done)
  expect "no process left in the chroot after the watchdog stopped" "" "$left"
}

# =====================================================================================================
say "without systemd: install $v1"
before=$(snapshot)
dpkg_in -i /pkg/old/kelto-agent_"$v1"_amd64.deb /pkg/old/kelto-watchdog_"$v1"_amd64.deb
grep -q "systemd is not running" "$work/dpkg.log" || fail "postinst did not take its path without systemd"
expect "states after install" "ii $v1
ii $v1" "$(status kelto-agent; status kelto-watchdog)"
expect "installed files" "/usr
/usr/lib
/usr/lib/kelto
/usr/lib/kelto/kelto-agent
/etc
/etc/kelto
/etc/kelto/config.json
/usr
/usr/sbin
/usr/sbin/kelto-watchdog" "$(in_root dpkg -L kelto-agent; in_root dpkg -L kelto-watchdog)"
expect "conffiles" "/etc/kelto/config.json" "$(in_root dpkg-query -W -f='${Conffiles}\n' kelto-watchdog | awk 'NF {print $1}')"
expect "data directory after install" "-rwxr-xr-x root:root /var/lib/kelto/bin/slots/A/kelto-agent
drwx------ root:root /var/lib/kelto/identity
drwx------ root:root /var/lib/kelto/state
drwxr-xr-x root:root /var/lib/kelto
drwxr-xr-x root:root /var/lib/kelto/bin
drwxr-xr-x root:root /var/lib/kelto/bin/slots
drwxr-xr-x root:root /var/lib/kelto/bin/slots/A
drwxr-xr-x root:root /var/lib/kelto/logs
lrwxrwxrwx root:root /var/lib/kelto/config.json /etc/kelto/config.json" "$(layout)"
cmp -s "$root/usr/lib/kelto/kelto-agent" "$root/var/lib/kelto/bin/slots/A/kelto-agent" || fail "slot A does not hold the packaged agent"
[ ! -e "$root/etc/systemd/system/kelto-watchdog.service" ] || fail "a unit was written without systemd"
cp "$root/usr/lib/kelto/kelto-agent" "$work/agent-$v1"

say "the operator's settings reach the agent, which enrolls and connects"
cp "$work/gw/ca.crt" "$root/etc/kelto/ca.crt"
token=$("$devgw" token -data "$work/gw") || die "kelto-devgw token"
settings="{
  \"gatewayURL\": \"wss://127.0.0.1:$gw_port/agent/connect\",
  \"enrollURL\": \"https://127.0.0.1:$gw_port\",
  \"token\": \"$token\",
  \"gatewayCA\": \"/etc/kelto/ca.crt\"
}"
printf '%s\n' "$settings" >"$root/etc/kelto/config.json"
watchdog_runs_agent "$v1"
identity=$(in_root find /var/lib/kelto/identity -printf '%M %u:%g %p\n' | sort)
expect "the enrolled identity" "-rw------- root:root /var/lib/kelto/identity/agent.crt
-rw------- root:root /var/lib/kelto/identity/agent.key
-rw------- root:root /var/lib/kelto/identity/ca.crt
-rw------- root:root /var/lib/kelto/identity/device.id
drwx------ root:root /var/lib/kelto/identity" "$identity"

# A remote update committed in slot B: the package upgrade must land where the watchdog starts.
say "upgrade to $v2 with slot B good"
install -m 0755 "$work/agent-$v1" "$root/var/lib/kelto/bin/slots/B/kelto-agent" 2>/dev/null ||
  { mkdir -p "$root/var/lib/kelto/bin/slots/B" && install -m 0755 "$work/agent-$v1" "$root/var/lib/kelto/bin/slots/B/kelto-agent"; }
printf '{\n  "good": "B",\n  "active": "B",\n  "candidate": "",\n  "phase": "idle",\n  "restartCount": 0\n}' \
  >"$root/var/lib/kelto/state/slots.json"
dpkg_in -i /pkg/new/kelto-agent_"$v2"_amd64.deb /pkg/new/kelto-watchdog_"$v2"_amd64.deb
expect "states after upgrade" "ii $v2
ii $v2" "$(status kelto-agent; status kelto-watchdog)"
expect "the operator's settings after upgrade" "$settings" "$(cat "$root/etc/kelto/config.json")"
expect "no conffile copies beside the settings" "ca.crt
config.json" "$(ls -A "$root/etc/kelto")"
cmp -s "$root/usr/lib/kelto/kelto-agent" "$root/var/lib/kelto/bin/slots/B/kelto-agent" || fail "slot B (good) does not hold the packaged agent $v2"
cmp -s "$work/agent-$v1" "$root/var/lib/kelto/bin/slots/A/kelto-agent" || fail "slot A changed, which is not the good slot"
cmp -s "$work/agent-$v1" "$root/usr/lib/kelto/kelto-agent" && fail "the agents of $v1 and $v2 are the same file"
expect "slots after upgrade" "/var/lib/kelto/bin/slots/A/kelto-agent
/var/lib/kelto/bin/slots/B/kelto-agent" "$(in_root find /var/lib/kelto/bin/slots -type f | sort)"
watchdog_runs_agent "$v2"

say "remove"
dpkg_in -r kelto-watchdog kelto-agent
# The agent stays known until its purge too, for its postrm.
expect "states after remove" "rc $v2
rc $v2" "$(status kelto-watchdog; status kelto-agent)"
expect "the operator's settings after remove" "$settings" "$(cat "$root/etc/kelto/config.json")"
for f in /usr/sbin/kelto-watchdog /usr/lib/kelto /var/lib/kelto/bin /run/kelto; do
  [ ! -e "$root$f" ] || fail "$f is left after remove"
done
kept=$(layout | awk '{print $1, $2, $3}' | grep -v -e '/logs/' -e '/state/')
expect "data directory after remove (logs and state aside)" "$(printf '%s\n' "$identity" \
  "drwx------ root:root /var/lib/kelto/state" \
  "drwxr-xr-x root:root /var/lib/kelto" \
  "drwxr-xr-x root:root /var/lib/kelto/logs" \
  "lrwxrwxrwx root:root /var/lib/kelto/config.json" | sort)" "$kept"

say "purge"
dpkg_in -P kelto-watchdog kelto-agent
expect "states after purge" "" "$(status kelto-watchdog; status kelto-agent)"
# dpkg keeps /etc/kelto for the operator's CA file in it.
expect "what purge leaves: the enrolled identity and the operator's CA file" "$(printf '%s\n' "$before" \
  "drwxr-xr-x root:root /var/lib/kelto" "$identity" "drwxr-xr-x root:root /etc/kelto" \
  "$(in_root stat -c '%A %U:%G %n' /etc/kelto/ca.crt)" | sort)" "$(snapshot)"
rm -rf "$root/var/lib/kelto" "$root/etc/kelto"

# =====================================================================================================
say "with systemd: install $v1"
mkdir -p "$root/run/systemd/system" "$root/run/standin"
# The stand-in keeps whether the unit is enabled and active, and records every call.
cat >"$root/usr/bin/systemctl" <<'EOF'
#!/bin/sh
echo "$*" >>/run/standin/calls
unit=$(for a in "$@"; do case "$a" in -*) ;; *) u=$a ;; esac; done; echo "$u")
case "$1" in
enable) touch "/run/standin/enabled-$unit" ;;
disable) rm -f "/run/standin/enabled-$unit" ;;
start) touch "/run/standin/active-$unit" ;;
stop) rm -f "/run/standin/active-$unit" ;;
is-active) [ -e "/run/standin/active-$unit" ] || exit 3 ;;
esac
exit 0
EOF
chmod 0755 "$root/usr/bin/systemctl"
calls() { cat "$root/run/standin/calls" 2>/dev/null; : >"$root/run/standin/calls"; }
before=$(snapshot)
dpkg_in -i /pkg/old/kelto-agent_"$v1"_amd64.deb /pkg/old/kelto-watchdog_"$v1"_amd64.deb
expect "systemctl calls of the install" "is-active --quiet kelto-watchdog.service
daemon-reload
enable kelto-watchdog.service" "$(calls)"
grep -q "then run: systemctl start kelto-watchdog.service" "$work/dpkg.log" || fail "postinst did not say how to start the service"
expect "the unit" "-rw-r--r-- root:root" "$(in_root stat -c '%A %U:%G' /etc/systemd/system/kelto-watchdog.service)"
unit="# Supervises and safely updates the Kelto agent.
[Unit]
Description=Kelto Watchdog
After=network-online.target
Wants=network-online.target

[Service]
Type=notify
ExecStart=/usr/sbin/kelto-watchdog
Restart=on-failure
RestartSec=5
# A stop signals the watchdog alone, so that it stops its agents itself; whatever is left
# then, and everything after a crash, is killed with the whole control group: the agents and
# all they started. Helpers that must outlive the watchdog run as transient units of their own.
KillMode=mixed

[Install]
WantedBy=multi-user.target"
expect "the unit's text" "$unit" "$(cat "$root/etc/systemd/system/kelto-watchdog.service")"

# What the watchdog's own update leaves behind once it has moved the service to slot B: the drop-in
# pointing the unit at the slot, the rollback unit, the restore script, its state and the slot copies.
plant_self_update() {
  mkdir -p "$root/etc/systemd/system/kelto-watchdog.service.d" "$root/var/lib/kelto/bin/watchdog/B"
  printf '[Service]\nExecStart=\nExecStart=/var/lib/kelto/bin/watchdog/B/kelto-watchdog\n' \
    >"$root/etc/systemd/system/kelto-watchdog.service.d/slot.conf"
  printf '[Unit]\nDescription=rollback\n' >"$root/etc/systemd/system/kelto-wd-rollback.service"
  in_root systemctl enable kelto-wd-rollback.service
  cp "$root/usr/sbin/kelto-watchdog" "$root/var/lib/kelto/bin/watchdog/B/kelto-watchdog"
  printf '{"good":"B","active":"B","candidate":"","phase":"idle"}' >"$root/var/lib/kelto/state/watchdog.json"
  printf '#!/bin/sh\n' >"$root/var/lib/kelto/state/wd-restore.sh"
}

say "with systemd: upgrade to $v2 while the service runs the build of its own update"
in_root systemctl start kelto-watchdog.service
plant_self_update
calls >/dev/null
dpkg_in -i /pkg/new/kelto-agent_"$v2"_amd64.deb /pkg/new/kelto-watchdog_"$v2"_amd64.deb
# The agent is placed with the watchdog stopped; the new watchdog drops the slot it was pointed at and
# is restarted from the package.
expect "systemctl calls of the upgrade" "is-active --quiet kelto-watchdog.service
stop kelto-watchdog.service
start kelto-watchdog.service
disable kelto-wd-rollback.service
daemon-reload
try-restart kelto-watchdog.service" "$(calls)"
expect "the unit after upgrade" "$unit" "$(cat "$root/etc/systemd/system/kelto-watchdog.service")"
for f in /etc/systemd/system/kelto-watchdog.service.d /etc/systemd/system/kelto-wd-rollback.service \
  /var/lib/kelto/state/watchdog.json /var/lib/kelto/state/wd-restore.sh /var/lib/kelto/bin/watchdog; do
  [ ! -e "$root$f" ] || fail "$f is left after the upgrade: the service would not run the packaged watchdog"
done
grep -q "runs the packaged /usr/sbin/kelto-watchdog again" "$work/dpkg.log" || fail "postinst did not say it dropped the self-update"
cmp -s "$root/usr/lib/kelto/kelto-agent" "$root/var/lib/kelto/bin/slots/A/kelto-agent" || fail "slot A does not hold the packaged agent $v2"

say "with systemd: remove after a watchdog self-update"
plant_self_update
calls >/dev/null
dpkg_in -r kelto-watchdog kelto-agent
expect "systemctl calls of the remove" "stop kelto-watchdog.service
disable kelto-wd-rollback.service
disable kelto-watchdog.service
daemon-reload" "$(calls)"
expect "units enabled or active after remove" "" "$(ls "$root/run/standin" | grep -v '^calls$')"
for f in kelto-watchdog.service kelto-watchdog.service.d kelto-wd-rollback.service; do
  [ ! -e "$root/etc/systemd/system/$f" ] || fail "/etc/systemd/system/$f is left after remove"
done
dpkg_in -P kelto-watchdog kelto-agent
expect "systemctl calls of the purge" "" "$(calls)"
expect "what purge leaves with systemd (no identity was made)" "$before" "$(snapshot)"

say "$failures failures, $(($(date +%s) - started))s"
[ $failures -eq 0 ]
