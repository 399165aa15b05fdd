#!/usr/bin/env bash
# Downloads a 1 GiB static file over loopback from Tessaly's listener and from nginx
# (sendfile on) in the same run; prints both throughputs, their ratio and the listener's
# peak RSS growth. Then the time from process start to the listener accepting connections.
# usage: bench/static_download_bench.sh [path/to/tessaly]
set -euo pipefail
cd "$(dirname "$0")/.."
app=${1:-build/src/app/tessaly}
size_mib=${SIZE_MIB:-1024}
runs=${RUNS:-3}
work=$(mktemp -d /tmp/tessaly-bench.XXXXXX)
trap 'kill $app_pid 2>/dev/null; [ -f "$work/nginx/nginx.pid" ] && kill "$(cat "$work/nginx/nginx.pid")" 2>/dev/null; rm -rf "$work"' EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
median() { sort -n | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
hwm_kib() { awk '/^VmHWM:/ {print $2}' "/proc/$1/status"; }

start_app() {
  local port=$1
  mkdir -p "$work/home" "$work/config/tessaly" "$work/tmp"
  printf '[General]\nnetwork_initial_port=%s\nnetwork_max_port_attempts=1\nserver_port=%s\n' "$port" "$port" \
    > "$work/config/tessaly/preferences.ini"
  HOME=$work/home XDG_CONFIG_HOME=$work/config TMPDIR=$work/tmp "$app" --headless \
    > "$work/app.out" 2> "$work/app.err" < /dev/null &
  app_pid=$!
}

wait_listening() {
  local port=$1
  for _ in $(seq 1 2000); do
    if (exec 3<>/dev/tcp/127.0.0.1/"$port") 2>/dev/null; then return 0; fi
    sleep 0.005
  done
  echo "listener did not come up" >&2; return 1
}

# Start-up time: spawn to first accepted connection.
startup=()
for _ in 1 2 3 4 5; do
  port=$(free_port)
  t0=$(date +%s%N)
  start_app "$port"
  wait_listening "$port"
  t1=$(date +%s%N)
  startup+=($(( (t1 - t0) / 1000000 )))
  kill -TERM $app_pid; wait $app_pid 2>/dev/null || true
done
startup_median=$(printf '%s\n' "${startup[@]}" | median)

port=$(free_port)
start_app "$port"
wait_listening "$port"
sleep 0.3
root="$work/tmp/web_assets"
head -c $((size_mib * 1024 * 1024)) /dev/urandom > "$root/bench.bin"
mkdir -p "$work/nginx-root"
ln "$root/bench.bin" "$work/nginx-root/bench.bin"
nginx_port=$(free_port)
bench/nginx_loopback.sh "$work/nginx" "$work/nginx-root" "$nginx_port" > /dev/null
sleep 0.3

base_rss=$(rss_kib $app_pid)
speed() { curl -s -o /dev/null -w '%{speed_download}\n' "$1"; }
ours=() theirs=()
for _ in $(seq 1 "$runs"); do
  ours+=($(speed "http://127.0.0.1:$port/bench.bin"))
  theirs+=($(speed "http://127.0.0.1:$nginx_port/bench.bin"))
done
peak_rss=$(hwm_kib $app_pid)
ours_m=$(printf '%s\n' "${ours[@]}" | median)
theirs_m=$(printf '%s\n' "${theirs[@]}" | median)

awk -v o="$ours_m" -v t="$theirs_m" -v b="$base_rss" -v p="$peak_rss" -v s="$startup_median" -v n="$size_mib" -v r="$runs" 'BEGIN {
  printf "static download of %d MiB over loopback, median of %d runs\n", n, r
  printf "  tessaly: %8.1f MiB/s\n", o / 1048576
  printf "  nginx:   %8.1f MiB/s\n", t / 1048576
  printf "  ratio:   %8.2f\n", o / t
  printf "  listener RSS before %.1f MiB, peak %.1f MiB (growth at most %.1f MiB)\n", b / 1024, p / 1024, (p - b) / 1024
  printf "start-up to accepting connections (headless), median of 5: %d ms\n", s
}'
