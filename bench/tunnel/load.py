#!/usr/bin/env python3
"""Load generator for bench/tunnel/run.sh: a TCP source/sink, a SOCKS5 client, and the figures.

Only loopback addresses are used; every loop is bounded by a byte count or a relay count."""
import os, socket, statistics, struct, sys, threading, time

CHUNK = 1 << 20


def serve(kind, port_holder, ready):
    """kind 'source': send N bytes (N from an 8-byte header); 'sink': read to EOF, answer 'k';
    'echo': hold the connection, echo what arrives."""
    ls = socket.socket()
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(("127.0.0.1", 0))
    ls.listen(2048)
    port_holder.append(ls.getsockname()[1])
    ready.set()

    def one(c):
        try:
            if kind == "source":
                n = struct.unpack("!Q", recv_exact(c, 8))[0]
                block = b"\xa5" * CHUNK
                while n > 0:
                    k = min(n, CHUNK)
                    c.sendall(block[:k])
                    n -= k
            elif kind == "sink":
                buf = bytearray(CHUNK)
                while c.recv_into(buf):
                    pass
                c.sendall(b"k")
            else:
                while True:
                    d = c.recv(65536)
                    if not d:
                        break
                    c.sendall(d)
        except OSError:
            pass
        finally:
            c.close()

    while True:
        c, _ = ls.accept()
        threading.Thread(target=one, args=(c,), daemon=True).start()


def recv_exact(s, n):
    out = bytearray()
    while len(out) < n:
        d = s.recv(n - len(out))
        if not d:
            raise OSError("early eof")
        out += d
    return bytes(out)


def socks(socks_port, port):
    s = socket.create_connection(("127.0.0.1", socks_port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    s.sendall(b"\x05\x01\x00")
    if recv_exact(s, 2) != b"\x05\x00":
        raise OSError("method refused")
    s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack("!H", port))
    rep = recv_exact(s, 10)
    if rep[1] != 0:
        raise OSError(f"reply {rep[1]}")
    return s


def direct(port):
    return socket.create_connection(("127.0.0.1", port))


def download(connect, port, nbytes):
    s = connect(port)
    t0 = time.perf_counter()
    s.sendall(struct.pack("!Q", nbytes))
    buf = bytearray(CHUNK)
    got = 0
    while got < nbytes:
        k = s.recv_into(buf)
        if not k:
            break
        got += k
    dt = time.perf_counter() - t0
    s.close()
    return got / dt / 1e6


def upload(connect, port, nbytes):
    s = connect(port)
    block = b"\x5a" * CHUNK
    t0 = time.perf_counter()
    sent = 0
    while sent < nbytes:
        s.sendall(block)
        sent += CHUNK
    s.shutdown(socket.SHUT_WR)
    recv_exact(s, 1)
    dt = time.perf_counter() - t0
    s.close()
    return sent / dt / 1e6


def setup_latency(socks_port, port, count):
    times = []
    for _ in range(count):
        t0 = time.perf_counter()
        s = socks(socks_port, port)
        times.append((time.perf_counter() - t0) * 1e6)
        s.close()
    times.sort()
    return statistics.median(times), times[int(len(times) * 0.99) - 1], sum(t > 40000 for t in times)


def cpu_seconds(pids):
    """User plus system CPU time of the given processes so far, in seconds."""
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return total / os.sysconf("SC_CLK_TCK")


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def main():
    mode = sys.argv[1]
    servers = {}
    for kind in ("source", "sink", "echo"):
        holder, ready = [], threading.Event()
        threading.Thread(target=serve, args=(kind, holder, ready), daemon=True).start()
        ready.wait()
        servers[kind] = holder[0]
    nbytes = int(sys.argv[3]) << 20 if len(sys.argv) > 3 else 1 << 30
    if mode == "direct":
        conn = direct
    else:
        sp = int(sys.argv[2])
        conn = lambda port: socks(sp, port)
    # The forwarder's own processes (QVX_CPU_PIDS): CPU seconds they spend per GiB moved.
    pids = [int(p) for p in os.environ.get("QVX_CPU_PIDS", "").split()]
    c0 = cpu_seconds(pids)
    down = download(conn, servers["source"], nbytes)
    c1 = cpu_seconds(pids)
    up = upload(conn, servers["sink"], nbytes)
    c2 = cpu_seconds(pids)
    print(f"{mode:>10}: download {down:8.1f} MB/s   upload {up:8.1f} MB/s")
    if pids:
        gib = nbytes / (1 << 30)
        print(f"{mode:>10}: CPU per GiB (forwarder processes): download {(c1 - c0) / gib:.2f} s   "
              f"upload {(c2 - c1) / gib:.2f} s")
    if mode == "tunnel" or mode == "ssh":
        med, p99, stalls = setup_latency(int(sys.argv[2]), servers["echo"], 1000)
        print(f"{mode:>10}: relay set-up over 1000: median {med:.0f} us, p99 {p99:.0f} us, {stalls} over 40 ms")
    if mode == "tunnel" and len(sys.argv) > 4:
        pid = int(sys.argv[4])
        idle = rss_kib(pid)
        opened, failed = [], 0
        for _ in range(1000):
            try:
                opened.append(socks(int(sys.argv[2]), servers["echo"]))
            except OSError:
                failed += 1
        time.sleep(1)
        busy = rss_kib(pid)
        print(f"{mode:>10}: 1000 relays open at once: {len(opened)} open, {failed} failed; client RSS idle "
              f"{idle} KiB, with them {busy} KiB ({(busy - idle) / max(1, len(opened)):.1f} KiB per relay)")
        for s in opened:
            s.close()


if __name__ == "__main__":
    main()
