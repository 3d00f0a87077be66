#!/usr/bin/env bash
# qz-virtual-key on a shared machine, tried by a second local user (nobody, and a uid without
# an account) while root runs it, in private mount and PID namespaces (pcscd's folders
# private; the machine's pcscd and other suites' pcscds are never touched):
#   - the FIDO node is the --user's alone: mode 0600, opens by anyone else (root included)
#     refused; the card socket is root's;
#   - a run folder another user owns or can write, or below a folder another user owns, is
#     refused, and nothing planted in it is followed (log link, mount-point link, pid file);
#     a reader configuration folder of another user is refused;
#   - stop ends only the server that start started (not a process under a recorded pid
#     that is another program, or the same number at another start time);
#   - start and stop restart the system's pcscd only, not a private pcscd beside it.
# Root only (77). Usage: vk_attacks.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
vk=$build/sim/qz-virtual-key
[ "$(id -u)" -eq 0 ] || { echo "skipped: needs root"; exit 77; }
[ -e /dev/fuse ] || { echo "skipped: no /dev/fuse"; exit 77; }
for tool in pcscd opensc-tool unshare setpriv; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool missing"; exit 77; }
done
[ -d /etc/reader.conf.d ] || { echo "skipped: no /etc/reader.conf.d"; exit 77; }
[ -x "$vk" ] || { echo "skipped: qz-hidfs not built"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"
unshare --mount --pid --fork --mount-proc --propagation private bash -euo pipefail -c '
  vk=$1 work=$2
  trap "echo FAIL: \$BASH_COMMAND" ERR
  fail() { echo "FAIL: $*"; exit 1; }
  as() { local uid=$1; shift; setpriv --reuid="$uid" --regid="$uid" --clear-groups "$@"; }
  can_open() { bash -c "exec 3<>\"\$1\"" _ "$1" 2>/dev/null; }
  export -f can_open
  wait_for() { for _ in $(seq 50); do [ -e "$1" ] && return 0; sleep 0.1; done; return 1; }
  start_time() { local s; s=$(cat "/proc/$1/stat"); s=${s##*) }; set -- $s; echo "${20}"; }
  mkdir -p "$work/conf" "$work/pcscd" "$work/priv/run" "$work/priv/conf"
  mount --bind "$work/conf" /etc/reader.conf.d
  mkdir -p /run/pcscd && mount --bind "$work/pcscd" /run/pcscd

  # The system pcscd of this machine and a private one in a mount namespace of its own.
  unshare --mount --propagation private sh -c "mount --bind $work/priv/run /run/pcscd && exec pcscd -f -c $work/priv/conf" >/dev/null 2>&1 &
  priv=$!
  pcscd
  wait_for /run/pcscd/pcscd.comm && wait_for "$work/priv/run/pcscd.comm" || fail "pcscds did not start"
  system_before=$(pidof pcscd | tr " " "\n" | grep -vx "$priv")

  # ---- the key of user nobody
  export QZ_VK_RUN_DIR=$work/run
  "$vk" start --user nobody "$work/key.json" >/dev/null
  kill -0 "$priv" 2>/dev/null || fail "start killed the private pcscd"
  ! kill -0 "$system_before" 2>/dev/null || fail "start did not restart the system pcscd"
  for _ in $(seq 30); do opensc-tool -l 2>/dev/null | grep -q "QZ Key FIDO CCID 00 00" && break; sleep 0.2; done
  opensc-tool -l | grep -q "QZ Key FIDO CCID 00 00" || fail "reader not listed by the restarted system pcscd"
  node=$work/run/hid/hidraw0
  [ "$(stat -c "%u %a" "$node")" = "65534 600" ] || fail "node is $(stat -c "%u %a" "$node")"
  as 65534 bash -c "can_open \"\$1\"" _ "$node" || fail "the owner cannot open the node"
  ! can_open "$node" || fail "root opened the node of nobody"
  ! as 4242 bash -c "can_open \"\$1\"" _ "$node" || fail "another user opened the node"
  mode=$(stat -c %a "$work/run/card.sock")
  (( (8#$mode & 8#077) == 0 )) || fail "card socket mode $mode"

  # stop ends only its own server: a recorded pid of another program, or at another start
  # time, is left alone.
  real=$(cat "$work/run/hidfs.pid")
  sleep 600 &
  other=$!
  for record in "$other $(start_time "$other")" "$other" "${real%% *} 1"; do
    echo "$record" >"$work/run/hidfs.pid"
    rc=0; "$vk" status >/dev/null || rc=$?
    [ "$rc" -eq 3 ] || fail "status believes the record \"$record\""
  done
  echo "$other $(start_time "$other")" >"$work/run/hidfs.pid"
  "$vk" stop >/dev/null
  kill -0 "$other" 2>/dev/null || fail "stop killed a process it did not start"
  kill "${real%% *}" 2>/dev/null || true  # (the real server, left running by that stop)
  sleep 0.5; umount -l "$work/run/hid" 2>/dev/null || true
  kill -0 "$priv" 2>/dev/null || fail "stop killed the private pcscd"

  # ---- run folders another user controls
  shared=$work/shared
  mkdir -m 1777 "$shared"
  echo keep >"$work/victim"
  mkdir "$work/victimdir"
  sleep 600 &
  bystander=$!
  plant() {  # plants in folder $1 (as whoever runs it) links to the victims and a pid file
    ln -s "$work/victim" "$1/server.log"
    ln -s "$work/victimdir" "$1/hid"
    echo "$bystander $(start_time "$bystander")" >"$1/hidfs.pid"
  }
  export -f plant start_time
  export work bystander
  as 65534 bash -c "mkdir \"\$1/a\" && plant \"\$1/a\"" _ "$shared"   # owned by nobody
  mkdir -m 0777 "$shared/b" && as 65534 bash -c "plant \"\$1/b\"" _ "$shared"  # writable by all
  as 65534 mkdir "$shared/c"  # the folder above belongs to nobody
  for dir in "$shared/a" "$shared/b" "$shared/c/run"; do
    rc=0; QZ_VK_RUN_DIR=$dir "$vk" start "$work/key.json" >"$work/out" 2>&1 || rc=$?
    [ "$rc" -ne 0 ] || fail "started in $dir"
    grep -q "not safe" "$work/out" || fail "start in $dir: $(cat "$work/out")"
    rc=0; QZ_VK_RUN_DIR=$dir "$vk" stop >/dev/null 2>&1 || rc=$?
    [ "$rc" -ne 0 ] || fail "stop ran in $dir"
  done
  [ "$(cat "$work/victim")" = keep ] || fail "a planted log link was followed"
  ! mountpoint -q "$work/victimdir" || fail "FUSE mounted over a planted link"
  [ ! -e "$shared/c/run" ] || fail "created a run folder below another user s folder"
  kill -0 "$bystander" 2>/dev/null || fail "a planted pid was killed"
  # A state file planted as a link in a shared folder is refused, not followed.
  as 65534 ln -s "$work/victim.json" "$shared/key.json"
  rc=0; QZ_VK_RUN_DIR=$shared/f "$vk" start "$shared/key.json" >"$work/out" 2>&1 || rc=$?
  [ "$rc" -ne 0 ] && grep -q "symbolic link" "$work/out" || fail "state link: $(cat "$work/out")"
  [ ! -e "$work/victim.json" ] || fail "a planted state link was followed"
  QZ_VK_RUN_DIR=$shared/f "$vk" stop >/dev/null
  # A reader configuration folder of another user: pcscd would load what it names.
  as 65534 mkdir "$shared/conf"
  rc=0; QZ_VK_READER_CONF_DIR=$shared/conf QZ_VK_RUN_DIR=$shared/e "$vk" start "$work/key.json" >"$work/out" 2>&1 || rc=$?
  [ "$rc" -ne 0 ] && grep -q "not safe" "$work/out" || fail "conf folder of nobody: $(cat "$work/out")"
  # A run folder that does not exist yet in a shared place: made by start, for root alone.
  QZ_VK_RUN_DIR=$shared/d "$vk" start "$work/key2.json" >/dev/null
  [ "$(stat -c "%u %a" "$shared/d")" = "0 755" ] || fail "run folder made as $(stat -c "%u %a" "$shared/d")"
  QZ_VK_RUN_DIR=$shared/d "$vk" stop >/dev/null
  kill -0 "$priv" 2>/dev/null || fail "the private pcscd did not survive"
  kill "$other" "$bystander" "$priv" 2>/dev/null || true
' _ "$vk" "$work"
echo "virtual key attacks refused"
