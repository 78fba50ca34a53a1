"""Shared fixtures of the system tests: the built launcher, the JDK, and
helpers to run it and read its log lines."""

import os
import pwd
import re
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
from pathlib import Path

import pytest

from helpers import become_subreaper, gone, pid_in, processes, wait_until

BUILD = Path(os.environ.get("VESK_BUILD", Path(__file__).resolve().parents[2] / "build"))
# The launcher under test: the build's, or another (the sanitized one).
VESK = Path(os.environ.get("VESK_BINARY", BUILD / "vesk"))
JDK = Path(os.environ.get("VESK_JDK_HOME", "/usr/lib/jvm/java-17-openjdk-amd64"))


def pytest_configure(config):
    config.addinivalue_line("markers", "front_end: starts no VM; also run against the "
                                       "sanitized launcher")


def _child_exit_codes():
    """The child's exit codes and the controller's own, read from vesk.h."""
    header = Path(__file__).resolve().parents[2] / "src/native/unix/native/vesk.h"
    text = header.read_text()
    codes = {}
    for name in ("enum child_exit", "enum controller_exit"):
        table = text[text.index(name):]
        table = table[:table.index("};")]
        codes.update({m.group(1): int(m.group(2))
                      for m in re.finditer(r"exit_(\w+) = (\d+),", table)})
    return codes


# exit_ok, exit_vm_failed, ..., as EXIT["ok"], EXIT["vm_failed"], ...
EXIT = _child_exit_codes()


def exit_line(name):
    """The controller's error line for a child that exited with that code."""
    return f"Service exit with a return value of {EXIT[name]}"


LOG_LINE = re.compile(r"^\d\d/\d\d/\d{4} \d\d:\d\d:\d\d (\d+) (\S+) (error|debug): (.*)$")


def messages(text, kind=None):
    """The messages of the log lines in `text` (of one kind, if given)."""
    out = []
    for line in text.splitlines():
        m = LOG_LINE.match(line)
        if m and (kind is None or m.group(3) == kind):
            out.append(m.group(4))
    return out


def run(args, env=None, timeout=60, **kw):
    """Runs the launcher to its end; returns the CompletedProcess."""
    full_env = dict(os.environ)
    full_env.pop("JAVA_HOME", None)
    full_env.update(env or {})
    return subprocess.run([str(VESK), *args], env=full_env, capture_output=True, text=True,
                          timeout=timeout, **kw)


@pytest.fixture
def jdk():
    return JDK


def make_home(root, files, cfg=None, cfg_at="lib/jvm.cfg"):
    """A Java home fixture: empty files at the given relative paths."""
    root.mkdir(parents=True, exist_ok=True)
    for f in files:
        p = root / f
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(b"")
    if cfg is not None:
        p = root / cfg_at
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text(cfg)
    return root


# ---------------------------------------------------------------------------
# Running services

CLASSES = BUILD / "test-classes"
JAR = BUILD / "vesk-daemon.jar"

become_subreaper()


class Service:
    """One service's private world: a temporary directory (open to every
    user for -user runs, and sticky like /tmp, so that root's files in it
    stay root's) with its pid file, record and log files."""

    def __init__(self, path):
        self.dir = Path(path)
        self.pidfile = self.dir / "svc.pid"
        self.record_file = self.dir / "record"
        self.err = self.dir / "err"
        self.out = self.dir / "out"
        self.procs = []
        self.notify_path = self.dir / "manager.sock"
        self.notify = None
        self.notify_lock = threading.Lock()
        # pid of a child whose controller said READY=1 for it -> (the
        # sender's pid, its uid); the controller names its child in STATUS=.
        self.up = {}
        self.serving = {}  # sender -> the child it last said up
        self.pings = []  # (pid, time.monotonic()) of each WATCHDOG=1

    def cp(self):
        # The service's classes alone, as a user runs a service: the
        # library's come from the launcher.
        return str(CLASSES)

    def command(self, clas="DaemonService", args=(), opts=(), cp=True, pidfile=True,
                record=True, errfile=True):
        words = []
        if pidfile:
            words += ["-pidfile", str(self.pidfile)]
        if errfile:
            words += ["-errfile", str(self.err)]
        if cp:
            words += ["-cp", self.cp()]
        if record:
            words += [f"-Dvesk.test.record={self.record_file}"]
        words += ["-XX:ErrorFile=" + str(self.dir / "hs_err_%p.log"), "-Xshare:auto"]
        words += list(opts)
        if clas is not None:
            words += [clas]
        return words + list(args)

    def env(self, extra=None):
        e = dict(os.environ)
        e["JAVA_HOME"] = str(JDK)
        e.pop("LD_LIBRARY_PATH", None)
        e["NOTIFY_SOCKET"] = str(self.listen_for_notifications())
        e.update(extra or {})
        return e

    def listen_for_notifications(self):
        """The service manager's side of NOTIFY_SOCKET: the test sees when
        a controller says its child's service is up (READY=1) and when it
        stops."""
        with self.notify_lock:
            if self.notify is None:
                sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)
                sock.bind(str(self.notify_path))
                # Open to all: a program of the service's that found it
                # would be heard, and a test would see it.
                os.chmod(self.notify_path, 0o777)
                sock.setblocking(False)
                self.notify = sock
        return self.notify_path

    def read_notifications(self):
        if self.notify is None:
            return
        with self.notify_lock:
            self._read_notifications()

    def _read_notifications(self):
        size = struct.calcsize("3i")
        while True:
            try:
                data, anc, _, _ = self.notify.recvmsg(4096, socket.CMSG_SPACE(size))
            except BlockingIOError:
                return
            creds = [d for level, kind, d in anc
                     if level == socket.SOL_SOCKET and kind == socket.SCM_CREDENTIALS]
            if not creds:
                continue
            pid, uid, _ = struct.unpack("3i", creds[0][:size])
            lines = data.decode(errors="replace").split("\n")
            if "READY=1" in lines:
                child = next((int(line.rsplit(" ", 1)[1]) for line in lines
                              if line.startswith("STATUS=") and " running in process " in line),
                             None)
                if child is not None:
                    self.up[child] = (pid, uid)
                    self.serving[pid] = child
            if "WATCHDOG=1" in lines:
                self.pings.append((pid, time.monotonic()))
            if "STOPPING=1" in lines or any(line.startswith("RELOADING=1") for line in lines):
                self.up.pop(self.serving.pop(pid, None), None)

    def is_up(self, pid):
        """Whether the controller of child `pid` has said that the service is
        up in it and not yet that it stops."""
        self.read_notifications()
        return bool(pid) and pid in self.up and not gone(pid)

    def popen(self, words, **kw):
        kw.setdefault("env", self.env())
        kw.setdefault("stdout", subprocess.PIPE)
        kw.setdefault("stderr", subprocess.PIPE)
        p = subprocess.Popen([str(VESK), *words], text=True, cwd=self.dir, **kw)
        self.procs.append(p)
        return p

    def run(self, words, timeout=120, **kw):
        p = self.popen(words, **kw)
        out, err = p.communicate(timeout=timeout)
        return subprocess.CompletedProcess(p.args, p.returncode, out, err)

    def record(self):
        try:
            return self.record_file.read_text().splitlines()
        except FileNotFoundError:
            return []

    def log(self, kind=None):
        try:
            return messages(self.err.read_text(), kind)
        except FileNotFoundError:
            return []

    def pid(self):
        """The pid in the pid file, or None."""
        return pid_in(self.pidfile)

    def wait_running(self, timeout=60):
        """Waits until the pid file names a child that says the service is
        up; its pid."""
        def up():
            pid = self.pid()
            return pid if self.is_up(pid) else None
        return wait_until(up, timeout, "the service to start")

    def wait_record(self, line, timeout=60):
        return wait_until(lambda: line in self.record(), timeout, f"record line {line!r}")

    def wait_log(self, msg, timeout=60):
        return wait_until(lambda: msg in self.log(), timeout, f"log line {msg!r}")

    def cleanup(self):
        # Every process of this service carries the directory in its command
        # line (the children are forks of the controller).
        for pid, cmd in processes("cmdline"):
            if str(self.dir).encode() in cmd and pid != os.getpid():
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        for p in self.procs:
            try:
                p.kill()
                p.communicate(timeout=10)
            except (ProcessLookupError, ValueError, OSError, subprocess.TimeoutExpired):
                pass
        if self.notify is not None:
            self.notify.close()
        for pid, _ in processes("stat"):
            gone(pid)


@pytest.fixture
def svc():
    d = tempfile.mkdtemp(prefix="vesk-svc-")
    os.chmod(d, 0o1777)
    s = Service(d)
    yield s
    s.cleanup()
    subprocess.run(["rm", "-rf", d], check=False)


def is_root():
    return os.geteuid() == 0


def as_nobody():
    """For preexec_fn: the started process runs as nobody."""
    nobody = pwd.getpwnam("nobody")
    os.setgroups([])
    os.setgid(nobody.pw_gid)
    os.setuid(nobody.pw_uid)
