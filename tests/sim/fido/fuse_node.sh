# Sourced by the fido2-token checks: the simulated key's FIDO node served over FUSE in a
# temporary folder. Needs $hidfs (the qz-hidfs program). Sets $work (removed at exit) and
# $node; start_server PROFILE STATE serves STATE until stop_server (also run at exit).
work=$(mktemp -d)
server=""
stop_server() {
  [ -n "$server" ] || return 0
  kill -TERM "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  server=""
  umount -l "$work/mnt" 2>/dev/null || true
}
trap 'stop_server; rm -rf "$work"' EXIT
mkdir -p "$work/mnt"
node=$work/mnt/hidraw0
start_server() {
  "$hidfs" --profile "$1" "$work/mnt" "$2" 2>"$work/hidfs.log" &
  server=$!
  for _ in $(seq 50); do [ -e "$node" ] && return 0; sleep 0.1; done
  cat "$work/hidfs.log"; exit 1
}
