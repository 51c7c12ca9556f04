#!/usr/bin/env bash
# Listener capacity: the same listener load against sondrix-cast, our network sink alone and
# Icecast 2, all on this machine, one after the other; prints one table. See bench/README.md.
#
# Environment: LISTENERS (10000), STALL (0.1), DURATION (60 s, ramp included),
# RAMP (connections/s; by default the ramp takes the first third of the run),
# SERVERS ("sondrix sondrix-mp3 netsink icecast"; "mp3-cost" measures the MP3 encoder alone),
# BUILD_DIR (build), SONDRIX_CAST (path of sondrix-cast),
# SINK_FEED (path of sondrix-sink-feed),
# SONDRIX_STYLE (mmsh | plain), LOAD_CLIENT (path of sondrix-listener-load),
# ICECAST (icecast2), ICECAST_USER (icecast2), KEEP_TMP (1 keeps the work folder),
# PROBE (200 listeners of a second, lightly loaded client measuring time to first byte; 0 = off).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
LISTENERS=${LISTENERS:-10000}
STALL=${STALL:-0.1}
DURATION=${DURATION:-60}
RAMP=${RAMP:-$(awk -v n="$LISTENERS" -v d="$DURATION" 'BEGIN {printf "%.0f", n * 3 / d + 0.5}')}
SERVERS=${SERVERS:-"sondrix sondrix-mp3 netsink icecast"}
PROBE=${PROBE:-200}
BUILD_DIR=${BUILD_DIR:-$root/build}
LOAD_CLIENT=${LOAD_CLIENT:-$BUILD_DIR/bench/sondrix-listener-load}
SONDRIX_STYLE=${SONDRIX_STYLE:-mmsh}
ICECAST=${ICECAST:-icecast2}
ICECAST_USER=${ICECAST_USER:-icecast2}
if [ -z "${SONDRIX_CAST:-}" ]; then
  SONDRIX_CAST=$(find "$BUILD_DIR" -name sondrix-cast -type f -perm -u+x 2>/dev/null | head -n 1)
fi

BENCH_NAME=listeners.sh
# shellcheck source=bench_lib.sh
source "$here/bench_lib.sh"

[ -x "$LOAD_CLIENT" ] || die "no load client at $LOAD_CLIENT (build the sondrix-listener-load target)"
command -v ffmpeg >/dev/null || die "ffmpeg is needed"
# Both the servers and the load client need a descriptor per listener.
ulimit -n "$(ulimit -Hn)"
[ "$(ulimit -n)" = unlimited ] || [ "$(ulimit -n)" -gt $((LISTENERS + 200)) ] ||
  die "open-file limit $(ulimit -n) is too low for $LISTENERS listeners"

# A 128 kbit/s MP3 long enough for the whole run, made here.
mp3="$work/tone.mp3"
seconds=$((${DURATION%.*} + 120))
ffmpeg -nostdin -v error -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=$seconds" \
  -f lavfi -i "sine=frequency=660:sample_rate=44100:duration=$seconds" \
  -filter_complex "[0:a][1:a]join=inputs=2:channel_layout=stereo" \
  -c:a libmp3lame -b:a 128k -y "$mp3" || die "could not make the test MP3"

results=()

# measure NAME SERVER_PID URL_PATH PORT STYLE: idle baseline, then the load with samples.
measure() {
  local name=$1 pid=$2 path=$3 port=$4 style=$5
  local out="$work/$name.load" samples="$work/$name.samples"
  sleep 3 # let the join of the readiness probe settle
  local base cpu0 rss0 cpu1
  base=$(proc_sample "$pid") || {
    say "$name is gone before the load"
    return 1
  }
  cpu0=${base% *}
  rss0=${base#* }
  sleep 5
  cpu1=$(proc_sample "$pid" | cut -d' ' -f1)
  local idle_rate
  idle_rate=$(awk -v a="$cpu0" -v b="$cpu1" 'BEGIN {printf "%.4f", (b - a) / 5}')
  say "$name: idle CPU ${idle_rate} s/s, RSS ${rss0} KiB; loading $LISTENERS listeners"

  (while sample=$(proc_sample "$pid"); do
    echo "$sample"
    sleep 1
  done) >"$samples" &
  local sampler=$!
  pids+=("$sampler")
  # The server's own count of open connections, taken just before the load ends: it also sees
  # the stalled listeners it has given up on, which the client often cannot.
  (sleep "$(awk -v d="$DURATION" 'BEGIN {print (d > 2 ? d - 1 : d / 2)}')"
    ss -Htn state established "( sport = :$port )" | wc -l) >"$work/$name.open" &
  pids+=("$!")
  local start end client
  start=$(date +%s.%N)
  "$LOAD_CLIENT" --port "$port" --path "$path" --style "$style" --listeners "$LISTENERS" \
    --stall "$STALL" --duration "$DURATION" --ramp "$RAMP" --bitrate 128 >"$out" &
  client=$!
  pids+=("$client")
  # A second client, nearly idle, joins a few listeners a second through the run: what a new
  # listener meets while the server carries the load, without the big client's own queue.
  local probe=""
  if [ "$PROBE" -gt 0 ] && [ "${DURATION%.*}" -gt 8 ]; then
    (sleep 2
      exec "$LOAD_CLIENT" --port "$port" --path "$path" --style "$style" --listeners "$PROBE" \
        --stall 0 --duration $((${DURATION%.*} - 4)) \
        --ramp "$(awk -v n="$PROBE" -v d="${DURATION%.*}" 'BEGIN {printf "%.2f", n / (d - 6)}')" \
        --bitrate 128 --quiet) >"$work/$name.probe" &
    probe=$!
    pids+=("$probe")
  fi
  wait "$client" || say "the load client failed"
  [ -z "$probe" ] || wait "$probe" || say "the probe client failed"
  end=$(date +%s.%N)
  stop_pid "$client"
  local last
  last=$(proc_sample "$pid") || last=$(tail -n 1 "$samples")
  stop_pid "$sampler"
  cat "$out" >&2

  local cpu2 wall peak_rss
  cpu2=${last% *}
  wall=$(awk -v a="$start" -v b="$end" 'BEGIN {printf "%.3f", b - a}')
  peak_rss=$( (cat "$samples"; echo "$last") | awk 'BEGIN {m = 0} $2 > m {m = $2} END {print m}')
  local held dropped refused failed starved underrun p50 p99 lsec sconn scut
  held=$(kv held "$out")
  dropped=$(kv dropped "$out")
  refused=$(kv refused "$out")
  failed=$(($(kv connect_failed "$out") + $(kv no_first_byte "$out")))
  starved=$(kv starved "$out")
  underrun=$(kv underrun_listeners "$out")
  p50=$(kv ttfb_p50_ms "$out")
  p99=$(kv ttfb_p99_ms "$out")
  ans99=$(kv answer_p99_ms "$out")
  local probe99=0
  [ ! -s "$work/$name.probe" ] || probe99=$(kv ttfb_p99_ms "$work/$name.probe")
  lsec=$(kv listener_seconds "$out")
  # The server's CPU and memory serve the probe's listeners too.
  [ ! -s "$work/$name.probe" ] ||
    lsec=$(awk -v a="$lsec" -v b="$(kv listener_seconds "$work/$name.probe")" 'BEGIN {print a + b}')
  sconn=$(kv stalled_connected "$out")
  scut=$(kv stalled_cut "$out")
  local healthy client_pct
  healthy=$(kv healthy "$out")
  client_pct=$(awk -v c="$(kv client_cpu_s "$out")" -v e="$(kv elapsed_s "$out")" \
    'BEGIN {printf "%.0f", (e > 0 ? 100 * c / e : 0)}')
  # Memory is held for every listener still on, the stalled ones included.
  local on
  on=$(cat "$work/$name.open" 2>/dev/null || true)
  [ -n "$on" ] || on=$((held + sconn - scut))
  results+=("$(awk -v n="$name" -v held="$held" -v healthy="$healthy" -v on="$on" \
    -v cpu="$(awk -v a="$cpu1" -v b="$cpu2" 'BEGIN {print b - a}')" -v idle="$idle_rate" \
    -v wall="$wall" -v lsec="$lsec" -v rss0="$rss0" -v rss="$peak_rss" -v p50="$p50" \
    -v p99="$p99" -v ans99="$ans99" -v probe99="$probe99" -v dropped="$dropped" -v refused="$refused" -v failed="$failed" \
    -v starved="$starved" -v underrun="$underrun" -v sconn="$sconn" -v scut="$scut" \
    -v client="$client_pct" 'BEGIN {
      lh = lsec / 3600
      gross = lh > 0 ? cpu / lh : 0
      net = lh > 0 ? (cpu - idle * wall) / lh : 0
      per = on > 0 ? (rss - rss0) / on : 0
      printf "%-11s %7s/%-6s %8.2f %8.2f %9.1f %8.1f %8.1f %7.1f %8.1f %7d %7d %7d %7d %5d/%-5d %8d %7d\n",
        n, held, healthy, gross, net, per, p50, p99, ans99, probe99, dropped, refused + failed, starved,
        underrun, scut, sconn, on, client
    }')")
}

# run_sondrix NAME PATH STYLE [OPTIONS...]: sondrix-cast under the load on one of its flavours.
run_sondrix() {
  local name=$1 path=$2 style=$3
  shift 3
  if [ -z "$SONDRIX_CAST" ] || [ ! -x "$SONDRIX_CAST" ]; then
    say "sondrix-cast not found (set SONDRIX_CAST or build it): skipping our server"
    return 0
  fi
  local port
  port=$(free_port)
  "$SONDRIX_CAST" --port "$port" --bitrate 128 --max-listeners $((LISTENERS + PROBE + 100)) \
    --name "Bench" --address 127.0.0.1 "$@" "$mp3" >"$work/$name.log" 2>&1 &
  local pid=$!
  pids+=("$pid")
  if ! wait_ready "http://127.0.0.1:$port$path" "$pid"; then
    say "sondrix-cast did not start serving; its log:"
    cat "$work/$name.log" >&2
    stop_pid "$pid"
    return 0
  fi
  measure "$name" "$pid" "$path" "$port" "$style" || true
  stop_pid "$pid"
}

# The second encoder's cost: sondrix-cast's CPU with no listener, without and with the MP3
# flavour, 30 s each after a settling pause.
run_mp3_cost() {
  [ -x "${SONDRIX_CAST:-}" ] || {
    say "sondrix-cast not found: skipping the encoder cost"
    return 0
  }
  local rates=()
  for flag in --no-mp3 ""; do
    local port pid
    port=$(free_port)
    # shellcheck disable=SC2086
    "$SONDRIX_CAST" --port "$port" --address 127.0.0.1 $flag "$mp3" >"$work/cost.log" 2>&1 &
    pid=$!
    pids+=("$pid")
    wait_ready "http://127.0.0.1:$port/" "$pid" || {
      cat "$work/cost.log" >&2
      return 0
    }
    sleep 5
    local a b
    a=$(proc_sample "$pid" | cut -d' ' -f1)
    sleep 30
    b=$(proc_sample "$pid" | cut -d' ' -f1)
    rates+=("$(awk -v a="$a" -v b="$b" 'BEGIN {printf "%.4f", (b - a) / 30}')")
    stop_pid "$pid"
  done
  mp3_cost_line=$(awk -v w="${rates[0]}" -v m="${rates[1]}" 'BEGIN {
    printf "encoders: WMA alone %.2f %% of a core, WMA + MP3 %.2f %%: the MP3 encoder %.2f %%",
      100 * w, 100 * m, 100 * (m - w)}')
  say "$mp3_cost_line"
}
mp3_cost_line=""

# Our network sink alone (sondrix-sink-feed), fed WMA by an ffmpeg encoder in its own process.
run_netsink() {
  local feed=${SINK_FEED:-$BUILD_DIR/bench/sondrix-sink-feed}
  if [ ! -x "$feed" ]; then
    say "no sondrix-sink-feed at $feed: skipping the bare network sink"
    return 0
  fi
  local port fifo="$work/netsink.asf"
  port=$(free_port)
  mkfifo "$fifo"
  ffmpeg -nostdin -v error -re -stream_loop -1 -i "$mp3" -c:a wmav2 -b:a 128k -f asf \
    -packet_size 3200 -flush_packets 1 -y "$fifo" 2>"$work/encoder.log" &
  local encoder=$!
  pids+=("$encoder")
  "$feed" --port "$port" --max-listeners $((LISTENERS + PROBE + 100)) <"$fifo" >"$work/netsink.log" 2>&1 &
  local pid=$!
  pids+=("$pid")
  if ! wait_ready "http://127.0.0.1:$port/" "$pid"; then
    say "the network sink did not start serving:"
    cat "$work/netsink.log" "$work/encoder.log" >&2
  else
    measure netsink "$pid" / "$port" "$SONDRIX_STYLE" || true
  fi
  stop_pid "$pid"
  stop_pid "$encoder"
}

run_icecast() {
  command -v "$ICECAST" >/dev/null || {
    say "$ICECAST not installed: skipping Icecast"
    return 0
  }
  local port dir="$work/icecast"
  port=$(free_port)
  mkdir -p "$dir/log"
  cat >"$dir/icecast.xml" <<EOF
<icecast>
  <location>bench</location>
  <admin>bench@localhost</admin>
  <limits>
    <clients>$((LISTENERS + PROBE + 100))</clients>
    <sources>2</sources>
    <queue-size>524288</queue-size>
    <client-timeout>30</client-timeout>
    <header-timeout>15</header-timeout>
    <source-timeout>10</source-timeout>
    <burst-on-connect>1</burst-on-connect>
    <burst-size>51200</burst-size>
  </limits>
  <authentication>
    <source-password>benchpw</source-password>
    <admin-user>admin</admin-user>
    <admin-password>benchpw</admin-password>
  </authentication>
  <hostname>127.0.0.1</hostname>
  <listen-socket>
    <port>$port</port>
    <bind-address>127.0.0.1</bind-address>
  </listen-socket>
  <fileserve>1</fileserve>
  <paths>
    <basedir>/usr/share/icecast2</basedir>
    <logdir>$dir/log</logdir>
    <webroot>/usr/share/icecast2/web</webroot>
    <adminroot>/usr/share/icecast2/admin</adminroot>
  </paths>
  <logging>
    <accesslog>access.log</accesslog>
    <errorlog>error.log</errorlog>
    <loglevel>2</loglevel>
  </logging>
  <security>
    <chroot>0</chroot>
  </security>
</icecast>
EOF
  local launch=("$ICECAST" -c "$dir/icecast.xml")
  if [ "$(id -u)" = 0 ]; then
    # Icecast will not run as root; setpriv keeps the process id, so it is still ours to watch.
    chown -R "$ICECAST_USER" "$dir/log"
    local group
    group=$(id -gn "$ICECAST_USER")
    launch=(setpriv --reuid="$ICECAST_USER" --regid="$group" --clear-groups "${launch[@]}")
  fi
  "${launch[@]}" >"$work/icecast.out" 2>&1 &
  local pid=$!
  pids+=("$pid")
  sleep 1
  kill -0 "$pid" 2>/dev/null || {
    say "icecast2 did not start:"
    cat "$work/icecast.out" "$dir/log/error.log" >&2 2>/dev/null || true
    return 0
  }
  # The source: the same 128 kbit/s MP3, copied (not re-encoded), at its own pace.
  ffmpeg -nostdin -v error -re -stream_loop -1 -i "$mp3" -c:a copy -content_type audio/mpeg \
    -f mp3 "icecast://source:benchpw@127.0.0.1:$port/s" >"$work/source.log" 2>&1 &
  local source=$!
  pids+=("$source")
  if ! wait_ready "http://127.0.0.1:$port/s" "$pid"; then
    say "the Icecast mount did not come up:"
    cat "$work/source.log" "$dir/log/error.log" >&2 2>/dev/null || true
  else
    measure icecast "$pid" /s "$port" plain || true
  fi
  stop_pid "$source"
  stop_pid "$pid"
}

for server in $SERVERS; do
  case $server in
  sondrix) run_sondrix sondrix / "$SONDRIX_STYLE" ;;
  sondrix-mp3) run_sondrix sondrix-mp3 /stream.mp3 plain ;;
  mp3-cost) run_mp3_cost ;;
  netsink) run_netsink ;;
  icecast) run_icecast ;;
  *) say "unknown server $server" ;;
  esac
done

echo
echo "$LISTENERS listeners ($STALL of them stalled), ${DURATION} s, ramp $RAMP/s," \
  "$(nproc) cores shared by client and server"
printf "%-11s %14s %8s %8s %9s %8s %8s %7s %8s %7s %7s %7s %7s %11s %8s %7s\n" server \
  "held/healthy" "cpu-s/lh" "net/lh" "KiB/lsn" "ttfb50" "ttfb99" "ans99" "probe99" dropped "failed" starved \
  underrn "stall-cut" "srv-open" "client%"
for r in "${results[@]}"; do
  echo "$r"
done
[ -z "$mp3_cost_line" ] || echo "$mp3_cost_line"
echo "cpu-s/lh: server CPU seconds per listener-hour over the load; net/lh: the same less the"
echo "server's idle CPU rate (its encoder, for sondrix-cast); KiB/lsn: peak RSS growth per open"
echo "connection the server held; ttfb in ms; ans99: p99 from the request sent to the first"
echo "byte (ttfb less the connect and the client's delay in asking); probe99: ttfb p99 of the"
echo "probe client's PROBE listeners; failed: refused, no connection or no first byte;"
echo "stall-cut: stalled listeners seen cut by the client / connected; srv-open: connections"
echo "the server had open 1 s before the end (stalled ones included); client%: the load"
echo "client's own CPU share of one core (near 100 = the client, not the server, is the limit)."
