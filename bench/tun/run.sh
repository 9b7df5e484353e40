#!/usr/bin/env bash
# The transparent TUN, measured with ping: round-trip time to the hub's gateway address through
# qvc0 beside loopback, and echo packets per second through the pump (flood ping with 64 echo
# requests in flight) for 64-byte and 1400-byte IP packets. Root only; everything runs inside a
# network namespace of its own.
# Usage: bench/tun/run.sh [flood packets per size, default 100000]
set -euo pipefail
cd "$(dirname "$0")/../.."
count=${1:-100000}
b=${QVX_BENCH_BUILD:-build-rel}
if [[ $(id -u) != 0 ]]; then echo "needs root" >&2; exit 1; fi
if [[ ! -x $b/quorvex-client ]]; then
  cmake -S . -B "$b" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQVX_TESTS=OFF -DQVX_BENCH=OFF >/dev/null
fi
cmake --build "$b" --target quorvex-client quorvex-labhub >/dev/null
exec unshare -n bash -s "$b" "$count" <<'INNER'
set -euo pipefail
b=$1 count=$2
work=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"' EXIT
ip link set lo up
"$b"/quorvex-labhub init --dir "$work/hub" >/dev/null
"$b"/quorvex-client csr --dir "$work/c" >/dev/null 2>&1
"$b"/quorvex-labhub sign --dir "$work/hub" --csr "$work/c/node.csr" --out "$work/c/node.crt"
cp "$work/hub/ca.crt" "$work/c/ca.crt"
"$b"/quorvex-labhub serve --dir "$work/hub" --api 127.0.0.1:0 --relay 127.0.0.1:8890 \
  --tun-pool 10.77.0.0/24 >/dev/null 2>&1 &
pids+=($!)
sleep 0.5
"$b"/quorvex-client run --dir "$work/c" --hub 127.0.0.1:8890 --socks 127.0.0.1:1080 --tun full >"$work/client.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q 'TUN up' "$work/client.out" && break; sleep 0.1; done
grep 'TUN up' "$work/client.out"

rtt() { ping -q -c 200 -i 0.01 "$1" | sed -n 's/^rtt .* = //p'; }
echo "one run, $(nproc) cores"
echo "ping RTT min/avg/max/mdev, loopback:      $(rtt 127.0.0.1)"
echo "ping RTT min/avg/max/mdev, through qvc0:  $(rtt 10.77.0.1)"
for size in 64 1400; do
  payload=$((size - 28))
  start=$(date +%s.%N)
  summary=$(ping -q -f -l 64 -c "$count" -s "$payload" 10.77.0.1 | grep 'packets transmitted')
  end=$(date +%s.%N)
  received=$(sed -n 's/.* \([0-9]*\) received.*/\1/p' <<<"$summary")
  python3 -c "import sys; n,t=int(sys.argv[1]),float(sys.argv[3])-float(sys.argv[2]); print(f'{sys.argv[4]:>5}-byte packets: {n} echoes in {t:.2f} s = {n/t:,.0f} round trips/s ({2*n/t:,.0f} packets/s through the pump, both directions)')" \
    "$received" "$start" "$end" "$size"
done
INNER
