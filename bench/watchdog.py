"""The watchdog under load: a healthy service that allocates hard on every
processor, beside a busy loop on every processor, under -watchdog for
minutes. It must never be found hung. Also measured: the longest gap
between two WATCHDOG=1 (the heartbeats as a service manager hears them),
and what the heartbeat costs the service, as the ratio of its allocation
rate with -watchdog to that without, round by round.

Usage: watchdog.py BUILD_DIR   (prints the rows; bench.py adds them to its
table). VESK_BENCH_WATCHDOG_SECONDS sets the length of the long run."""

import os
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "system"))
from helpers import pid_in, wait_until

SECONDS = int(os.environ.get("VESK_BENCH_WATCHDOG_SECONDS", "180"))
ROUND_SECONDS = 5
ROUNDS = int(os.environ.get("VESK_BENCH_WATCHDOG_ROUNDS", "8"))
WATCHDOG = 2  # seconds: tight, so that a stall of a quarter of it would show


class Manager:
    """The service manager's side of NOTIFY_SOCKET: when the controller said
    WATCHDOG=1."""

    def __init__(self, path):
        self.path = path
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(str(path))
        self.sock.settimeout(0.05)
        self.pings = []

    def read(self):
        while True:
            try:
                data = self.sock.recv(4096)
            except (socket.timeout, BlockingIOError):
                return
            if b"WATCHDOG=1" in data.split(b"\n"):
                self.pings.append(time.monotonic())

    def close(self):
        self.sock.close()


def burners():
    """A busy loop on every processor, beside the service."""
    return [subprocess.Popen(["/bin/sh", "-c", "while :; do :; done"])
            for _ in range(os.cpu_count() or 1)]


def run_service(vesk, env, classes, tmp, watchdog, seconds, manager=None):
    """Runs the churning service for `seconds`; returns (allocations per
    second over the run, lines of the error file)."""
    count = tmp / "count"
    err = tmp / "err"
    pidfile = tmp / "churn.pid"
    for f in (count, err):
        f.unlink(missing_ok=True)
    e = dict(env)
    if manager:
        e["NOTIFY_SOCKET"] = str(manager.path)
        e["WATCHDOG_USEC"] = str(WATCHDOG * 1000000)
    words = [str(vesk), "-nodetach", "-pidfile", str(pidfile), "-errfile", str(err),
             "-ready", "start", "-Xmx256m", "-cp", classes]
    if watchdog:
        words[1:1] = ["-watchdog", str(WATCHDOG)]
    p = subprocess.Popen(words + ["ChurnMain", str(count)], env=e)
    try:
        wait_until(lambda: count.exists() and count.read_text().strip(), 60, "the service")
        first_child = pid_in(pidfile)
        begin, n0 = time.monotonic(), int(count.read_text() or 0)
        while time.monotonic() - begin < seconds:
            if manager:
                manager.read()
            else:
                time.sleep(0.05)
        text = count.read_text().strip()
        rate = (int(text) - n0) / (time.monotonic() - begin) if text else 0.0
        assert pid_in(pidfile) == first_child, "the service's child changed"
    finally:
        p.send_signal(signal.SIGTERM)
        p.wait(timeout=60)
    return rate, err.read_text(errors="replace").splitlines() if err.exists() else []


def rows(vesk, env, classes):
    tmp = Path(tempfile.mkdtemp(prefix="vesk-bench-watchdog-"))
    load = burners()
    try:
        manager = Manager(tmp / "manager.sock")
        _, lines = run_service(vesk, env, classes, tmp, True, SECONDS, manager)
        hung = [line for line in lines if "Service hung" in line]
        pings = manager.pings
        gaps = [b - a for a, b in zip(pings, pings[1:])]
        manager.close()
        ratios = []
        for i in range(ROUNDS):
            order = [True, False] if i % 2 == 0 else [False, True]
            rate = {w: run_service(vesk, env, classes, tmp, w, ROUND_SECONDS)[0] for w in order}
            if rate[False] > 0:
                ratios.append(rate[True] / rate[False])
    finally:
        for b in load:
            b.kill()
            b.wait()
        subprocess.run(["rm", "-rf", str(tmp)], check=False)
    q = statistics.quantiles(ratios, n=4) if len(ratios) > 1 else [0, 0, 0]
    return [
        (f"Watchdog: a busy service found hung in {SECONDS} s, all cores loaded twice "
         f"(-watchdog {WATCHDOG})", str(len(hung)), "≤ 0"),
        ("Watchdog: longest gap between two WATCHDOG=1 under that load (ms)",
         f"{max(gaps) * 1000:.0f} (median {statistics.median(gaps) * 1000:.0f})"
         if gaps else "n/a", f"≤ {WATCHDOG * 1000}"),
        ("Watchdog: busy service's allocation rate, -watchdog / none",
         f"{statistics.median(ratios):.3f} ({q[0]:.3f}–{q[2]:.3f})" if ratios else "n/a", ""),
    ]


if __name__ == "__main__":
    build = Path(sys.argv[1] if len(sys.argv) > 1 else "build").resolve()
    jdk = next(line.split("=", 1)[1] for line in (build / "vesk-build.env").read_text()
               .splitlines() if line.startswith("VESK_JDK_HOME="))
    environment = {**os.environ, "JAVA_HOME": jdk}
    environment.pop("LD_LIBRARY_PATH", None)
    for row in rows(build / "vesk", environment, str(build / "bench" / "classes")):
        print(f"| {row[0]} | {row[1]} | {row[2]} |")
