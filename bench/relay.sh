#!/usr/bin/env bash
# The station behind Icecast on one machine: sondrix-cast pushes to an Icecast master, two
# Icecast relays pull from it, and the load client's listeners are spread over the relays.
# Prints the listeners each server held, the station's CPU without and with them, and the
# servers' CPU per listener-hour. See docs/SCALING.md.
#
# Environment: LISTENERS (2000, over both relays), DURATION (60 s, ramp included), RAMP
# (connections/s; by default the ramp takes the first third of the run), BUILD_DIR (build),
# SONDRIX_CAST, LOAD_CLIENT, ICECAST (icecast2), ICECAST_USER (icecast2), KEEP_TMP=1.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
LISTENERS=${LISTENERS:-2000}
DURATION=${DURATION:-60}
RAMP=${RAMP:-$(awk -v n="$LISTENERS" -v d="$DURATION" 'BEGIN {printf "%.0f", n * 3 / d / 2 + 0.5}')}
BUILD_DIR=${BUILD_DIR:-$root/build}
SONDRIX_CAST=${SONDRIX_CAST:-$BUILD_DIR/apps/cast/sondrix-cast}
LOAD_CLIENT=${LOAD_CLIENT:-$BUILD_DIR/bench/sondrix-listener-load}
ICECAST=${ICECAST:-icecast2}
ICECAST_USER=${ICECAST_USER:-icecast2}
PASSWORD=benchpw

BENCH_NAME=relay.sh
# shellcheck source=bench_lib.sh
source "$here/bench_lib.sh"

[ -x "$SONDRIX_CAST" ] || die "no sondrix-cast at $SONDRIX_CAST (build the sondrix-cast target)"
[ -x "$LOAD_CLIENT" ] || die "no load client at $LOAD_CLIENT (build sondrix-listener-load)"
command -v "$ICECAST" >/dev/null || die "$ICECAST is not installed"
command -v ffmpeg >/dev/null || die "ffmpeg is needed"
ulimit -n "$(ulimit -Hn)"
[ "$(ulimit -n)" = unlimited ] || [ "$(ulimit -n)" -gt $((LISTENERS + 200)) ] ||
  die "open-file limit $(ulimit -n) is too low for $LISTENERS listeners"

mp3="$work/tone.mp3"
ffmpeg -nostdin -v error -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=$((DURATION + 180))" \
  -ac 2 -c:a libmp3lame -b:a 128k -metadata artist=Bench -metadata title=Tone -y "$mp3" ||
  die "could not make the test MP3"

# start_icecast NAME TEMPLATE PORT [MASTER_PORT]: one server from docs/icecast; prints its pid.
start_icecast() {
  local name=$1 template=$2 port=$3 master=${4:-0} dir="$work/$1"
  mkdir -p "$dir/log"
  sed -e "s|@PORT@|$port|" -e "s|@BIND_ADDRESS@|127.0.0.1|" -e "s|@HOSTNAME@|127.0.0.1|" \
    -e "s|@ADMIN_EMAIL@|bench@localhost|" -e "s|@CLIENTS@|$((LISTENERS + 100))|" \
    -e "s|@SOURCE_PASSWORD@|$PASSWORD|" -e "s|@ADMIN_PASSWORD@|$PASSWORD|" \
    -e "s|@LOGDIR@|$dir/log|" -e "s|@MASTER_HOST@|127.0.0.1|" -e "s|@MASTER_PORT@|$master|" \
    "$root/docs/icecast/$template" >"$dir/icecast.xml"
  local launch=("$ICECAST" -c "$dir/icecast.xml")
  if [ "$(id -u)" = 0 ]; then
    # Icecast will not run as root; setpriv keeps the process id, so it is still ours to watch.
    chown -R "$ICECAST_USER" "$dir/log"
    launch=(setpriv --reuid="$ICECAST_USER" --regid="$(id -gn "$ICECAST_USER")" --clear-groups
      "${launch[@]}")
  fi
  "${launch[@]}" >"$dir/out.log" 2>&1 &
  echo $!
}

cpu_of() { proc_sample "$1" | cut -d' ' -f1; }

master_port=$(free_port)
master=$(start_icecast master master.xml "$master_port")
pids+=("$master")
sleep 1
kill -0 "$master" 2>/dev/null || die "the master did not start: $(cat "$work/master/out.log")"

station_port=$(free_port)
"$SONDRIX_CAST" --port "$station_port" --address 127.0.0.1 --name Bench --no-mp3 \
  --icecast "icecast://source:$PASSWORD@127.0.0.1:$master_port/live" "$mp3" >"$work/station.log" 2>&1 &
station=$!
pids+=("$station")
wait_ready "http://127.0.0.1:$master_port/live" "$master" ||
  die "the station's push did not reach the master: $(cat "$work/station.log")"

relay_ports=()
relays=()
for n in 1 2; do
  port=$(free_port)
  while [ "$port" = "$master_port" ] || [ "$port" = "$station_port" ]; do port=$(free_port); done
  pid=$(start_icecast "relay$n" relay.xml "$port" "$master_port")
  pids+=("$pid")
  relay_ports+=("$port")
  relays+=("$pid")
done
for n in 0 1; do
  wait_ready "http://127.0.0.1:${relay_ports[$n]}/live" "${relays[$n]}" ||
    die "relay $((n + 1)) did not pull the mount: $(cat "$work/relay$((n + 1))/log/error.log")"
done

sleep 5
say "station CPU with no listener on the relays (20 s)"
s0=$(cpu_of "$station")
sleep 20
s1=$(cpu_of "$station")
idle_rate=$(awk -v a="$s0" -v b="$s1" 'BEGIN {printf "%.4f", (b - a) / 20}')

say "loading $LISTENERS listeners over the two relays for $DURATION s"
m0=$(cpu_of "$master")
r0=()
for pid in "${relays[@]}"; do r0+=("$(cpu_of "$pid")"); done
s2=$(cpu_of "$station")
start=$(date +%s.%N)
clients=()
for n in 0 1; do
  "$LOAD_CLIENT" --port "${relay_ports[$n]}" --path /live --style plain \
    --listeners $((LISTENERS / 2)) --stall 0 --duration "$DURATION" --ramp "$RAMP" \
    --bitrate 128 --quiet >"$work/load$n.out" 2>"$work/load$n.err" &
  clients+=("$!")
  pids+=("$!")
done
# Station and master, sampled while the load is at its height.
(sleep "$(awk -v d="$DURATION" 'BEGIN {print d - 2}')"
  ss -Htn state established "( sport = :$master_port )" | wc -l) >"$work/master.open" &
pids+=("$!")
for c in "${clients[@]}"; do wait "$c" || say "a load client failed"; done
end=$(date +%s.%N)
s3=$(cpu_of "$station")
m1=$(cpu_of "$master")
r1=()
for pid in "${relays[@]}"; do r1+=("$(cpu_of "$pid")"); done
wall=$(awk -v a="$start" -v b="$end" 'BEGIN {print b - a}')
load_rate=$(awk -v a="$s2" -v b="$s3" -v w="$wall" 'BEGIN {printf "%.4f", (b - a) / w}')

echo
echo "$LISTENERS listeners over 2 relays, ${DURATION} s, ramp $RAMP/s per relay," \
  "$(nproc) cores shared by everything"
printf "%-9s %10s %10s %12s %9s\n" server listeners starved cpu-s/lh cpu%
held_total=0
for n in 0 1; do
  out="$work/load$n.out"
  cat "$out" >&2
  held=$(kv held "$out")
  held_total=$((held_total + held))
  lh=$(awk -v s="$(kv listener_seconds "$out")" 'BEGIN {print s / 3600}')
  awk -v n="relay$((n + 1))" -v held="$held" -v starved="$(kv starved "$out")" -v lh="$lh" \
    -v a="${r0[$n]}" -v b="${r1[$n]}" -v w="$wall" 'BEGIN {
      printf "%-9s %10s %10s %12.2f %8.1f%%\n", n, held, starved, (lh > 0 ? (b - a) / lh : 0),
        100 * (b - a) / w }'
done
awk -v open="$(cat "$work/master.open" 2>/dev/null || echo '?')" -v a="$m0" -v b="$m1" -v w="$wall" \
  'BEGIN { printf "%-9s %10s %10s %12s %8.1f%%\n", "master", open, "-", "-", 100 * (b - a) / w }'
awk -v i="$idle_rate" -v l="$load_rate" 'BEGIN {
  printf "%-9s %10s %10s %12s %8.1f%%  (no relay listener: %.1f%%)\n", "station", 1, "-", "-",
    100 * l, 100 * i }'
echo "listeners: held at the end (master: its open connections, the two relays'; station:"
echo "its one push); cpu-s/lh: the relay's CPU seconds per listener-hour it served; cpu%:"
echo "share of one core over the load. The load client runs on the same cores."
