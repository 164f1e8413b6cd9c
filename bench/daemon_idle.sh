#!/usr/bin/env bash
# Daemon footprint and readiness, on a release build:
#   - time from process start to the first 200 on "/readiness" (polled every millisecond),
#   - idle resident memory 2 s after readiness,
#   - "/readiness" throughput over loopback with wrk (installed from Debian when missing).
# Prints every run and the medians. Usage: bench/daemon_idle.sh [runs, default 7]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
runs=${1:-7}

export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target tethermill >/dev/null

work=$(mktemp -d /tmp/tethermill-bench.XXXXXX)
# Outside $work: the server runs as "postgres", which cannot enter a private temporary folder.
pgdir=$(mktemp -u /tmp/tethermill-bench-pg.XXXXXX)
cleanup() {
  bash "$root/scripts/pg" stop "$pgdir" || true
  rm -rf "$work" "$pgdir"
}
trap cleanup EXIT
# The daemon may need its database at start; a throwaway server answers on a private socket.
bash scripts/pg start "$pgdir" >/dev/null

if ! command -v wrk >/dev/null 2>&1; then
  apt-get install -y wrk >/dev/null 2>&1 || echo "wrk not installable; throughput skipped" >&2
fi

python3 - "$root" "$work" "$pgdir" "$runs" <<'PY'
import os, re, signal, socket, statistics, subprocess, sys, time

root, work, pgdir, runs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
binary = os.path.join(root, "build/release/tethermill")
example = open(os.path.join(root, "deploy/config.yaml")).read()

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

def ready(port):
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=1)
    except OSError:
        return False
    try:
        s.sendall(b"GET /readiness HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        data = s.recv(64)
        return data.startswith(b"HTTP/1.1 200")
    except OSError:
        return False
    finally:
        s.close()

def rss_kib(pid):
    for line in open("/proc/%d/status" % pid):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0

starts, rsses, rps = [], [], []
for i in range(runs):
    mport, hport = free_port(), free_port()
    path = config(mport, hport)
    t0 = time.perf_counter()
    p = subprocess.Popen([binary, "--config", path], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    while not ready(hport):
        if p.poll() is not None:
            sys.exit("daemon ended at start: " + p.stderr.read().decode())
        time.sleep(0.001)
    start_ms = (time.perf_counter() - t0) * 1000
    time.sleep(2)
    rss = rss_kib(p.pid) / 1024
    line = "run %d: start-to-ready %.1f ms, idle RSS %.2f MiB" % (i + 1, start_ms, rss)
    if i < 3 and subprocess.call(["sh", "-c", "command -v wrk >/dev/null"]) == 0:
        out = subprocess.run(["wrk", "-t2", "-c32", "-d5s", "http://127.0.0.1:%d/readiness" % hport],
                             capture_output=True, text=True).stdout
        m = re.search(r"Requests/sec:\s+([\d.]+)", out)
        if m:
            rps.append(float(m.group(1)))
            line += ", /readiness %.0f req/s" % rps[-1]
    print(line, flush=True)
    p.send_signal(signal.SIGTERM)
    code = p.wait(timeout=60)
    if code != 0:
        sys.exit("daemon exited with %d: %s" % (code, p.stderr.read().decode()))
    starts.append(start_ms)
    rsses.append(rss)

print("median start-to-first-200 on /readiness: %.1f ms (target <= 100 ms)" % statistics.median(starts))
print("median idle resident memory: %.2f MiB (target <= 10 MiB)" % statistics.median(rsses))
if rps:
    print("median /readiness throughput (wrk -t2 -c32, loopback): %.0f req/s" % statistics.median(rps))
PY
