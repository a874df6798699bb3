#!/usr/bin/env bash
# Extraction of a large tar.gz: ostrel's extract (through ostrel_extract_driver) against `tar -xzf` of the
# same file, run alternately in one loop so that both see the same machine load; each run writes into a
# fresh directory on the same file system, removed outside the timing. Prints the median of each and their
# ratio (goal: at most 1.2), and the processor time (user and system, of tar and its gzip together) that
# does not depend on the machine's load as much as the wall time does.
# Without an archive, one about the size of a Go distribution is made from the Go root on this machine.
# Usage: bench/extract_bench.sh [BUILD_DIR] [RUNS] [ARCHIVE]
set -euo pipefail
build=${1:-build}
runs=${2:-7}
archive=${3:-}
driver="$build/ostrel_extract_driver"
[ -x "$driver" ] || { echo "no $driver; build it first (cmake --build $build --target ostrel_extract_driver)" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/ostrel-extract-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

if [ -z "$archive" ]; then
    goroot=$(GOTOOLCHAIN=local go env GOROOT)
    archive="$work/go.tar.gz"
    tar -C "$(dirname "$goroot")" -czf "$archive" "$(basename "$goroot")"
fi
files=$(tar -tzf "$archive" | wc -l)
echo "archive: $archive, $(du -m "$archive" | cut -f1) MB, $files entries"

python3 - "$driver" "$archive" "$work" "$runs" <<'PY'
import os, resource, shutil, statistics, subprocess, sys, time
driver, archive, work, runs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
def tar(dest):
    os.mkdir(dest)
    subprocess.run(["tar", "-xzf", archive, "-C", dest], check=True)
def ostrel(dest):
    subprocess.run([driver, archive, dest], check=True)
cmds = {"ostrel extract": ostrel, "tar -xzf": tar}
times = {k: [] for k in cmds}
cpu = {k: [] for k in cmds}
def used():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime
for i in range(runs + 1):
    for name, run in cmds.items():
        dest = os.path.join(work, "out")
        subprocess.run(["sync"])
        c = used()
        t = time.perf_counter()
        run(dest)
        elapsed = time.perf_counter() - t
        spent = used() - c
        shutil.rmtree(dest)
        if i > 0:  # the first round warms the page cache
            times[name].append(elapsed)
            cpu[name].append(spent)
med = {k: statistics.median(v) for k, v in times.items()}
cpumed = {k: statistics.median(v) for k, v in cpu.items()}
for k, v in med.items():
    print(f"{k:16s} median {v * 1000:.0f} ms, processor {cpumed[k] * 1000:.0f} ms (runs: {', '.join(f'{x * 1000:.0f}' for x in times[k])})")
print(f"ratio            {med['ostrel extract'] / med['tar -xzf']:.2f} (processor time {cpumed['ostrel extract'] / cpumed['tar -xzf']:.2f})")
PY
