# Helpers shared by the benchmark scripts; sourced, after `set -euo pipefail`.
# Sets bench_root and work (a scratch folder), and cleans up on exit: every pid
# added to `pids` is killed and the scratch folder removed.
bench_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
work=$(mktemp -d)
pids=()
bench_cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap bench_cleanup EXIT

# require CMD PACKAGE...: pairs of a command and the Debian package that has
# it; names every one missing at once, then stops.
require() {
  local missing=()
  while (($#)); do
    command -v "$1" >/dev/null || missing+=("$2 (for $1)")
    shift 2
  done
  if ((${#missing[@]})); then
    echo "bench: missing: ${missing[*]}; install with apt-get install ${missing[*]%% *}" >&2
    exit 1
  fi
}

# bench_build BUILD_DIR TARGET...: configure with the benchmarks on, build only the targets.
bench_build() {
  local build=$1
  shift
  cmake -S "$bench_root" -B "$build" -G Ninja -DBUILD_BENCH=ON >/dev/null
  cmake --build "$build" --target "$@" >/dev/null
}

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

wait_port() {
  for _ in $(seq 200); do
    if (echo >/dev/tcp/127.0.0.1/"$1") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "bench: nothing listens on $1" >&2
  return 1
}

# Each side of an idle-connection test holds thousands of descriptors.
raise_nofile() {
  local hard
  hard=$(ulimit -Hn)
  if [[ $hard == unlimited || $hard -gt 65536 ]]; then ulimit -n 65536; else ulimit -n "$hard"; fi
}

rss_kib() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }

# start_nginx NAME WORKERS CPUS SERVER_BLOCKS: nginx in $work/NAME with the
# given server blocks, in the foreground of a background job (pid in
# nginx_pid), pinned to CPUS unless that is empty; waits for none of its ports.
start_nginx() {
  local dir=$work/$1 pin=()
  [[ -n $3 ]] && pin=(taskset -c "$3")
  mkdir -p "$dir"
  cat >"$dir/nginx.conf" <<CONF
worker_processes $2;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 20000; }
http {
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
$4
}
CONF
  "${pin[@]}" /usr/sbin/nginx -p "$dir" -c "$dir/nginx.conf" -g 'daemon off;' &
  nginx_pid=$!
  pids+=("$nginx_pid")
}
