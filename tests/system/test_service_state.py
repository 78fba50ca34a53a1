"""What a service says of itself through its controller: a status line,
not ready and ready again, a hang it found. Seen where the launcher shows
it: -status (its text and exit code), the service manager's socket
(STATUS=, READY=1 again, WATCHDOG=trigger), a start with -wait; and the
hang ends in a thread dump and a restart."""

import os
import re
import signal
import socket
import struct
import time

from conftest import run
from helpers import gone, pid_in, wait_until

RUNNING = re.compile(r"^(Running|Running, not ready|Running, not up): PID file \S+ is held by "
                     r"controller (\d+) and its child (\d+)$")


class Manager:
    """A service manager's notification socket: each datagram with its
    sender."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)
        self.sock.bind(str(path))
        self.sock.setblocking(False)
        self.got = []  # (sender pid, {variable: value})

    def read(self):
        size = struct.calcsize("3i")
        while True:
            try:
                data, anc, _, _ = self.sock.recvmsg(65536, socket.CMSG_SPACE(size))
            except BlockingIOError:
                return self.got
            pid = next((struct.unpack("3i", d[:size])[0] for level, kind, d in anc
                        if level == socket.SOL_SOCKET and kind == socket.SCM_CREDENTIALS), None)
            fields = dict(line.split("=", 1) for line in data.decode().split("\n") if line)
            self.got.append((pid, fields))

    def since(self, count):
        """The messages after the first `count`."""
        return [f for _, f in self.read()[count:]]


def status(svc):
    """-status: its exit code, its state word, the child it names and its
    status line (None for none)."""
    r = run(["-status", "-pidfile", str(svc.pidfile)])
    lines = r.stdout.splitlines()
    m = RUNNING.match(lines[0]) if lines else None
    assert m, r.stdout + r.stderr
    line = None
    if len(lines) > 1:
        assert len(lines) == 2 and lines[1].startswith("Status: "), r.stdout
        line = lines[1][len("Status: "):]
    return r.returncode, m.group(1), int(m.group(3)), line


class Commands:
    """The service's command file; each command waits until it is done."""

    def __init__(self, svc):
        self.svc = svc
        self.path = svc.dir / "commands"
        self.count = 0

    def __call__(self, command):
        self.count += 1
        with open(self.path, "a") as f:
            f.write(command + "\n")
        self.svc.wait_record(f"did {self.count} {command}")


# A line break would have told the manager another main process.
CLEANED = "line one MAINPID=1 line two   [31mred  end"
# Each step: the command, then what -status says (exit code, state word,
# status line) and the STATUS= and READY= that the manager hears (None:
# none).
STEPS = [
    ("status Warming the cache", 0, "Running", "Warming the cache",
     "Warming the cache", None),
    ("notready", 151, "Running, not ready", "Warming the cache",
     "Not ready: Warming the cache", None),
    ("status Reconnecting to the database", 151, "Running, not ready",
     "Reconnecting to the database", "Not ready: Reconnecting to the database", None),
    ("ready", 0, "Running", "Reconnecting to the database",
     "Reconnecting to the database", "1"),
    ("nostatus", 0, "Running", None, "StateService running in process {child}", None),
    ("notready", 151, "Running, not ready", None, "StateService not ready in process {child}",
     None),
    ("ready", 0, "Running", None, "StateService running in process {child}", "1"),
    # Bounded and cleaned, in -status as in STATUS=.
    ("big", 0, "Running", "Z" * 200, "Z" * 200, None),
    ("controls", 0, "Running", CLEANED, CLEANED, None),
]


def test_status_line_readiness_and_trigger(svc):
    manager = Manager(svc.dir / "manager")
    commands = Commands(svc)
    # A service manager's watchdog too, of a minute: it hears the trigger.
    p = svc.popen(svc.command(clas="StateService", args=[str(commands.path)],
                              opts=["-nodetach", "-outfile", str(svc.out)]),
                  env=svc.env({"NOTIFY_SOCKET": str(svc.dir / "manager"),
                               "WATCHDOG_USEC": "60000000"}))
    wait_until(lambda: any(f.get("READY") == "1" for _, f in manager.read()), 60, "READY=1")
    code, word, child, line = status(svc)
    assert (code, word, line) == (0, "Running", None)
    for command, want_code, want_word, want_line, want_status, want_ready in STEPS:
        heard = len(manager.read())
        commands(command)
        # The controller shows it a moment after the service said it.
        want = (want_code, want_word, child, want_line)
        wait_until(lambda: status(svc) == want, 10, f"-status {want} after {command}")
        expected = {"STATUS": want_status.format(child=child)}
        if want_ready:
            expected = {"READY": "1", "MAINPID": str(p.pid), **expected}

        def said():
            return [f for f in manager.since(heard) if "WATCHDOG" not in f]
        wait_until(said, 10, f"a notification after {command}")
        time.sleep(0.2)  # nothing more comes
        assert said() == [expected], command
        # The pid file's text is the pid alone, whatever the service said: a
        # script's `kill $(cat FILE)` signals the child and nothing else.
        assert svc.pidfile.read_text() == f"{child}\n"
    assert all(pid == p.pid for pid, _ in manager.read()), "only the controller speaks"

    # The trigger: a thread dump, the end, WATCHDOG=trigger, and a new child
    # after the restart pause; the new child starts without a line.
    heard = len(manager.read())
    with open(commands.path, "a") as f:
        f.write("trigger\n")
    svc.wait_log("Service hung: it triggered the watchdog itself", 30)
    # The next child reads a file of its own.
    os.replace(commands.path, svc.dir / "commands.done")
    wait_until(lambda: "Full thread dump" in svc.out.read_text(errors="replace"), 10,
               "the thread dump")
    svc.wait_log("Service killed by signal 9", 10)
    # The restart's line names the hang, not the signal that ended it.
    wait_until(lambda: any(line.startswith("Restarting in 60 s: the service hung after ")
                           for line in svc.log()), 10, "the restart's line")
    assert {"WATCHDOG": "trigger"} in manager.since(heard)
    assert gone(child)
    wait_until(lambda: pid_in(svc.pidfile) not in (None, child, p.pid) and
               status(svc)[0] == 0, 90, "the restart")
    code, word, second, line = status(svc)
    assert (code, word, line) == (0, "Running", None) and second != child
    p.send_signal(signal.SIGTERM)
    assert p.wait(timeout=60) == 0


def test_wait_waits_while_the_service_is_not_ready(svc):
    manager = Manager(svc.dir / "manager")
    commands = Commands(svc)
    # Not ready from its init on: up by -ready once started, not ready.
    p = svc.popen(svc.command(clas="StateService", args=[str(commands.path), "notready"],
                              opts=["-wait", "60"]),
                  env=svc.env({"NOTIFY_SOCKET": str(svc.dir / "manager")}))
    svc.wait_record("started")
    wait_until(lambda: status(svc)[:2] == (151, "Running, not ready"), 10, "not ready")
    child = status(svc)[2]
    commands("status Loading the data")
    wait_until(lambda: status(svc) == (151, "Running, not ready", child, "Loading the data"), 10,
               "the line")
    time.sleep(1)
    assert p.poll() is None, "-wait returned while the service was not ready"
    # The manager heard of it, but no READY=1 yet.
    assert [f for _, f in manager.read()] == [
        {"STATUS": "StateService not ready in process %d" % child},
        {"STATUS": "Not ready: Loading the data"}]
    commands("ready")
    assert p.wait(timeout=30) == 0, p.stderr.read()
    assert status(svc) == (0, "Running", child, "Loading the data")
    wait_until(lambda: len(manager.read()) == 3, 10, "READY=1")
    # From the detached controller, which the manager's MAINPID names.
    controller = manager.got[0][0]
    assert controller not in (p.pid, child)
    assert all(pid == controller for pid, _ in manager.got)
    assert manager.got[2][1] == {"READY": "1", "MAINPID": str(controller),
                                 "STATUS": "Loading the data"}
    assert run(["-stop", "-pidfile", str(svc.pidfile)]).returncode == 0


def test_wait_gives_up_on_a_service_never_ready(svc):
    commands = Commands(svc)
    started = time.monotonic()
    # -wait 10: ten passes of two seconds.
    p = svc.popen(svc.command(clas="StateService", args=[str(commands.path), "notready"],
                              opts=["-wait", "10"]))
    assert p.wait(timeout=60) == 1
    assert 19 <= time.monotonic() - started < 40
    # The service runs on, up by its rule but not ready, as -status says.
    assert status(svc)[:2] == (151, "Running, not ready")
    assert run(["-stop", "-pidfile", str(svc.pidfile)]).returncode == 0
