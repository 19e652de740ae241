#!/usr/bin/env bash
# Runs nginx on loopback for the tests, the benchmark and `make demo`, with a
# configuration of its own in a directory, until it is told to stop.
#
#   https-server.sh <dir> <port>...
#
# <dir>/server.conf holds what goes inside nginx's http block: the server
# blocks with their listen lines, certificates and locations. The script
# writes <dir>/nginx.conf around it (in the foreground, one process, logs and
# temporary files under <dir>), starts nginx and waits until every <port> on
# 127.0.0.1 takes connections. Then it prints the line "listening" on
# standard output and stays until it gets SIGTERM or SIGINT, or nginx ends;
# either way nginx is stopped before it exits. When nginx ends early or does
# not start listening, nginx's messages go to standard error, "listening" is
# never printed and the exit status is 1.
#
# A caller in bash:
#   exec {server}< <(https-server.sh "$dir" 443); server_pid=$!
#   read -r -u "$server" ready || exit 1   # nginx did not start
#   ...
#   kill "$server_pid"
set -euo pipefail

[ $# -ge 2 ] || { echo "usage: $0 <dir> <port>..." >&2; exit 2; }
dir=$1
shift

nginx=$(command -v nginx || true)
for candidate in /usr/sbin/nginx /usr/bin/nginx; do
  [ -z "$nginx" ] && [ -x "$candidate" ] && nginx=$candidate
done
[ -n "$nginx" ] || { echo "nginx is not installed (tools/deps.sh test)" >&2; exit 1; }
[ -f "$dir/server.conf" ] || { echo "$dir/server.conf is missing" >&2; exit 1; }

mkdir -p "$dir/tmp"
rm -f "$dir/nginx.pid"
cat >"$dir/nginx.conf" <<CONF
daemon off;
master_process off;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  include $dir/server.conf;
}
CONF

# nginx's own output goes to a file, so that it never holds our caller's
# standard output open.
"$nginx" -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" >"$dir/output.log" 2>&1 </dev/null &
pid=$!
stop() { kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; }
trap 'stop; exit 0' TERM INT
trap stop EXIT

gave_up() {
  echo "$1" >&2
  cat "$dir/output.log" "$dir/error.log" >&2 2>/dev/null || true
  exit 1
}

# nginx writes its pid file once it holds every listening socket; until then
# a port that takes connections may belong to someone else. Up to about 30
# seconds: a busy machine can be slow to start it.
for attempt in $(seq 1 3000); do
  kill -0 "$pid" 2>/dev/null || gave_up "nginx ended:"
  [ "$(cat "$dir/nginx.pid" 2>/dev/null)" = "$pid" ] && break
  [ "$attempt" = 3000 ] && gave_up "nginx did not start:"
  sleep 0.01
done
for port in "$@"; do
  for attempt in $(seq 1 3000); do
    kill -0 "$pid" 2>/dev/null || gave_up "nginx ended:"
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
    [ "$attempt" = 3000 ] && gave_up "nginx did not start listening on port $port:"
    sleep 0.01
  done
done

echo listening
status=0
wait "$pid" || status=$?
gave_up "nginx ended with status $status:"
