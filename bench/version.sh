#!/usr/bin/env bash
# Start-up cost: `ostrel version` against `git --version`, run alternately in the same loop so both see the
# same machine load. Prints the mean time of each and their ratio (goal: at most 2).
# Usage: bench/version.sh [BUILD_DIR] [RUNS]
set -euo pipefail
build=${1:-build}
runs=${2:-300}
ostrel="$build/ostrel"
[ -x "$ostrel" ] || { echo "no $ostrel; build first" >&2; exit 1; }
command -v git >/dev/null || { echo "git is needed as the baseline" >&2; exit 1; }

python3 - "$ostrel" "$runs" <<'PY'
import subprocess, sys, time
ostrel, runs = sys.argv[1], int(sys.argv[2])
cmds = {"ostrel version": [ostrel, "version"], "git --version": ["git", "--version"]}
for c in cmds.values():  # warm the page cache
    subprocess.run(c, stdout=subprocess.DEVNULL)
total = {k: 0.0 for k in cmds}
for _ in range(runs):
    for name, c in cmds.items():
        t = time.perf_counter()
        subprocess.run(c, stdout=subprocess.DEVNULL, check=True)
        total[name] += time.perf_counter() - t
mean = {k: v / runs * 1000 for k, v in total.items()}
for k, v in mean.items():
    print(f"{k:16s} {v:.3f} ms")
print(f"ratio            {mean['ostrel version'] / mean['git --version']:.2f}")
PY
