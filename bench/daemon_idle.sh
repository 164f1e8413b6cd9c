#!/usr/bin/env bash
# Daemon footprint and readiness, on a release build, against the fake cluster (tm_fake_cluster,
# started once before the runs, so that the cluster answers at once; the daemon logs in to its
# identity service at start):
#   - time from process start to the first 200 on "/readiness" (polled every millisecond), split
#     by the daemon's log lines of its login request and answer; the first start, on a fresh
#     database that it migrates, is reported on its own and left out of the medians; against
#     `tethermill version` (start to exit: loading the binary and its libraries) of each run;
#   - idle memory 2 s after readiness: RSS, PSS (shared pages divided among their users), USS
#     and private dirty memory (written pages of this process alone; goals: PSS <= 8 MiB,
#     private dirty <= 2 MiB)
#     (pages of this process alone), and of the last run the RSS split by mapping (the daemon's
#     binary, each shared library with libssl and libcrypto together, heap and other anonymous
#     memory);
#   - "/readiness" throughput, p99 latency and answers other than 200 with wrk at 1, 32 and 256
#     connections, against nginx (one worker process, `return 200`) measured in the same run, the
#     two in turn, with the ratio of their requests per second pair by pair.
# The daemon and nginx run pinned to one core (DAEMON_CPU, default 2), wrk to others (LOAD_CPUS,
# default 4,5; one wrk thread per core, at most two), so that the load generator does not take
# the server's core.
# Builds nothing: build first (cmake --preset release && cmake --build --preset release --target
# tethermill tm_fake_cluster), so that no compile runs beside the measurement.
# Prints every run and the medians. Usage: bench/daemon_idle.sh [runs, default 7]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
runs=${1:-7}
daemon_cpu=${DAEMON_CPU:-2}
load_cpus=${LOAD_CPUS:-4,5}

for bin in build/release/tethermill build/release/tm_fake_cluster; do
  if [ ! -x "$bin" ]; then
    echo "$bin is missing: cmake --preset release && cmake --build --preset release" \
      "--target tethermill tm_fake_cluster" >&2
    exit 1
  fi
done
for tool in wrk nginx; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    case "$tool" in
      wrk) pkg=wrk ;;
      nginx) pkg=nginx-light ;;
    esac
    apt-get install -y --no-install-recommends "$pkg" >/dev/null 2>&1 ||
      { echo "$tool is missing and $pkg could not be installed" >&2; exit 1; }
  fi
done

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
# The daemon needs its database at start; a throwaway server answers on a private socket.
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

python3 - "$root" "$work" "$pgdir" "$runs" "$daemon_cpu" "$load_cpus" <<'PY'
import datetime, os, re, signal, socket, statistics, subprocess, sys, time

root, work, pgdir, runs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
daemon_cpu, load_cpus = sys.argv[5], sys.argv[6]
binary = os.path.join(root, "build/release/tethermill")
example = open(os.path.join(work, "cluster.yaml")).read()
pin = ["taskset", "-c", daemon_cpu]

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

# RSS, PSS, USS and private dirty memory of the process in KiB, from /proc/<pid>/smaps_rollup.
def memory(pid):
    v = {}
    for line in open("/proc/%d/smaps_rollup" % pid):
        parts = line.split()
        if len(parts) >= 2 and parts[0].endswith(":") and parts[1].isdigit():
            v[parts[0][:-1]] = int(parts[1])
    return (v.get("Rss", 0), v.get("Pss", 0), v.get("Private_Clean", 0) + v.get("Private_Dirty", 0),
            v.get("Private_Dirty", 0))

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

# Wall-clock times (seconds since the epoch) of the daemon's log lines "send request" and "got
# response" of its login (POST .../v3/auth/tokens), from its JSON log; None for one not found.
def login_times(log_path):
    def stamp(text):
        whole, _, frac = text.rstrip("Z").partition(".")
        t = datetime.datetime.strptime(whole, "%Y-%m-%dT%H:%M:%S")
        return t.replace(tzinfo=datetime.timezone.utc).timestamp() + float("0." + (frac or "0"))
    ids = {}
    for line in open(log_path):
        m = re.search(r'"ts":"([^"]+)".*"msg":"(send request|got response)".*"request-id":"([^"]+)"',
                      line)
        if not m:
            continue
        if m.group(2) == "send request" and "/v3/auth/tokens" in line:
            ids[m.group(3)] = stamp(m.group(1))
        elif m.group(2) == "got response" and m.group(3) in ids:
            return ids[m.group(3)], stamp(m.group(1))
    return None, None

def start_daemon(i):
    mport, hport = free_port(), free_port()
    path = config(mport, hport)
    log_path = os.path.join(work, "daemon-%d.log" % i)
    log = open(log_path, "w")
    t0 = time.perf_counter()
    started = time.time()
    p = subprocess.Popen(pin + [binary, "--config", path], stdout=log, stderr=subprocess.PIPE)
    while not ready(hport):
        if p.poll() is not None:
            sys.exit("daemon ended at start: " + p.stderr.read().decode())
        time.sleep(0.001)
    start_ms = (time.perf_counter() - t0) * 1000
    return p, log, log_path, hport, start_ms, started, time.time()

# Process start to exit of `tethermill version`, in ms: loading the binary and its libraries.
def version_ms():
    t0 = time.perf_counter()
    subprocess.run(pin + [binary, "version"], stdout=subprocess.DEVNULL, check=True)
    return (time.perf_counter() - t0) * 1000

def stop_daemon(p, log):
    p.send_signal(signal.SIGTERM)
    code = p.wait(timeout=60)
    log.close()
    if code != 0:
        sys.exit("daemon exited with %d: %s" % (code, p.stderr.read().decode()))

# The number of processors in a taskset list ("4,5", "6-7").
def cpu_count(cpu_list):
    n = 0
    for item in cpu_list.split(","):
        lo, _, hi = item.partition("-")
        n += int(hi or lo) - int(lo) + 1
    return n

# One wrk run: requests per second, p99 latency in ms, answers other than 2xx/3xx, errors.
# One wrk thread per load processor, at most two: threads sharing one processor add their own
# waits to the latencies measured.
def wrk(url, conns, seconds):
    threads = 1 if conns == 1 else min(2, cpu_count(load_cpus))
    out = subprocess.run(["taskset", "-c", load_cpus, "wrk", "--latency", "-t%d" % threads,
                          "-c%d" % conns, "-d%ds" % seconds, url],
                         capture_output=True, text=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    total = int(re.search(r"(\d+) requests in", out).group(1))
    m = re.search(r"\s99%\s+([\d.]+)(us|ms|s)\b", out)
    scale = {"us": 0.001, "ms": 1.0, "s": 1000.0}
    p99 = float(m.group(1)) * scale[m.group(2)] if m else float("nan")
    m = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", out)
    non2xx = int(m.group(1)) if m else 0
    m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    errors = sum(int(g) for g in m.groups()) if m else 0
    return rps, p99, non2xx, total, errors

def start_nginx():
    port = free_port()
    prefix = os.path.join(work, "nginx")
    os.makedirs(os.path.join(prefix, "logs"), exist_ok=True)
    conf = os.path.join(prefix, "nginx.conf")
    open(conf, "w").write("""
worker_processes 1;
daemon off;
pid %(p)s/nginx.pid;
error_log %(p)s/logs/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path %(p)s/body;
  proxy_temp_path %(p)s/proxy;
  fastcgi_temp_path %(p)s/fastcgi;
  uwsgi_temp_path %(p)s/uwsgi;
  scgi_temp_path %(p)s/scgi;
  server {
    listen 127.0.0.1:%(port)d;
    location / { return 200; }
  }
}
""" % {"p": prefix, "port": port})
    p = subprocess.Popen(pin + ["nginx", "-p", prefix, "-c", conf, "-e", prefix + "/logs/error.log"],
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    for _ in range(2000):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return p, port
        except OSError:
            if p.poll() is not None:
                sys.exit("nginx ended at start: " + p.stderr.read().decode())
            time.sleep(0.005)
    sys.exit("nginx did not start")

starts, afters, rsses, psses, usses, dirties = [], [], [], [], [], []
versions, before_login, logins = [], [], []
first_start = None
split = {}
for i in range(runs):
    p, log, log_path, hport, start_ms, started, ready_at = start_daemon(i)
    sent, answered = login_times(log_path)
    time.sleep(2)
    rss, pss, uss, dirty = memory(p.pid)
    if i == runs - 1:
        split = rss_split(p.pid)
    line = "run %d%s: start-to-ready %.1f ms" % (i + 1, " (fresh database)" if i == 0 else "",
                                                 start_ms)
    if sent is not None and answered is not None:
        after_ms = (ready_at - answered) * 1000
        line += (" (start to the login request %.1f ms, login %.1f ms, login answer to ready "
                 "%.1f ms)" % ((sent - started) * 1000, (answered - sent) * 1000, after_ms))
        if i > 0:
            afters.append(after_ms)
            before_login.append((sent - started) * 1000)
            logins.append((answered - sent) * 1000)
    line += ", idle RSS %.2f MiB, PSS %.2f MiB, USS %.2f MiB, private dirty %.2f MiB" % (
        rss / 1024, pss / 1024, uss / 1024, dirty / 1024)
    print(line, flush=True)
    stop_daemon(p, log)
    versions.append(version_ms())
    if i == 0:
        first_start = start_ms
        continue
    starts.append(start_ms)
    rsses.append(rss / 1024)
    psses.append(pss / 1024)
    usses.append(uss / 1024)
    dirties.append(dirty / 1024)

print("first start, on a fresh database (migrations included): %.1f ms" % first_start)
if starts:
    print("median start-to-first-200 on /readiness over %d starts on a migrated database: "
          "%.1f ms (target <= 100 ms)" % (len(starts), statistics.median(starts)))
if afters:
    print("split of the start (medians): process start to the login request %.1f ms (binary "
          "and libraries, configuration; the database is set up meanwhile), login %.1f ms, "
          "login answer to first 200 on /readiness %.1f ms (the rest of the database set-up, "
          "then the servers)"
          % (statistics.median(before_login), statistics.median(logins), statistics.median(afters)))
if starts and versions:
    v = statistics.median(versions)
    print("`tethermill version`, start to exit (loading the binary and its libraries): median "
          "%.1f ms; start-to-ready / version: %.2f" % (v, statistics.median(starts) / v))
if rsses:
    print("median idle memory: RSS %.2f MiB (target <= 10 MiB), PSS %.2f MiB (goal <= 8 MiB), "
          "USS %.2f MiB, private dirty %.2f MiB (goal <= 2 MiB)"
          % (statistics.median(rsses), statistics.median(psses), statistics.median(usses),
             statistics.median(dirties)))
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

# Throughput: the daemon and nginx in turn, three pairs per connection count.
pairs, seconds = 3, 3
p, log, _, hport, _, _, _ = start_daemon(runs)
ng, nport = start_nginx()
try:
    for conns in (1, 32, 256):
        ratios, ours_p99, theirs_p99, bad, total = [], [], [], 0, 0
        ours_rps, theirs_rps = [], []
        for _ in range(pairs):
            a = wrk("http://127.0.0.1:%d/readiness" % hport, conns, seconds)
            b = wrk("http://127.0.0.1:%d/" % nport, conns, seconds)
            ours_rps.append(a[0])
            theirs_rps.append(b[0])
            ratios.append(a[0] / b[0] if b[0] > 0 else float("nan"))
            ours_p99.append(a[1])
            theirs_p99.append(b[1])
            bad += a[2] + a[4]
            total += a[3]
        print("/readiness at %d connection%s: %.0f req/s, p99 %.2f ms; nginx %.0f req/s, p99 "
              "%.2f ms; ratio to nginx median %.3f (min %.3f, max %.3f); answers other than 200 "
              "or failed: %d of %d" % (
                  conns, "" if conns == 1 else "s", statistics.median(ours_rps),
                  statistics.median(ours_p99), statistics.median(theirs_rps),
                  statistics.median(theirs_p99), statistics.median(ratios), min(ratios),
                  max(ratios), bad, total), flush=True)
finally:
    ng.send_signal(signal.SIGQUIT)
    ng.wait(timeout=30)
    stop_daemon(p, log)
PY

# The cost of each registration (threads, memory, start to ready with 1 and 50): a script of its
# own, with its own database and cloud fakes.
if [ -x build/release/daemon_registrations_bench ]; then
  bash "$root/bench/daemon_registrations.sh" "$runs"
else
  echo "per-registration figures skipped: build daemon_registrations_bench (release preset)"
fi
