#!/usr/bin/env bash
# Bulk throughput of one QUIC stream on loopback, both directions: the facility (quic_bench,
# client and server on one thread each) beside ngtcp2's GnuTLS example programs gtlsserver and
# gtlsclient (Debian packages ngtcp2-server, ngtcp2-client), with CPU seconds per GiB per side.
#
#   bench/quic/run.sh BUILD_DIR [MIB]      (BUILD_DIR configured with -DCMAKE_BUILD_TYPE=Release)
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR [MIB]}
mib=${2:-1024}
bytes=$((mib << 20))
work=$(mktemp -d -p /dev/shm 2>/dev/null || mktemp -d)  # tmpfs: file I/O stays out of the figures
server_pid=
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Certificates: a CA, a server certificate for localhost, a client certificate.
cd "$work"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.crt \
  -days 2 -subj /CN=bench-ca 2>/dev/null
for name in server client; do
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout $name.key \
    -out $name.csr -subj /CN=$name 2>/dev/null
  printf 'basicConstraints=critical,CA:FALSE\nsubjectAltName=DNS:localhost,IP:127.0.0.1\n' > $name.ext
  openssl x509 -req -in $name.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 \
    -extfile $name.ext -out $name.crt 2>/dev/null
done
cd - >/dev/null

echo "== facility (quic_bench), $mib MiB each way"
"$build/bench/quic/quic_bench" --certs "$work" --bytes "$bytes"

# CPU seconds (user + system) a process has used so far.
cpu_of() { awk -v hz="$(getconf CLK_TCK)" '{ printf "%.3f", ($14 + $15) / hz }' "/proc/$1/stat"; }
now() { date +%s.%N; }

mkdir -p "$work/htdocs" "$work/dl"
head -c "$bytes" /dev/zero > "$work/htdocs/blob"  # zeros: the wire carries ciphertext anyway
port=$((20000 + RANDOM % 20000))
gtlsserver -q -d "$work/htdocs" 127.0.0.1 "$port" "$work/server.key" "$work/server.crt" \
  >/dev/null 2>&1 &
server_pid=$!
sleep 0.5

echo "== ngtcp2 examples (gtlsserver/gtlsclient), $mib MiB each way"
run_client() {  # $1: label, rest: gtlsclient arguments
  local label=$1; shift
  local s0 t0 t1 s1 times
  s0=$(cpu_of "$server_pid")
  t0=$(now)
  /usr/bin/time -o "$work/time" -f '%U %S' gtlsclient -q --exit-on-all-streams-close "$@" \
    127.0.0.1 "$port" "https://127.0.0.1:$port/blob" >/dev/null 2>&1
  times=$(tail -1 "$work/time")
  t1=$(now)
  s1=$(cpu_of "$server_pid")
  awk -v l="$label" -v b="$bytes" -v t0="$t0" -v t1="$t1" -v c="$times" -v s0="$s0" -v s1="$s1" 'BEGIN {
    split(c, cc, " "); secs = t1 - t0; gib = b / 1073741824;
    printf "examples %-4s %6d MiB in %6.3f s: %7.1f MB/s; CPU per GiB: client %.2f s, server %.2f s\n",
      l, b / 1048576, secs, b / secs / 1e6, (cc[1] + cc[2]) / gib, (s1 - s0) / gib }'
}
run_client down --no-http-dump
run_client up -m POST -d "$work/htdocs/blob"
