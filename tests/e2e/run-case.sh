#!/usr/bin/env bash
# Runs the real scrap binary once against a local HTTPS server, inside a
# private mount and network namespace, so that the fixed host name resolves to
# 127.0.0.1, port 443 is free for the server and only the test CA is trusted.
# This is the one set-up of the end-to-end tests, fuzz/valgrind-e2e.sh,
# bench/run.sh and `make demo`; <certs-dir> comes from the test_certs tool
# (ca.pem, and server.pem/server.key for <host>, other.pem/other.key for
# CERT=other).
#
#   run-case.sh <scrap> <host> <certs-dir> <case-dir> <mode> [options]
#
# mode:  page    nginx serves <case-dir>/page.html at the listings path
#        status  nginx answers the listings path with status <case-dir>/status
#        stall   a TLS server that completes the handshake and never answers;
#                scrap is sent SIGINT once it has printed the address line
# options (environment variables):
#        CERT=other        serve a certificate for another host name
#        TRUST=none        trust no certificate at all
#        STDOUT=closed     run scrap with standard output closed
#        ARGS="..."        command-line arguments for scrap
#        EXTRA_ENV="..."   environment assignments for scrap
# Results go to <case-dir>/stdout, <case-dir>/stderr and <case-dir>/status-code
# (the exit status, or 128+N for death by signal N).
set -euo pipefail

if [ "${INSIDE_NAMESPACE:-}" != 1 ]; then
  export INSIDE_NAMESPACE=1
  exec unshare -m -n --propagation private "$0" "$@"
fi

scrap=$1 host=$2 certs=$3 dir=$4 mode=$5
ip link set lo up

# Name resolution: the listings host is this machine.
printf '127.0.0.1 localhost %s\n' "$host" >"$dir/hosts"
mount --bind "$dir/hosts" /etc/hosts

# Trust: only the test CA, or nothing. Every other entry of the certificate
# search that exists is hidden.
empty=$(mktemp -d)
for entry in /etc/ssl/ca-bundle.pem /etc/pki/tls/certs/ca-bundle.crt \
             /usr/share/ssl/certs/ca-bundle.crt /etc/pki/tls/certs \
             /data/data/com.termux/files/usr/etc/tls/cert.pem /system/etc/security/cacerts; do
  if [ -d "$entry" ]; then mount -t tmpfs tmpfs "$entry"
  elif [ -e "$entry" ]; then mount --bind /dev/null "$entry"; fi
done
if [ "${TRUST:-ca}" = none ]; then
  [ -d /etc/ssl/certs ] && mount -t tmpfs tmpfs /etc/ssl/certs
else
  mkdir -p /etc/ssl/certs
  if [ -e /etc/ssl/certs/ca-certificates.crt ]; then
    mount --bind "$certs/ca.pem" /etc/ssl/certs/ca-certificates.crt
  else
    mount -t tmpfs tmpfs /etc/ssl/certs
    cp "$certs/ca.pem" /etc/ssl/certs/ca-certificates.crt
  fi
fi

leaf=server
[ "${CERT:-}" = other ] && leaf=other

server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  wait 2>/dev/null || true
  rm -rf "$empty"
}
trap cleanup EXIT

case "$mode" in
  page|status)
    mkdir -p "$dir/nginx"
    if [ "$mode" = page ]; then
      answer="alias $dir/page.html; default_type text/html;"
    else
      answer="return $(cat "$dir/status");"
    fi
    cat >"$dir/nginx/server.conf" <<CONF
server {
  listen 127.0.0.1:443 ssl;
  server_name $host;
  ssl_certificate $certs/$leaf.pem;
  ssl_certificate_key $certs/$leaf.key;
  location = /immobilien/marktplatz/lenzburg/mieten { $answer }
}
CONF
    exec {server}< <("$(dirname "$0")/../support/https-server.sh" "$dir/nginx" 443)
    server_pid=$!
    read -r -u "$server" _ || { echo "the HTTPS server did not start" >&2; exit 1; }
    exec {server}<&-
    ;;
  stall)
    # Its standard input is a FIFO that stays open and never delivers a byte,
    # so it never answers.
    mkfifo "$dir/silence"
    exec 4<>"$dir/silence"
    openssl s_server -quiet -accept 127.0.0.1:443 -cert "$certs/$leaf.pem" \
      -key "$certs/$leaf.key" <&4 >/dev/null 2>"$dir/server.log" &
    server_pid=$!
    # Wait until the server accepts connections.
    for _ in $(seq 1 200); do
      if (exec 3<>/dev/tcp/127.0.0.1/443) 2>/dev/null; then break; fi
      sleep 0.05
    done
    ;;
esac

read -r -a args <<<"${ARGS:-}"
read -r -a extra_env <<<"${EXTRA_ENV:-}"
set +e
if [ "$mode" = stall ]; then
  env "${extra_env[@]}" "$scrap" "${args[@]}" >"$dir/stdout" 2>"$dir/stderr" &
  pid=$!
  for _ in $(seq 1 400); do
    grep -q '^given url is: ' "$dir/stdout" 2>/dev/null && break
    sleep 0.05
  done
  sleep 0.5  # let it reach the read of the response
  kill -INT "$pid"
  wait "$pid"
  code=$?
elif [ "${STDOUT:-}" = closed ]; then
  env "${extra_env[@]}" "$scrap" "${args[@]}" >&- 2>"$dir/stderr"
  code=$?
  : >"$dir/stdout"
else
  env "${extra_env[@]}" "$scrap" "${args[@]}" >"$dir/stdout" 2>"$dir/stderr"
  code=$?
fi
set -e
echo "$code" >"$dir/status-code"
