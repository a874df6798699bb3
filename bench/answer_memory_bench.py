#!/usr/bin/env python3
"""Peak memory of `ostrel whoami` against a loopback server whose answer states no length, against the
same command with an empty answer (the baseline, measured in the same run): the goal is a growth of about
the 256 MiB bound, never twice it. Prints the peaks and their difference in MiB for answers of SIZES MiB.
Usage: bench/answer_memory_bench.py BUILD_DIR [SIZES]   (builds nothing: build ostrel first; needs
/usr/bin/time)"""
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading


def peak(ostrel, size, home):
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(1)
    port = server.getsockname()[1]

    def serve():
        c, _ = server.accept()
        request = b""
        while b"\r\n\r\n" not in request:
            got = c.recv(4096)
            if not got:
                return
            request += got
        try:
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n")
            chunk, sent = b"x" * (1 << 16), 0
            while sent < size:
                n = min(len(chunk), size - sent)
                c.sendall(chunk[:n])
                sent += n
        except OSError:
            pass
        c.close()

    t = threading.Thread(target=serve)
    t.start()
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=home, XDG_CACHE_HOME=home, OSTREL_NO_UPDATE_CHECK="1",
               OSTREL_TOKEN="bench-token")
    r = subprocess.run(["/usr/bin/time", "-f", "peak_kb=%M", ostrel, "whoami", "--address",
                        "http://127.0.0.1:%d" % port], env=env, capture_output=True, text=True)
    t.join()
    server.close()
    return int(re.search(r"peak_kb=(\d+)", r.stderr).group(1)) / 1024


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    ostrel = os.path.join(os.path.abspath(sys.argv[1]), "ostrel")
    sizes = [int(s) for s in (sys.argv[2] if len(sys.argv) > 2 else "64,200,256,300").split(",")]
    with tempfile.TemporaryDirectory() as home:
        base = peak(ostrel, 0, home)
        for mib in sizes:
            p = peak(ostrel, mib << 20, home)
            print("answer %4d MiB: peak %6.0f MiB, baseline %4.0f MiB, growth %6.0f MiB (%.2f of the bound)"
                  % (mib, p, base, p - base, (p - base) / 256))


main()
