#!/usr/bin/env bash
# Resident memory of the daemon around request floods on its monitoring ports, against the fake
# cluster (as bench/daemon_idle.sh). For each binary given (default: the release build), one
# daemon is started and measured:
#   - idle RSS once it serves,
#   - a body flood on the metrics port: 64 connections at once, each sending a request that
#     announces a 10 MiB body and sends it (until the server answers or closes); peak RSS while
#     they are open, then RSS 3 s after they all ended,
#   - a header flood on the metrics port: 64 connections at once, each sending 1 MiB of header
#     lines; peak and after as above,
#   - 16 readiness probes beside 700 idle connections to the health port: how many get 200.
# Usage: bench/flood_rss.sh [tethermill binary ...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

if [ $# -eq 0 ]; then
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
  cmake --preset release >/dev/null
  cmake --build --preset release -j "$(nproc)" --target tethermill tm_fake_cluster >/dev/null
  set -- build/release/tethermill
fi
fake=${TM_FAKE_CLUSTER:-}
for candidate in build/release/tm_fake_cluster build/dev/tm_fake_cluster; do
  [ -z "$fake" ] && [ -x "$candidate" ] && fake=$candidate
done
[ -n "$fake" ] || { echo "no tm_fake_cluster built (set TM_FAKE_CLUSTER)" >&2; exit 1; }

work=$(mktemp -d /tmp/tethermill-bench.XXXXXX)
pgdir=$(mktemp -u /tmp/tethermill-bench-pg.XXXXXX)
fake_pid=""
cleanup() {
  if [ -n "$fake_pid" ]; then
    kill -TERM "$fake_pid" 2>/dev/null || true
    wait "$fake_pid" 2>/dev/null || true
  fi
  bash "$root/scripts/pg" stop "$pgdir" || true
  rm -rf "$work" "$pgdir"
}
trap cleanup EXIT
bash scripts/pg start "$pgdir" >/dev/null
"$fake" --config deploy/config.yaml --out "$work/cluster.yaml" >"$work/cluster.txt" &
fake_pid=$!
for _ in $(seq 300); do
  [ -s "$work/cluster.yaml" ] && grep -q '^webcp_address=' "$work/cluster.txt" && break
  kill -0 "$fake_pid" 2>/dev/null || { echo "fake cluster did not start" >&2; exit 1; }
  sleep 0.1
done

python3 - "$work" "$pgdir" "$@" <<'PY'
import os, re, signal, socket, subprocess, sys, threading, time

work, pgdir, binaries = sys.argv[1], sys.argv[2], sys.argv[3:]
example = open(os.path.join(work, "cluster.yaml")).read()

def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port

def config(mport, hport):
    text = re.sub(r"\n  host: [^\n]*", "\n  host: " + pgdir, example, count=1)
    text = re.sub(r"\n  level: [^\n]*", "\n  level: info", text)
    text = re.sub(r"\n  driver: [^\n]*", "\n  driver: stdout", text)
    text = text.replace("127.0.0.1:9090", "127.0.0.1:%d" % mport)
    text = text.replace("127.0.0.1:9091", "127.0.0.1:%d" % hport)
    text = text.replace("/tmp/tethermill-run/connector.sock", work + "/ctl/connector.sock")
    path = os.path.join(work, "config-%d.yaml" % hport)
    open(path, "w").write(text)
    return path

def probe(port):
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=5)
    except OSError:
        return False
    try:
        s.sendall(b"GET /readiness HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        return s.recv(64).startswith(b"HTTP/1.1 200")
    except OSError:
        return False
    finally:
        s.close()

def rss_mib(pid):
    for line in open("/proc/%d/status" % pid):
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    return 0

# Runs `send` on 64 connections at once while sampling the daemon's RSS; returns the peak and
# the RSS 3 s after every connection has ended.
def flood(pid, port, send):
    peak = [rss_mib(pid)]
    done = threading.Event()
    def sample():
        while not done.is_set():
            peak[0] = max(peak[0], rss_mib(pid))
            time.sleep(0.02)
    def one():
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=10)
            try:
                send(s)
                s.settimeout(5)
                while s.recv(65536):
                    pass
            finally:
                s.close()
        except OSError:
            pass
    sampler = threading.Thread(target=sample)
    sampler.start()
    workers = [threading.Thread(target=one) for _ in range(64)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    time.sleep(3)
    done.set()
    sampler.join()
    return peak[0], rss_mib(pid)

def body(s):
    s.sendall(b"POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % (10 << 20))
    chunk = b"x" * 65536
    for _ in range(160):
        s.sendall(chunk)

def headers(s):
    s.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n")
    line = b"X-Fill: " + b"y" * 1000 + b"\r\n"
    for _ in range(1024):
        s.sendall(line)
    s.sendall(b"\r\n")

for binary in binaries:
    mport, hport = free_port(), free_port()
    log = open(os.path.join(work, "daemon.log"), "w")
    p = subprocess.Popen([binary, "--config", config(mport, hport)], stdout=log,
                         stderr=subprocess.PIPE)
    for _ in range(3000):
        if probe(hport):
            break
        if p.poll() is not None:
            sys.exit("daemon ended at start: " + p.stderr.read().decode())
        time.sleep(0.01)
    time.sleep(2)
    idle = rss_mib(p.pid)
    b_peak, b_after = flood(p.pid, mport, body)
    h_peak, h_after = flood(p.pid, mport, headers)
    held = []
    for _ in range(700):
        held.append(socket.create_connection(("127.0.0.1", hport)))
    ok = sum(probe(hport) for _ in range(16))
    for s in held:
        s.close()
    print("%s: idle %.0f MiB; body flood peak %.0f, after %.0f MiB; header flood peak %.0f, "
          "after %.0f MiB; readiness beside 700 idle connections %d/16"
          % (binary, idle, b_peak, b_after, h_peak, h_after, ok), flush=True)
    p.send_signal(signal.SIGTERM)
    p.wait(timeout=60)
    log.close()
PY
