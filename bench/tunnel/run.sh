#!/usr/bin/env bash
# Tunnel throughput, relay set-up latency, 1000 concurrent relays and client memory, beside
# direct TCP and OpenSSH dynamic forwarding (ssh -D, aes256-gcm), all on loopback in one run.
# Usage: bench/tunnel/run.sh [MiB per direction, default 1024]
set -euo pipefail
cd "$(dirname "$0")/../.."
mib=${1:-1024}
b=${QVX_BENCH_BUILD:-build-rel}
if [[ ! -x $b/quorvex-client ]]; then
  cmake -S . -B "$b" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQVX_TESTS=OFF -DQVX_BENCH=OFF >/dev/null
fi
cmake --build "$b" --target quorvex-client quorvex-labhub >/dev/null
work=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"' EXIT
port() { python3 -c "import socket,sys; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM if sys.argv[1]=='udp' else socket.SOCK_STREAM); s.bind(('127.0.0.1',0)); print(s.getsockname()[1])" "$1"; }
relay=$(port udp); socks=$(port tcp); sshd_port=$(port tcp); ssh_socks=$(port tcp)

"$b"/quorvex-labhub init --dir "$work/hub" >/dev/null
"$b"/quorvex-client csr --dir "$work/c" >/dev/null 2>&1
"$b"/quorvex-labhub sign --dir "$work/hub" --csr "$work/c/node.csr" --out "$work/c/node.crt"
cp "$work/hub/ca.crt" "$work/c/ca.crt"
"$b"/quorvex-labhub serve --dir "$work/hub" --api 127.0.0.1:0 --relay "127.0.0.1:$relay" --allow 127.0.0.0/8 >/dev/null 2>&1 &
pids+=($!)
hub_pid=$!
sleep 0.5
"$b"/quorvex-client run --dir "$work/c" --hub "127.0.0.1:$relay" --socks "127.0.0.1:$socks" >/dev/null 2>&1 &
client_pid=$!
pids+=($client_pid)
for _ in $(seq 100); do "$b"/quorvex-client status --dir "$work/c" | grep -q 'Tunnel: connected' && break; sleep 0.1; done

# OpenSSH on loopback: a throwaway host key, user key and config.
ssh-keygen -q -t ed25519 -N '' -f "$work/host_key"
ssh-keygen -q -t ed25519 -N '' -f "$work/user_key"
cp "$work/user_key.pub" "$work/authorized_keys"
cat > "$work/sshd_config" <<CFG
Port $sshd_port
ListenAddress 127.0.0.1
HostKey $work/host_key
AuthorizedKeysFile $work/authorized_keys
PermitRootLogin prohibit-password
PasswordAuthentication no
StrictModes no
PidFile $work/sshd.pid
Ciphers aes256-gcm@openssh.com
CFG
mkdir -p /run/sshd
/usr/sbin/sshd -D -f "$work/sshd_config" &
pids+=($!)
sshd_pid=$!
sleep 0.5
ssh -N -q -D "127.0.0.1:$ssh_socks" -c aes256-gcm@openssh.com -i "$work/user_key" -p "$sshd_port" \
  -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "$(id -un)@127.0.0.1" &
pids+=($!)
ssh_pid=$!
sleep 1

echo "one run, $mib MiB per direction, loopback, $(nproc) cores"
python3 bench/tunnel/load.py direct 0 "$mib"
# The processes doing the forwarding: ssh and the sshd session serving it; the client and the hub.
descendants() { local p; for p in $(pgrep -P "$1" || true); do echo "$p"; descendants "$p"; done; }
ssh_pids="$ssh_pid $(descendants "$sshd_pid" | tr '\n' ' ')"
QVX_CPU_PIDS="$ssh_pids" python3 bench/tunnel/load.py ssh "$ssh_socks" "$mib"
QVX_CPU_PIDS="$client_pid $hub_pid" python3 bench/tunnel/load.py tunnel "$socks" "$mib" "$client_pid"
