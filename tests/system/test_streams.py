"""Where the controller's and the child's standard streams lead: files,
the other stream, the inherited streams (the journal's socket under a
booted systemd), and a reader that takes nothing."""

import json
import os
import re
import shutil
import signal
import tempfile
import time
from pathlib import Path

import pytest

from booted import SYSTEMD, Booted
from conftest import BUILD, JDK, LOG_LINE, VESK, is_root, messages
from helpers import gone, wait_until


def version_run(svc, outfile, errfile, debug=False):
    # -version prints to standard output, and -debug writes log lines to
    # standard error: together they show where both streams lead.
    words = svc.command(opts=["-version", "-outfile", outfile, "-errfile", errfile]
                        + (["-debug"] if debug else []), errfile=False)
    return svc.run(words)


@pytest.mark.parametrize("outfile,errfile,out_has,err_has", [
    ("out", "err", ["java version"], ["Service shut down"]),
    ("out", "&1", ["java version", "Service shut down"], []),
    ("&2", "err", [], ["java version", "Service shut down"]),
])
def test_redirection_table(svc, outfile, errfile, out_has, err_has):
    r = version_run(svc, str(svc.dir / outfile) if outfile != "&2" else "&2",
                    str(svc.dir / errfile) if errfile != "&1" else "&1", debug=True)
    assert r.returncode == 0
    for name, wanted in (("out", out_has), ("err", err_has)):
        path = svc.dir / name
        text = path.read_text() if path.exists() else ""
        for w in wanted:
            assert w in text, (name, text)
        if path.exists():
            assert os.stat(path).st_mode & 0o777 == 0o600
    # The terminal keeps only what came before the redirection.
    assert "java version" not in r.stdout


def test_both_to_each_other_means_nowhere(svc):
    r = version_run(svc, "&2", "&1", debug=True)
    assert r.returncode == 0
    assert "java version" not in r.stdout + r.stderr
    assert "redirecting stdout to &2 and stderr to &1" in messages(r.stderr)
    assert not (svc.dir / "&1").exists() and not (svc.dir / "&2").exists()


def test_ampersand_names_of_the_wrong_stream_are_files(svc):
    r = version_run(svc, "&1", "&2")
    assert r.returncode == 0
    assert "java version" in (svc.dir / "&1").read_text()
    assert (svc.dir / "&2").exists()


def test_output_is_appended(svc):
    svc.out.write_text("earlier\n")
    os.chmod(svc.out, 0o644)
    r = version_run(svc, str(svc.out), str(svc.err))
    assert r.returncode == 0
    text = svc.out.read_text()
    assert text.startswith("earlier\n") and "java version" in text


def test_debug_alone_stays_on_the_terminal(svc):
    r = version_run(svc, str(svc.out), "/dev/null", debug=True)
    assert r.returncode == 0
    assert "java version" in r.stdout
    assert "Service shut down" in messages(r.stderr)
    assert not svc.out.exists()


def test_defaults_discard_everything(svc):
    r = svc.run(svc.command(opts=["-version"], errfile=False))
    assert r.returncode == 0
    assert r.stdout == "" and r.stderr == ""


def test_unwritable_output_keeps_the_old_stream(svc):
    missing = svc.dir / "no" / "such" / "dir" / "out"
    r = version_run(svc, str(missing), str(svc.err))
    assert r.returncode == 0
    assert f"Unable to redirect to {missing}\n" in r.stderr
    assert "java version" in r.stdout


def test_full_error_file_blocks_nothing(svc):
    p = svc.popen(svc.command(opts=["-nodetach", "-debug", "-errfile", "/dev/full"],
                              errfile=False))
    svc.wait_running()
    p.terminate()
    assert p.wait(timeout=60) == 0


# ---------------------------------------------------------------------------
# A FIFO whose reader stalls: the controller's own lines never wait for it

def stalled_fifo(svc):
    """A FIFO as the error file, with a reader that takes nothing until told."""
    fifo = svc.dir / "log.fifo"
    os.mkfifo(fifo, 0o600)
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    p = svc.popen(svc.command(errfile=False, opts=["-nodetach", "-debug", "-errfile", str(fifo)]))
    return fifo, reader, p


def fill(fifo):
    """Fills the FIFO's pipe through a description of the test's own."""
    w = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
    try:
        while True:
            os.write(w, b"f" * 65536)
    except BlockingIOError:
        pass
    finally:
        os.close(w)


def drain(reader):
    data = b""
    while True:
        try:
            chunk = os.read(reader, 65536)
        except BlockingIOError:
            return data
        if not chunk:
            return data
        data += chunk


def test_a_stalled_log_reader_stops_nothing(svc):
    fifo, reader, p = stalled_fifo(svc)
    try:
        child = svc.wait_running()
        fill(fifo)
        t = time.monotonic()
        r = svc.run(["-stop", "-pidfile", str(svc.pidfile), "DaemonService"], timeout=90)
        assert r.returncode == 0, r.stderr
        assert p.wait(timeout=60) == 0
        assert time.monotonic() - t < 30
        assert gone(child)
    finally:
        os.close(reader)


def test_a_stalled_log_reader_restarts_nothing_late_and_hears_of_the_drops(svc):
    fifo, reader, p = stalled_fifo(svc)
    try:
        first = svc.wait_running()
        fill(fifo)
        os.kill(first, signal.SIGKILL)
        # A new child after the minute's restart pause, with every line of
        # the controller's in the meantime dropped.
        wait_until(lambda: gone(first), 10, "the killed child to end")
        wait_until(lambda: svc.pid() not in (None, first) and svc.is_up(svc.pid()), 120,
                   "a new child")
        assert p.poll() is None
        drain(reader)
        p.send_signal(signal.SIGTERM)
        assert p.wait(timeout=60) == 0
        lines = [LOG_LINE.match(line) for line in drain(reader).decode().splitlines()]
        own = [m.group(4) for m in lines if m and int(m.group(1)) == p.pid]
        assert own and own[0].startswith("Dropped ") and \
            own[0].endswith(" log lines: standard error took nothing"), own
        assert int(own[0].split()[1]) >= 2
        assert "Service shut down" in own
    finally:
        os.close(reader)


# ---------------------------------------------------------------------------
# The journal's socket as standard output and error, under a booted systemd

@pytest.fixture
def booted():
    if not is_root() or not SYSTEMD.exists() or not shutil.which("unshare"):
        pytest.skip("needs root, systemd and unshare")
    workdir = Path(tempfile.mkdtemp(prefix="systemd-", dir=BUILD))  # not /tmp: empty in there
    b = Booted(workdir)
    yield b
    b.stop()
    shutil.rmtree(workdir, ignore_errors=True)


# A log line in the journal: the head without the time stamp, which the
# journal keeps apart.
JOURNAL_LINE = re.compile(r"^\d+ \S+ (?:error|debug): (.*)$")


def journal(booted, unit):
    """(message, priority) of the unit's journal entries; a log line's
    message without its head."""
    r = booted.run(["journalctl", "-u", unit, "-o", "json", "--no-pager"])
    entries = [json.loads(line) for line in r.stdout.splitlines() if line.startswith("{")]
    out = []
    for e in entries:
        if isinstance(e.get("MESSAGE"), str):
            m = JOURNAL_LINE.match(e["MESSAGE"])
            out.append((m.group(1) if m else e["MESSAGE"], e.get("PRIORITY")))
    return out


# (outfile, errfile, systemd's standard error): what the journal gets and
# what a file as systemd's standard error gets.
JOURNAL_CASES = [
    ("/dev/stdout", "/dev/stderr", "inherit"),
    ("/dev/fd/2", "/proc/self/fd/1", "inherit"),
    # The streams crossed: the service's output to systemd's standard error
    # (a file here), the log lines to the journal's socket.
    ("/dev/stderr", "/dev/stdout", "file:/run/crossed.err"),
]


def test_the_journals_socket_as_either_stream(booted):
    cp = f"{BUILD / 'vesk-daemon.jar'}:{BUILD / 'test-classes'}"
    for n, (outfile, errfile, stderr) in enumerate(JOURNAL_CASES):
        unit = f"vesk-streams-{n}"
        r = booted.run(["systemd-run", "--unit", unit, "-p", "Type=exec", "-p",
                        f"StandardError={stderr}", f"--setenv=JAVA_HOME={JDK}", str(VESK),
                        "-nodetach", "-debug", "-user", "nobody", "-pidfile", f"/run/{unit}.pid",
                        "-outfile", outfile, "-errfile", errfile, "-cp", cp, "DaemonService",
                        "print"])
        assert r.returncode == 0, r.stderr
        wait_until(lambda: ("Waiting for a signal to be delivered", "7") in journal(booted, unit),
                   60, f"{unit} to run")
        assert booted.run(["systemctl", "stop", unit]).returncode == 0
        entries = wait_until(lambda: (e := journal(booted, unit)) and
                             ("Service shut down", "7") in e and e, 30, f"{unit} to stop")
        text = "\n".join(m for m, _ in entries)
        assert "Refusing" not in text and "Unable to redirect" not in text, text
        # The log lines reach the journal with their priority, read from
        # the head vesk gave them for the journal's stream.
        assert not any(m.startswith("<") for m, _ in entries), entries
        if stderr == "inherit":
            assert ("out from init", "6") in entries and ("err from init", "6") in entries
        else:
            assert ("err from init", "6") in entries
            assert "out from init" not in text
            # There, after the lines written before the redirection: the
            # service's output alone.
            crossed = booted.run(["cat", "/run/crossed.err"]).stdout.splitlines()
            assert [line for line in crossed if not LOG_LINE.match(line)] == ["out from init"]
            assert messages("\n".join(crossed))[-1] == \
                "redirecting stdout to /dev/stderr and stderr to /dev/stdout"


def test_each_line_of_a_message_keeps_its_priority_in_the_journal(booted):
    # A main that throws: the exception's text, three lines, in one error
    # line of the child's; `journalctl -p err` shows all three.
    cp = f"{BUILD / 'vesk-daemon.jar'}:{BUILD / 'test-classes'}"
    unit = "vesk-lines"
    r = booted.run(["systemd-run", "--unit", unit, "-p", "Type=exec",
                    f"--setenv=JAVA_HOME={JDK}", str(VESK), "-nodetach", "-pidfile",
                    f"/run/{unit}.pid", "-errfile", "/dev/stderr", "-cp", cp, "ThrowsLines"])
    assert r.returncode == 0, r.stderr
    first = "Service failed: java.lang.IllegalStateException: first line"
    entries = wait_until(lambda: (e := journal(booted, unit)) and (first, "3") in e and e, 60,
                         f"{unit} to fail")
    at = entries.index((first, "3"))
    assert entries[at:at + 3] == [(first, "3"), ("second line", "3"), ("third line", "3")]
    errors = booted.run(["journalctl", "-u", unit, "-p", "err", "-o", "cat", "--no-pager"])
    lines = [JOURNAL_LINE.sub(r"\1", l) for l in errors.stdout.splitlines()]
    assert [first, "second line", "third line"] == lines[lines.index(first):][:3]
