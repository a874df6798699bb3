#!/usr/bin/env python3
"""Runs a command and prints the peak resident memory (VmHWM, MB) of the command's own process and of its
descendant whose program is named NAME (the largest of them), sampled every 2 ms from /proc; the command's
output goes to standard error. Usage: peak_memory.py NAME COMMAND [ARGS...]"""
import os
import subprocess
import sys
import time


def hwm(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def children(pid):
    out = []
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as f:
                out.extend(int(c) for c in f.read().split())
    except OSError:
        pass
    return out


def name(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


def main():
    wanted, command = sys.argv[1], sys.argv[2:]
    proc = subprocess.Popen(command, stdout=sys.stderr)
    own = named = 0
    while proc.poll() is None:
        own = max(own, hwm(proc.pid))
        stack = children(proc.pid)
        while stack:
            pid = stack.pop()
            if name(pid) == wanted:
                named = max(named, hwm(pid))
            stack.extend(children(pid))
        time.sleep(0.002)
    if proc.returncode != 0:
        sys.exit(proc.returncode)
    print(f"{own / 1024:.1f} {named / 1024:.1f}")


if __name__ == "__main__":
    main()
