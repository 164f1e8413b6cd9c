#!/usr/bin/env bash
# Daemon footprint and readiness, on a release build, against the fake cluster (tm_fake_cluster,
# started once before the runs, so that the cluster answers at once; the daemon logs in to its
# identity service at start):
#   - time from process start to the first 200 on "/readiness" (polled every millisecond), and
#     from the daemon's log line of the login's answer to that 200,
#   - idle resident memory 2 s after readiness, and of the last run its split by mapping
#     (the daemon's binary, each shared library with libssl and libcrypto together, heap and
#     other anonymous memory),
#   - "/readiness" throughput over loopback with wrk (installed from Debian when missing).
# Prints every run and the medians. Usage: bench/daemon_idle.sh [runs, default 7]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
runs=${1:-7}

export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target tethermill tm_fake_cluster >/dev/null

work=$(mktemp -d /tmp/tethermill-bench.XXXXXX)
# Outside $work: the server runs as "postgres", which cannot enter a private temporary folder.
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
# The daemon may need its database at start; a throwaway server answers on a private socket.
bash scripts/pg start "$pgdir" >/dev/null
# The cluster: the example configuration with its cluster section pointed at the fake.
build/release/tm_fake_cluster --config deploy/config.yaml --out "$work/cluster.yaml" \
  >"$work/cluster.txt" &
fake_pid=$!
for _ in $(seq 300); do
  [ -s "$work/cluster.yaml" ] && grep -q '^webcp_address=' "$work/cluster.txt" && break
  kill -0 "$fake_pid" 2>/dev/null || { echo "fake cluster did not start" >&2; exit 1; }
  sleep 0.1
done

if ! command -v wrk >/dev/null 2>&1; then
  apt-get install -y wrk >/dev/null 2>&1 || echo "wrk not installable; throughput skipped" >&2
fi

python3 - "$root" "$work" "$pgdir" "$runs" <<'PY'
import datetime, os, re, signal, socket, statistics, subprocess, sys, time

root, work, pgdir, runs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
binary = os.path.join(root, "build/release/tethermill")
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

# Resident memory of the process by mapping, in KiB, from /proc/<pid>/smaps: shared libraries
# by file name, the binary, the heap, and anonymous memory (thread stacks, arenas).
def rss_split(pid):
    groups = {}
    name = ""
    for line in open("/proc/%d/smaps" % pid):
        first = line.split()
        if not first:
            continue
        if re.match(r"^[0-9a-f]+-[0-9a-f]+$", first[0]):
            # A mapping's head: "addr perms offset dev inode [path]".
            name = first[5] if len(first) > 5 else ""
            continue
        if first[0] != "Rss:":
            continue
        if name == binary:
            g = "tethermill binary"
        elif ".so" in os.path.basename(name):
            g = os.path.basename(name)
        elif name == "":
            g = "anonymous (thread stacks, arenas)"
        else:
            g = name
        groups[g] = groups.get(g, 0) + int(first[1])
    return groups

# The shared libraries that `path` loads (file names), from ldd.
def loads(path):
    out = subprocess.run(["ldd", path], capture_output=True, text=True).stdout
    return {os.path.realpath(m.group(1)) for m in re.finditer(r"=> (\S+) \(", out)}

# The libraries loaded only for libpq: its own closure less that of the binary's other needs.
def libpq_only():
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^]]+)\]",
                        subprocess.run(["readelf", "-d", binary], capture_output=True,
                                       text=True).stdout)
    out = subprocess.run(["ldd", binary], capture_output=True, text=True).stdout
    paths = {m.group(1): os.path.realpath(m.group(2))
             for m in re.finditer(r"(\S+) => (\S+) \(", out)}
    pq = next((paths[n] for n in needed if n.startswith("libpq.")), None)
    if not pq:
        return set()
    own = loads(pq) | {pq}
    others = set()
    for n in needed:
        if n in paths and paths[n] != pq:
            others |= loads(paths[n]) | {paths[n]}
    return {os.path.basename(p) for p in own - others}

# Wall-clock time (seconds since the epoch) of the daemon's log line "got response" to its
# login (POST .../v3/auth/tokens), from its JSON log; None when there is none.
def login_answered(log_path):
    sent = set()
    for line in open(log_path):
        m = re.search(r'"ts":"([^"]+)".*"msg":"(send request|got response)".*"request-id":"([^"]+)"',
                      line)
        if not m:
            continue
        if m.group(2) == "send request" and "/v3/auth/tokens" in line:
            sent.add(m.group(3))
        elif m.group(2) == "got response" and m.group(3) in sent:
            whole, _, frac = m.group(1).rstrip("Z").partition(".")
            t = datetime.datetime.strptime(whole, "%Y-%m-%dT%H:%M:%S")
            return t.replace(tzinfo=datetime.timezone.utc).timestamp() + float("0." + (frac or "0"))
    return None

def rss_kib(pid):
    for line in open("/proc/%d/status" % pid):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0

starts, afters, rsses, rps = [], [], [], []
split = {}
for i in range(runs):
    mport, hport = free_port(), free_port()
    path = config(mport, hport)
    t0 = time.perf_counter()
    log_path = os.path.join(work, "daemon-%d.log" % i)
    log = open(log_path, "w")
    p = subprocess.Popen([binary, "--config", path], stdout=log, stderr=subprocess.PIPE)
    while not ready(hport):
        if p.poll() is not None:
            sys.exit("daemon ended at start: " + p.stderr.read().decode())
        time.sleep(0.001)
    start_ms = (time.perf_counter() - t0) * 1000
    ready_at = time.time()
    answered = login_answered(log_path)
    time.sleep(2)
    rss = rss_kib(p.pid) / 1024
    if i == runs - 1:
        split = rss_split(p.pid)
    line = "run %d: start-to-ready %.1f ms" % (i + 1, start_ms)
    if answered is not None:
        after_ms = (ready_at - answered) * 1000
        afters.append(after_ms)
        line += " (%.1f ms after the cluster's login answer)" % after_ms
    line += ", idle RSS %.2f MiB" % rss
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
    log.close()
    if code != 0:
        sys.exit("daemon exited with %d: %s" % (code, p.stderr.read().decode()))
    starts.append(start_ms)
    rsses.append(rss)

print("median start-to-first-200 on /readiness: %.1f ms (target <= 100 ms)" % statistics.median(starts))
if afters:
    print("median cluster login answer to first 200 on /readiness: %.1f ms (target <= 100 ms)"
          % statistics.median(afters))
print("median idle resident memory: %.2f MiB (target <= 10 MiB)" % statistics.median(rsses))
if split:
    total = sum(split.values())
    print("idle resident memory of the last run by mapping (of %.2f MiB):" % (total / 1024))
    ranked = sorted(split.items(), key=lambda kv: -kv[1])
    for g, kib in ranked[:12]:
        print("  %-40s %6.2f MiB  %4.1f%%" % (g, kib / 1024, 100.0 * kib / total))
    rest = sum(kib for _, kib in ranked[12:])
    print("  %-40s %6.2f MiB  %4.1f%%" % ("the rest", rest / 1024, 100.0 * rest / total))
    def share(label, names):
        kib = sum(v for k, v in split.items() if k in names)
        print("%s: %.2f MiB (%.1f%%): %s" % (label, kib / 1024, 100.0 * kib / total,
                                           ", ".join(sorted(n for n in names if n in split))))
    share("libpq with the libraries only it loads", libpq_only())
    share("TLS: OpenSSL, and GnuTLS with its helpers (loaded by libldap and librtmp, which "
          "libpq and libcurl need)",
          {k for k in split if k.startswith(("libssl.", "libcrypto.", "libgnutls.", "libnettle.",
                                             "libhogweed.", "libp11-kit.", "libtasn1."))})
if rps:
    print("median /readiness throughput (wrk -t2 -c32, loopback): %.0f req/s" % statistics.median(rps))
PY
