"""How soon -wait and -stop return once the work is done, beside
start-stop-daemon and systemctl, and a third-party server's start under
vesk and under java. Times are CLOCK_MONOTONIC in milliseconds, the one
clock every namespace shares."""

import ctypes
import os
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
from pathlib import Path

from helpers import gone, host_pid, parent_of, pid_in, wait_until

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


class ReadyWatch:
    """A service manager's notification socket (NOTIFY_SOCKET): records when
    each sender's READY=1 arrives, by the sender's pid, and by the pid of the
    child that the controller names in its STATUS= ("... running in process
    N")."""

    def __init__(self, path):
        self.path = str(path)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)
        self.sock.bind(self.path)
        self.sock.settimeout(0.1)
        self.seen = {}
        self.stop = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        size = struct.calcsize("3i")
        while not self.stop:
            try:
                data, anc, _, _ = self.sock.recvmsg(4096, socket.CMSG_SPACE(size))
            except socket.timeout:
                continue
            t = now()
            if b"READY=1" not in data.split(b"\n"):
                continue
            for level, kind, d in anc:
                if level == socket.SOL_SOCKET and kind == socket.SCM_CREDENTIALS:
                    self.seen.setdefault(struct.unpack("3i", d[:size])[0], t)
            for line in data.split(b"\n"):
                if line.startswith(b"STATUS=") and b" running in process " in line:
                    self.seen.setdefault(int(line.rsplit(b" ", 1)[1]), t)

    def when(self, pid, timeout=30):
        deadline = time.monotonic() + timeout
        while pid not in self.seen:
            if time.monotonic() > deadline:
                raise SystemExit(f"no READY=1 from {pid}")
            time.sleep(0.001)
        return self.seen[pid]

    def close(self):
        self.stop = True
        self.thread.join()
        self.sock.close()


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
        self.ready = ReadyWatch(self.tmp / "notify")
        self.flags = CreationWatch(self.tmp)

    def close(self):
        self.ready.close()
        self.flags.close()

    # vesk ---------------------------------------------------------------

    def vesk_start(self):
        """vesk -wait 10: its return minus the arrival of the child's READY=1,
        which the child sends at the moment it tells -wait."""
        pidfile = self.tmp / "lat.pid"
        r = subprocess.run([str(self.vesk), "-wait", "10", "-pidfile", str(pidfile), "-cp",
                            self.cp, "Trivial"], env={**self.env, "NOTIFY_SOCKET": self.ready.path})
        returned = now()
        if r.returncode != 0:
            raise SystemExit("vesk -wait failed")
        child = pid_in(pidfile)
        return returned - self.ready.when(child), child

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
        """start-stop-daemon --start --background: its return minus the
        moment the service is up (the file that UpMain creates once start
        has returned, seen by inotify). It does not wait for the service:
        the figure is negative, how long before the service was up it
        returned."""
        flag = self.tmp / f"ssd-{time.monotonic_ns()}.ready"
        pidfile = self.tmp / "ssd.pid"
        subprocess.run(["start-stop-daemon", "--start", "--background", "--make-pidfile",
                        "--pidfile", str(pidfile), "--exec", str(self.java), "--", "-cp", self.cp,
                        "UpMain", str(flag)], env=self.env, check=True)
        returned = now()
        return returned - self.flags.when(flag.name), pid_in(pidfile)

    def ssd_stop(self, pid):
        end = EndWatch(pid)
        subprocess.run(["start-stop-daemon", "--stop", "--retry", "TERM/60", "--pidfile",
                        str(self.tmp / "ssd.pid")], env=self.env, check=True)
        returned = now()
        return returned - end.when()


# systemd ------------------------------------------------------------------



class Systemd:
    """The shipped unit under a booted systemd, which records the moment the
    unit became active: when it received the child's READY=1."""

    def __init__(self, booted):
        self.b = booted

    def start(self):
        # Back-to-back starts would meet the unit's start limit: its count
        # begins again with each round.
        self.b.run(["systemctl", "reset-failed", "vesk-hello"])
        r = self.b.run(["systemctl", "start", "vesk-hello"])
        returned = now()
        if r.returncode != 0:
            raise SystemExit("systemctl start failed: " + r.stderr)
        child = self.b.child()
        # CLOCK_MONOTONIC in microseconds, the clock every namespace shares.
        show = self.b.run(["systemctl", "show", "-P", "ActiveEnterTimestampMonotonic",
                           "vesk-hello"])
        active = int(show.stdout.strip()) / 1000
        return returned - active, child

    def stop(self, child):
        end = EndWatch(host_pid(child, self.b.pid))
        r = self.b.run(["systemctl", "stop", "vesk-hello"])
        returned = now()
        if r.returncode != 0:
            raise SystemExit("systemctl stop failed")
        return returned - end.when()

    def close(self):
        pass  # nothing of its own runs


# A third-party server ------------------------------------------------------

H2 = Path("/usr/share/java/h2.jar")


def wait_after_listen(vesk, port, env, tmp):
    """vesk -wait 10 running the H2 server through its main: its return
    minus the moment its TCP port first accepted a connection (seen by a
    poll of the benchmark's own every half millisecond); then stops it."""
    pidfile = Path(tmp) / "h2-wait.pid"
    opened = []
    done = threading.Event()

    def watch():
        while not done.is_set():
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=1):
                    opened.append(now())
                    return
            except OSError:
                time.sleep(0.0005)

    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()
    r = subprocess.run([str(vesk), "-wait", "10", "-pidfile", str(pidfile), "-cp", str(H2),
                        "org.h2.tools.Server", "-tcp", "-tcpPort", str(port), "-ifNotExists",
                        "-baseDir", str(Path(tmp) / "h2-db")], env=env)
    returned = now()
    watcher.join(5)
    done.set()
    child = pid_in(pidfile)
    controller = parent_of(child) if child else None
    subprocess.run([str(vesk), "-stop", "-pidfile", str(pidfile), "X"], env=env)
    if controller:
        wait_gone(controller)
    if r.returncode != 0 or not opened:
        raise SystemExit("vesk -wait with H2 failed")
    return returned - opened[0]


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
