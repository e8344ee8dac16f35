#!/usr/bin/env python3
"""Start-up time and idle footprint of build/brimlet-server.

For each repetition: start the server in a temporary work directory (an assets
folder with an index.html; BRIMLET_OPEN_COMMAND=/bin/true; the events API
pointed at a closed port), time from exec to the first 200 on GET /client
(polled every millisecond over loopback), then leave it idle and measure its
resident memory (the process and its direct children) and its CPU share over
the idle window.

    bench/lifecycle/lifecycle.py [--bin build/brimlet-server] [--reps 3] [--idle 10] [--pin 0,1]
"""
import argparse
import os
import shutil
import signal
import socket
import statistics
import subprocess
import tempfile
import time
from pathlib import Path

TICKS = os.sysconf("SC_CLK_TCK")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def get_status(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
            s.sendall(b"GET /client HTTP/1.1\r\nHost: localhost:%d\r\nConnection: close\r\n\r\n" % port)
            head = s.recv(64)
            return int(head.split()[1]) if head.startswith(b"HTTP/1.") else 0
    except OSError:
        return 0


def cpu_seconds(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime + stime


def rss_kb(pid):
    total = 0
    pids = [pid] + [int(p) for p in Path(f"/proc/{pid}/task/{pid}/children").read_text().split()]
    for p in pids:
        for line in Path(f"/proc/{p}/status").read_text().splitlines():
            if line.startswith("VmRSS:"):
                total += int(line.split()[1])
    return total


def one_run(binary, idle, pin, work):
    port = free_port()
    cmd = [binary, "-port", str(port), "-assets", "./assets"]
    if pin:
        cmd = ["taskset", "-c", pin] + cmd
    env = dict(os.environ, BRIMLET_OPEN_COMMAND="/bin/true", BRIMLET_EVENTS_API_URL="http://127.0.0.1:9")
    t0 = time.perf_counter()
    proc = subprocess.Popen(cmd, cwd=work, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        while get_status(port) != 200:
            if proc.poll() is not None:
                raise SystemExit(f"server ended with status {proc.returncode}")
            if time.perf_counter() - t0 > 20:
                raise SystemExit("no 200 on /client within 20 s")
            time.sleep(0.001)
        startup_ms = (time.perf_counter() - t0) * 1000
        result = {"startup_ms": startup_ms}
        if idle > 0:
            time.sleep(1)
            c0, w0 = cpu_seconds(proc.pid), time.perf_counter()
            time.sleep(idle)
            c1, w1 = cpu_seconds(proc.pid), time.perf_counter()
            result["idle_rss_MB"] = rss_kb(proc.pid) / 1024
            result["idle_cpu_pct"] = (c1 - c0) / (w1 - w0) * 100
        return result
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def main():
    root = Path(__file__).resolve().parents[2]
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=str(root / "build/brimlet-server"))
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--idle", type=float, default=10)
    ap.add_argument("--pin", default="")
    a = ap.parse_args()
    if not os.access(a.bin, os.X_OK):
        raise SystemExit(f"{a.bin}: not built (./run.sh or cmake --build build --target brimlet-server)")
    if a.pin and not shutil.which("taskset"):
        raise SystemExit("--pin needs taskset")

    runs = []
    with tempfile.TemporaryDirectory(prefix="brimlet-lifecycle-") as work:
        (Path(work) / "assets").mkdir()
        (Path(work) / "assets/index.html").write_text("<!doctype html><title>bench</title>" + "x" * 1600)
        for _ in range(a.reps):
            runs.append(one_run(a.bin, a.idle, a.pin, work))
    print("figure          median      runs")
    for key, unit in (("startup_ms", "ms"), ("idle_rss_MB", "MB"), ("idle_cpu_pct", "%")):
        values = [r[key] for r in runs if key in r]
        if values:
            shown = " ".join("%.2f" % v for v in values)
            print("%-14s %8.2f %-3s %s" % (key, statistics.median(values), unit, shown))


if __name__ == "__main__":
    main()
