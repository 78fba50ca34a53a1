"""How soon -wait and -stop return once the work is done, beside
start-stop-daemon and systemctl, and a third-party server's start under
vesk and under java. Times are CLOCK_MONOTONIC in milliseconds, the one
clock every namespace shares."""

import ctypes
import os
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
from pathlib import Path

from helpers import children, gone, host_pid, marker, parent_of, pid_in, wait_until

IN_CREATE, IN_MOVED_TO = 0x100, 0x80
LIBC = ctypes.CDLL(None, use_errno=True)


def now():
    return time.monotonic_ns() / 1e6


class CreationWatch:
    """Records when files appear in a directory (inotify), by name."""

    def __init__(self, directory):
        self.fd = LIBC.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.fd < 0 or LIBC.inotify_add_watch(self.fd, str(directory).encode(),
                                                  IN_CREATE | IN_MOVED_TO) < 0:
            raise OSError(ctypes.get_errno(), "inotify")
        self.seen = {}
        self.stop = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop:
            r, _, _ = select.select([self.fd], [], [], 0.1)
            if not r:
                continue
            t = now()
            data = os.read(self.fd, 65536)
            at = 0
            while at < len(data):
                _, _, _, n = struct.unpack_from("iIII", data, at)
                name = data[at + 16:at + 16 + n].rstrip(b"\0").decode(errors="replace")
                self.seen.setdefault(name, t)
                at += 16 + n

    def when(self, name, timeout=30):
        deadline = time.monotonic() + timeout
        while name not in self.seen:
            if time.monotonic() > deadline:
                raise SystemExit(f"{name} never appeared")
            time.sleep(0.001)
        return self.seen[name]

    def close(self):
        self.stop = True
        self.thread.join()
        os.close(self.fd)


class EndWatch:
    """Records when a process ends (a pidfd)."""

    def __init__(self, pid):
        self.pid = pid
        self.fd = os.pidfd_open(pid)
        self.ended = None
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        select.select([self.fd], [], [])
        self.ended = now()
        os.close(self.fd)
        # As the benchmark's subreaper we may have inherited it: reap it, or
        # a zombie would look alive to start-stop-daemon.
        try:
            os.waitpid(self.pid, os.WNOHANG)
        except ChildProcessError:
            pass

    def when(self, timeout=70):
        self.thread.join(timeout)
        if self.ended is None:
            raise SystemExit("the process did not end")
        return self.ended


def wait_gone(pid, timeout=60):
    wait_until(lambda: gone(pid), timeout, f"{pid} to end", pause=0.001)


class Latency:
    def __init__(self, vesk, java, cp, env, tmp):
        self.vesk, self.java, self.cp, self.env, self.tmp = vesk, java, cp, env, Path(tmp)
        self.markers = CreationWatch("/tmp")
        self.flags = CreationWatch(self.tmp)

    def close(self):
        self.markers.close()
        self.flags.close()

    # vesk ---------------------------------------------------------------

    def vesk_start(self):
        """vesk -wait 10: its return minus the start marker's creation."""
        pidfile = self.tmp / "lat.pid"
        r = subprocess.run([str(self.vesk), "-wait", "10", "-pidfile", str(pidfile), "-cp",
                            self.cp, "Trivial"], env=self.env)
        returned = now()
        if r.returncode != 0:
            raise SystemExit("vesk -wait failed")
        child = pid_in(pidfile)
        return returned - self.markers.when(marker(child).name), child

    def vesk_stop(self, child):
        """vesk -stop: its return minus the child's end."""
        end = EndWatch(child)
        controller = parent_of(child)
        r = subprocess.run([str(self.vesk), "-stop", "-pidfile", str(self.tmp / "lat.pid"),
                            "Trivial"], env=self.env)
        returned = now()
        if r.returncode != 0:
            raise SystemExit("vesk -stop failed")
        wait_gone(controller)
        return returned - end.when()

    # start-stop-daemon ----------------------------------------------------

    def ssd_start(self):
        """start-stop-daemon --start --background, then a readiness poll of
        our own (the same pauses as vesk's, 1 ms growing to 100 ms) for the
        file the service creates once started: the poll's return minus that
        file's creation."""
        flag = self.tmp / f"ssd-{time.monotonic_ns()}.ready"
        pidfile = self.tmp / "ssd.pid"
        subprocess.run(["start-stop-daemon", "--start", "--background", "--make-pidfile",
                        "--pidfile", str(pidfile), "--exec", str(self.java), "--", "-cp", self.cp,
                        "ReadyMain", "Trivial", str(flag)], env=self.env, check=True)
        pause = 0.001
        while not flag.exists():
            time.sleep(pause)
            pause = min(pause * 2, 0.1)
        returned = now()
        return returned - self.flags.when(flag.name), pid_in(pidfile)

    def ssd_stop(self, pid):
        end = EndWatch(pid)
        subprocess.run(["start-stop-daemon", "--stop", "--retry", "TERM/60", "--pidfile",
                        str(self.tmp / "ssd.pid")], env=self.env, check=True)
        returned = now()
        return returned - end.when()


# systemd ------------------------------------------------------------------

WATCH_IN_NAMESPACE = r"""
import ctypes, os, struct, sys, time
libc = ctypes.CDLL(None)
fd = libc.inotify_init1(0)
libc.inotify_add_watch(fd, b"/tmp", 0x100 | 0x80)
print("ready", flush=True)
while True:
    data = os.read(fd, 65536)
    t = time.monotonic_ns() / 1e6
    at = 0
    while at < len(data):
        _, _, _, n = struct.unpack_from("iIII", data, at)
        print(t, data[at + 16:at + 16 + n].rstrip(b"\0").decode(), flush=True)
        at += 16 + n
"""


class Systemd:
    """The shipped unit under a booted systemd; its start marker watched
    from inside the namespace (the unit's private /tmp off for it)."""

    def __init__(self, booted):
        self.b = booted
        dropin = "/run/systemd/system/vesk-hello.service.d"
        self.b.run(["mkdir", "-p", dropin])
        # The namespace's own /tmp, writable (ProtectSystem=strict), so that
        # the watch below sees the start marker.
        self.b.run(["sh", "-c", f"printf '[Service]\\nPrivateTmp=no\\nReadWritePaths=/tmp\\n' "
                                f"> {dropin}/bench.conf"])
        self.b.run(["systemctl", "daemon-reload"])
        self.watch = subprocess.Popen(["nsenter", "-t", str(self.b.pid), "-m", "-p",
                                       "/usr/bin/python3", "-c", WATCH_IN_NAMESPACE],
                                      stdout=subprocess.PIPE, text=True)
        assert self.watch.stdout.readline().strip() == "ready"
        self.seen = {}
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        for line in self.watch.stdout:
            t, name = line.split(" ", 1)
            self.seen.setdefault(name.strip(), float(t))

    def start(self):
        r = self.b.run(["systemctl", "start", "vesk-hello"])
        returned = now()
        if r.returncode != 0:
            raise SystemExit("systemctl start failed: " + r.stderr)
        child = self.b.child()
        deadline = time.monotonic() + 10
        while marker(child).name not in self.seen:
            if time.monotonic() > deadline:
                raise SystemExit("no start marker seen")
            time.sleep(0.001)
        return returned - self.seen[marker(child).name], child

    def stop(self, child):
        end = EndWatch(host_pid(child, self.b.pid))
        r = self.b.run(["systemctl", "stop", "vesk-hello"])
        returned = now()
        if r.returncode != 0:
            raise SystemExit("systemctl stop failed")
        return returned - end.when()

    def close(self):
        # The watch itself first, so that nsenter reaps it: killed with
        # nsenter, it would be left to this process, a subreaper, and the
        # namespace could not end until it was reaped.
        for pid, _, _ in children(self.watch.pid):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass  # it has ended already
        self.watch.wait()


# A third-party server ------------------------------------------------------

H2 = Path("/usr/share/java/h2.jar")


def first_answer(cmd, port, env):
    """ms from the command to the server's first HTTP answer; then ends it."""
    t = now()
    p = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while True:
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=1) as r:
                r.read()
            break
        except OSError:
            if p.poll() is not None:
                raise SystemExit(f"{cmd[0]} ended before answering")
            time.sleep(0.0005)
    elapsed = now() - t
    p.send_signal(signal.SIGTERM)
    try:
        p.wait(timeout=30)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
    return elapsed
