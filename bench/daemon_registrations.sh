#!/usr/bin/env bash
# The idle daemon's cost per registration: bench/daemon_registrations_bench (see its head) with
# 0 (the baseline), 1 and 50 registrations, against a throwaway PostgreSQL of its own; with one
# registration also the threads while a provisioning of it runs. Builds
# nothing: build first (cmake --preset release && cmake --build --preset release --target
# tethermill daemon_registrations_bench). DAEMON_CPU and LOAD_CPUS pin as in daemon_idle.sh.
# Usage: bench/daemon_registrations.sh [runs, default 5] [counts, default 0,1,50]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
for bin in build/release/tethermill build/release/daemon_registrations_bench; do
  if [ ! -x "$bin" ]; then
    echo "$bin is missing: cmake --preset release && cmake --build --preset release" \
      "--target tethermill daemon_registrations_bench" >&2
    exit 1
  fi
done
# Outside a private temporary folder: the server runs as "postgres".
pgdir=$(mktemp -u /tmp/tethermill-bench-pg.XXXXXX)
trap 'bash "$root/scripts/pg" stop "$pgdir" || true; rm -rf "$pgdir"' EXIT
TETHERMILL_TEST_PG=$(bash scripts/pg start "$pgdir")
export TETHERMILL_TEST_PG
build/release/daemon_registrations_bench "$root/build/release/tethermill" "${1:-5}" "${2:-0,1,50}"
