"""What the operator reads when a service fails to come up: the error
file and the journal carry why, at error priority (the exception's class
and message, the first frame of the service's own code, each class path
entry that cannot be found), beside the full stack trace the service's
standard error keeps; and a service that never takes the socket it was
handed is never up."""

import re
import socket
import time

import pytest

import tomcat
from conftest import BUILD, JDK, VESK, exit_line, is_root
from helpers import free_port, wait_until
from test_streams import JOURNAL_LINE, booted  # noqa: F401 (booted: the fixture)


def _errors(svc):
    return svc.log("error")


def _held_port():
    """A TCP port that another socket listens on, and that socket."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen()
    return s


# Each case: its arguments for DaemonService (or another class), the
# child's exit, and the error lines before the step's own.
FAILURES = {
    "class": (["org.example.NoSuchService"], "load_failed",
              ["Exception java.lang.ClassNotFoundException: org.example.NoSuchService"]),
    # The JDK's frames above the service's are passed over.
    "port": (["DaemonService", "bind:{port}"], "load_failed",
             ["Exception java.net.BindException: Address already in use",
              re.compile(r"at DaemonService\.init\(DaemonService\.java:\d+\)")]),
    # The service's frame is its root cause's; the error's own are the JDK's.
    "static": (["BrokenStatic"], "load_failed",
               ["Exception java.lang.ExceptionInInitializerError",
                "Caused by java.lang.IllegalStateException: static init failed on purpose",
                re.compile(r"at BrokenStatic\.fail\(BrokenStatic\.java:\d+\)")]),
    "start": (["DaemonService", "fail:start"], "start_failed",
              ["Exception java.lang.IllegalStateException: start failed on purpose",
               re.compile(r"at DaemonService\.start\(DaemonService\.java:\d+\)")]),
    # A message of the service's own is one line, whatever it holds: no
    # line of it reads as the launcher's, no escape reaches a terminal.
    "forged": (["DaemonService", "throw:x\nService up\r\x1b[2J\u2028\x85end"], "start_failed",
               ["Exception java.lang.IllegalStateException: x Service up  [2J  end",
                re.compile(r"at DaemonService\.start\(DaemonService\.java:\d+\)")]),
}


def _matches(want, got):
    return want.fullmatch(got) is not None if isinstance(want, re.Pattern) else want == got


@pytest.mark.parametrize("case", sorted(FAILURES))
def test_a_failure_says_why_at_error_priority(svc, case):
    held = _held_port()
    try:
        words, code, lines = FAILURES[case]
        words = [w.format(port=held.getsockname()[1]) for w in words]
        r = svc.run(svc.command(clas=None, args=words, opts=["-nodetach"]))
    finally:
        held.close()
    assert r.returncode == 1
    errors = _errors(svc)
    step = "Cannot load daemon" if code == "load_failed" else "Cannot start daemon"
    assert len(errors) == len(lines) + 2, errors
    assert all(_matches(w, g) for w, g in zip(lines, errors)), errors
    assert errors[len(lines):] == [step, exit_line(code)]
    # The whole trace stays where the service's standard error goes, the
    # error file here, apart from the log's lines.
    text = svc.err.read_text()
    assert "\tat " in text
    assert not any("\tat " in e for e in errors)


def test_each_missing_class_path_entry_is_named(svc):
    """Named one line each, as the service's user sees them; the entries
    that are there serve on."""
    hidden = svc.dir / "root-only"
    hidden.mkdir(mode=0o700)
    (hidden / "lib.jar").write_bytes(b"")
    missing = [str(svc.dir / "missing.jar"), str(svc.dir / "gone") + "/*"]
    entries = [svc.cp()] + missing
    want = [f"Class path entry {m} does not exist" for m in missing]
    user = []
    if is_root():
        entries.append(str(hidden / "lib.jar"))
        want.append(f"Cannot reach class path entry {hidden}/lib.jar (Permission denied)")
        user = ["-user", "nobody"]
    r = svc.run(svc.command(cp=False, opts=["-wait", "10", "-cp", ":".join(entries)] + user))
    assert r.returncode == 0, r.stderr
    assert svc.log("error") == want
    r = svc.run(["-stop", "-pidfile", str(svc.pidfile)])
    assert r.returncode == 0


# ---------------------------------------------------------------------------
# Under a booted systemd: what `journalctl -p err` shows


HOLD = ("import socket, time\n"
        "s = socket.socket(); s.bind(('127.0.0.1', 8089)); s.listen(); time.sleep(600)\n")


def test_journalctl_p_err_says_why(booted):
    cp = f"{BUILD / 'test-classes'}:/nonexistent/lib.jar"
    assert booted.run(["systemd-run", "--unit", "vesk-holder", "/usr/bin/python3", "-c",
                       HOLD]).returncode == 0
    wait_until(lambda: "8089" in booted.run(["ss", "-Hltn"]).stdout, 30, "the port to be held")
    units = {
        "vesk-no-class": (["org.example.NoSuchService"], [
            "Class path entry /nonexistent/lib.jar does not exist",
            "Exception java.lang.ClassNotFoundException: org.example.NoSuchService",
            "Cannot load daemon"]),
        "vesk-busy-port": (["DaemonService", "bind:8089"], [
            "Class path entry /nonexistent/lib.jar does not exist",
            "Exception java.net.BindException: Address already in use",
            re.compile(r"at DaemonService\.init\(DaemonService\.java:\d+\)"),
            "Cannot load daemon"]),
    }
    for unit, (words, _) in units.items():
        r = booted.run(["systemd-run", "--unit", unit, "-p", "Type=exec",
                        f"--setenv=JAVA_HOME={JDK}", str(VESK), "-nodetach", "-user", "nobody",
                        "-pidfile", f"/run/{unit}.pid", "-errfile", "/dev/stderr", "-cp", cp,
                        *words])
        assert r.returncode == 0, r.stderr
    for unit, (_, want) in units.items():
        def errors():
            r = booted.run(["journalctl", "-u", unit, "-p", "err", "-o", "cat", "--no-pager"])
            lines = [JOURNAL_LINE.sub(r"\1", line) for line in r.stdout.splitlines()]
            return lines if exit_line("load_failed") in lines else None
        lines = wait_until(errors, 60, f"{unit} to fail")
        assert len(lines) == len(want) + 1, lines
        assert all(_matches(w, g) for w, g in zip(want, lines)), lines
        # The trace is in the journal too, at the service's output's priority.
        r = booted.run(["journalctl", "-u", unit, "-p", "info", "-o", "cat", "--no-pager"])
        assert any(line.startswith("\tat ") for line in r.stdout.splitlines()), r.stdout


# ---------------------------------------------------------------------------
# A handed socket that the service never takes


UNTAKEN = ("The service has not taken the socket it was handed (127.0.0.1:{port}) through "
           "System.inheritedChannel(): connections to it go unanswered")
WAIT_SAYS = "The service runs but has not taken its listening socket: it is not up"


# (the service: the container, of the reflective form, taking the inherited
# channel or binding the port itself; a Daemon that takes it on a thread of
# its own just after its start, or never; a main that takes it after a
# while, or never; whether it is up)
SOCKET_CASES = [("container", True), ("container", False), ("daemon", True),
                ("daemon", False), ("main", True), ("main", False)]
GRACE = 15  # seconds: a main's time to take it, as the manual page says


@pytest.mark.parametrize("service,takes", SOCKET_CASES)
def test_a_service_that_never_takes_its_socket_is_not_up(svc, service, takes):
    if service == "container" and not tomcat.installed():
        pytest.skip("needs the servlet container (tomcat10, libtomcat10-java)")
    port = free_port()
    if service == "container":
        opts = tomcat.base(svc.dir, port, inherited=takes)
        words = svc.command(clas=tomcat.MAIN, cp=False, record=False,
                            opts=["-wait", "120", "-listen", f"127.0.0.1:{port}",
                                  "-outfile", str(svc.out), *opts])
    elif service == "main":
        # It takes it (or not) once it has run for 3 s, long after it is up
        # by the listen rule (the socket it was handed listens).
        words = svc.command(clas="Listener", args=["sleep:3000"] + (["inherited"] if takes else []),
                            opts=["-wait", "120", "-listen", f"127.0.0.1:{port}"])
    else:
        # One that takes it does so on a thread its start leaves.
        words = svc.command(args=["takelater"] if takes else [],
                            opts=["-wait", "120", "-listen", f"127.0.0.1:{port}"])
    began = time.monotonic()
    r = svc.run(words, timeout=180)
    took = time.monotonic() - began
    status = svc.run(["-status", "-pidfile", str(svc.pidfile)]).returncode
    try:
        if takes:
            assert r.returncode == 0, r.stderr + svc.err.read_text()
            assert status == 0
            assert UNTAKEN.format(port=port) not in svc.log("error")
            if service == "main":
                assert 3 <= took < GRACE
            if service == "daemon":
                assert any(l.startswith("took ") and "null" not in l for l in svc.record())
            return
        assert r.returncode == 1, r.stderr
        assert [l for l in r.stderr.splitlines() if "error: " in l][-1].endswith(WAIT_SAYS)
        # Running, never up: -status says so; the child said why.
        assert status == 150
        assert svc.log("error") == [UNTAKEN.format(port=port)]
        if service == "main":
            assert took >= GRACE
        else:
            # A second after start has returned, not a main's grace.
            assert took < GRACE
        if service == "container":
            # Its own bind failed, and it ran on without a connector.
            assert "Address already in use" in svc.out.read_text() + svc.err.read_text()
    finally:
        svc.run(["-stop", "-pidfile", str(svc.pidfile)])
