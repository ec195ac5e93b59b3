#!/usr/bin/env bash
# The card-test harness: pcscd with the project's two vpcd readers, and simulated cards in them.
#
#   harness.sh start                 start pcscd with our reader configuration unless one already runs
#   harness.sh stop                  stop the simulators started here, and pcscd if it was started here
#   harness.sh status                say what runs
#   harness.sh sim-start READER FIXTURE [og-cardsim options...]   put a simulated card into reader 0 or 1
#   harness.sh sim-stop READER       pull it out again (ends that simulator)
#   harness.sh restart [SECONDS]     stop the pcscd started here, leave it down that long (default 0),
#                                    and start it again; simulators stay and plug in again by themselves.
#                                    Refused (exit 3) unless the running pcscd was started here.
#
# Readers: "Virtual PCD 00 00" on TCP port 35963 and "Virtual PCD 00 01" on 35964.
# State (pid files, logs, the reader configuration) lives in $OG_HARNESS_DIR (default /tmp/og-harness).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
state=${OG_HARNESS_DIR:-/tmp/og-harness}
build=${OG_BUILD_DIR:-$root/build}
pcscd_socket=/run/pcscd/pcscd.comm
pcscd_pidfile=/run/pcscd/pcscd.pid
vpcd_driver=/usr/lib/pcsc/drivers/serial/libifdvpcd.so

log() { echo "harness: $*" >&2; }

alive() { [ -n "${1:-}" ] && kill -0 "$1" 2>/dev/null; }

pid_from() { [ -f "$1" ] && tr -dc '0-9' <"$1" || true; }

# True while something listens on the TCP port (read from /proc, so no extra tools are needed).
port_listening() {
  local hex
  hex=$(printf '%04X' "$1")
  grep -qE "^ *[0-9]+: [0-9A-F]+:$hex [0-9A-F]+:0000 0A" /proc/net/tcp /proc/net/tcp6 2>/dev/null
}

pcscd_running() {
  [ -S "$pcscd_socket" ] || return 1
  alive "$(pid_from "$pcscd_pidfile")" && return 0
  # On a machine with systemd, the socket unit starts pcscd on the first client.
  command -v systemctl >/dev/null && systemctl is-active --quiet pcscd.socket 2>/dev/null
}

write_reader_config() {
  mkdir -p "$state/reader.conf.d"
  # One vpcd entry gives two slots: "Virtual PCD 00 00" on port 0x8C7B (35963), "... 00 01" on 35964.
  cat >"$state/reader.conf.d/vpcd" <<CONF
FRIENDLYNAME "Virtual PCD"
DEVICENAME   /dev/null:0x8C7B
LIBPATH      $vpcd_driver
CHANNELID    0x8C7B
CONF
}

start() {
  mkdir -p "$state"
  if pcscd_running; then
    log "pcscd already runs; using it"
    if ! port_listening 35963 || ! port_listening 35964; then
      log "warning: nothing listens on the vpcd ports 35963/35964; that pcscd may lack the virtual readers"
    fi
    return 0
  fi
  command -v pcscd >/dev/null || { log "pcscd is not installed"; exit 1; }
  [ -f "$vpcd_driver" ] || { log "the vpcd driver ($vpcd_driver) is not installed"; exit 1; }
  write_reader_config
  # A pid file left by a pcscd that died would make the new one refuse to start.
  if [ -f "$pcscd_pidfile" ] && ! alive "$(pid_from "$pcscd_pidfile")"; then rm -f "$pcscd_pidfile" "$pcscd_socket"; fi
  pcscd --foreground --config "$state/reader.conf.d" </dev/null >"$state/pcscd.log" 2>&1 &
  local pid=$! i
  echo "$pid" >"$state/pcscd.pid"
  for i in $(seq 1 100); do
    if [ -S "$pcscd_socket" ] && port_listening 35963 && port_listening 35964; then
      log "pcscd started (pid $pid), readers on ports 35963 and 35964"
      return 0
    fi
    alive "$pid" || break
    sleep 0.1
  done
  log "pcscd did not come up; its log follows"
  cat "$state/pcscd.log" >&2 || true
  stop_pid "$pid"
  rm -f "$state/pcscd.pid"
  exit 1
}

stop_pid() {
  local pid=$1 i
  alive "$pid" || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for i in $(seq 1 50); do
    alive "$pid" || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
}

sim_start() {
  local reader=${1:?reader 0 or 1} fixture=${2:?fixture name or path}
  shift 2
  case $reader in 0|1) ;; *) log "reader must be 0 or 1"; exit 2 ;; esac
  local bin=${OG_CARDSIM:-$build/og-cardsim}
  [ -x "$bin" ] || { log "no simulator at $bin (build first, or set OG_CARDSIM)"; exit 1; }
  mkdir -p "$state"
  sim_stop "$reader"
  "$bin" --fixture "$fixture" --reader "$reader" "$@" </dev/null >"$state/sim-$reader.log" 2>&1 &
  echo $! >"$state/sim-$reader.pid"
  log "og-cardsim ($fixture) in reader $reader, pid $!"
}

sim_stop() {
  local reader=${1:?reader 0 or 1}
  local pid
  pid=$(pid_from "$state/sim-$reader.pid")
  [ -n "$pid" ] && stop_pid "$pid"
  rm -f "$state/sim-$reader.pid"
}

stop() {
  sim_stop 0
  sim_stop 1
  local pid
  pid=$(pid_from "$state/pcscd.pid")
  if [ -n "$pid" ]; then
    stop_pid "$pid"
    rm -f "$state/pcscd.pid"
    log "pcscd stopped"
  fi
}

restart() {
  local down=${1:-0} pid
  pid=$(pid_from "$state/pcscd.pid")
  # Only a pcscd of our own: another one (the system's) is not ours to stop, and one that
  # does not run would be left running after a restart.
  if ! alive "$pid"; then log "no pcscd started here; not restarting"; exit 3; fi
  stop_pid "$pid"
  rm -f "$state/pcscd.pid"
  log "pcscd stopped for a restart"
  sleep "$down"
  start
}

status() {
  if pcscd_running; then echo "pcscd: running"; else echo "pcscd: not running"; fi
  local r pid
  for r in 0 1; do
    pid=$(pid_from "$state/sim-$r.pid")
    if alive "$pid"; then echo "reader $r: og-cardsim pid $pid"; else echo "reader $r: no simulator started here"; fi
  done
}

case ${1:-} in
  start) start ;;
  stop) stop ;;
  status) status ;;
  sim-start) shift; sim_start "$@" ;;
  sim-stop) shift; sim_stop "$@" ;;
  restart) shift; restart "$@" ;;
  *) echo "usage: $0 start|stop|status|restart [SECONDS]|sim-start READER FIXTURE [options]|sim-stop READER" >&2; exit 2 ;;
esac
