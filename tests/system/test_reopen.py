"""Log rotation without a restart: the output files renamed, then
`vesk -reopen` (or the shipped logrotate file run by logrotate) has the
controller open them again by name and hand them to the running child,
whose pid stays. Every line the service wrote, to standard output and
standard error, is in the files exactly once, whole and in order; a link
that the service's user planted where the log directory was is refused,
and the old files are kept."""

import gzip
import os
import re
import shutil
import signal
import subprocess
from pathlib import Path

import pytest

from conftest import LOG_LINE, VESK, as_nobody, is_root, messages
from helpers import gone, parent_of, wait_until

SHIPPED = Path(__file__).resolve().parents[2] / "examples/logrotate/vesk-hello"
SERVICE_LINE = re.compile(r"^(out|err) (\d+) ([a-z]*) \.$")


def expected_letters(n):
    """The letters of line n, as LineWriter writes them."""
    return chr(ord("a") + n % 26) * (n % 97)


def read(path):
    opener = gzip.open if path.suffix == ".gz" else open
    with opener(path, "rt", errors="replace") as f:
        return f.read()


def numbers(paths, stream):
    """The numbers of `stream`'s lines in the files, oldest first; fails on
    any line that is neither the service's whole line nor a line of vesk's
    (a log line, or the bare one of a file it cannot open)."""
    found = []
    for path in paths:
        for line in read(path).splitlines():
            if LOG_LINE.match(line) or line.startswith("Unable to redirect to /"):
                continue
            m = SERVICE_LINE.match(line)
            assert m and m.group(3) == expected_letters(int(m.group(2))), \
                f"torn line in {path}: {line!r}"
            assert m.group(1) == stream, f"{stream}'s file {path} has {line!r}"
            found.append(int(m.group(2)))
    return found


def service_lines(path):
    """How many of the service's lines `path` holds now."""
    try:
        return sum(1 for line in read(path).splitlines() if SERVICE_LINE.match(line))
    except FileNotFoundError:
        return 0


def writes_to(pid, fd, path):
    """Whether descriptor `fd` of process `pid` is the file `path` now."""
    try:
        return os.stat(f"/proc/{pid}/fd/{fd}").st_ino == os.stat(path).st_ino
    except FileNotFoundError:
        return False


class Writer:
    """The line writer run as a service, its output files in `logs` (a
    directory of root's, mode 755, in the service's sticky directory)."""

    def __init__(self, svc, opts=()):
        self.svc = svc
        self.logs = svc.dir / "logs"
        self.logs.mkdir(mode=0o755)
        r = svc.run(svc.command(clas="LineWriter", args=["10"], errfile=False,
                                opts=["-wait", "30", "-outfile", str(self.logs / "out"),
                                      "-errfile", str(self.logs / "err"), *opts]))
        assert r.returncode == 0, r.stderr
        self.child = svc.wait_running()
        self.controller = parent_of(self.child)
        svc.wait_record("writing")

    def wait_switched(self, to):
        """Until both processes write to the files in `to` and the service's
        lines arrive there."""
        def switched():
            return all(writes_to(p, fd, to / name)
                       for p in (self.controller, self.child)
                       for fd, name in ((1, "out"), (2, "err"))) and \
                service_lines(to / "out") > 2000 and service_lines(to / "err") > 2000
        wait_until(switched, 30, f"the service to write to {to}")

    def reopen(self, code=0, errors=()):
        """-reopen, which exits once the controller answered: 0 when it
        opened the files, else 1 after its error lines."""
        r = subprocess.run([str(VESK), "-reopen", "-pidfile", str(self.svc.pidfile)],
                           capture_output=True, text=True, timeout=30)
        assert (r.returncode, r.stdout, messages(r.stderr)) == (code, "", list(errors))

    def stop(self):
        """Stops the service; how many lines it wrote to each stream."""
        assert self.svc.run(["-stop", "-pidfile", str(self.svc.pidfile)]).returncode == 0
        wait_until(lambda: gone(self.controller), 30, "the controller to end")
        line = next(r for r in self.svc.record() if r.startswith("wrote "))
        _, _, out, _, err = line.split()
        return {"out": int(out), "err": int(err)}

    def assert_every_line_once(self, written, files):
        """The files of each stream, oldest first, hold its lines 0 to N-1,
        each once and in order."""
        for stream in ("out", "err"):
            found = numbers(files(stream), stream)
            assert len(found) == written[stream], (stream, len(found), written[stream])
            assert found == list(range(written[stream])), stream


def rename_then_reopen(writer, k):
    for name in ("out", "err"):
        os.rename(writer.logs / name, writer.logs / f"{name}.{k}")
    if k % 2:
        writer.reopen()
        return
    # Several at once (of requests that come while one is pending, the
    # kernel keeps one): each is answered all the same.
    asking = [subprocess.Popen([str(VESK), "-reopen", "-pidfile", str(writer.svc.pidfile)],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
              for _ in range(4)]
    assert [(p.wait(timeout=30), *p.communicate()) for p in asking] == [(0, "", "")] * 4


def shipped_logrotate(writer, state):
    """The shipped logrotate file with its paths in the service's directory,
    run by logrotate itself (forced, with a state file of its own)."""
    conf = writer.svc.dir / "logrotate.conf"
    if not conf.exists():
        text = SHIPPED.read_text() \
            .replace("/var/log/vesk-hello.out", str(writer.logs / "out")) \
            .replace("/var/log/vesk-hello.err", str(writer.logs / "err")) \
            .replace("/run/vesk-hello.pid", str(writer.svc.pidfile))
        assert f"vesk -reopen -pidfile {writer.svc.pidfile}" in text
        conf.write_text(text)
    env = dict(os.environ, PATH=f"{VESK.parent}:{os.environ['PATH']}")
    r = subprocess.run(["logrotate", "-f", "-s", str(state), str(conf)], env=env,
                       capture_output=True, text=True, timeout=60)
    assert (r.returncode, r.stderr) == (0, ""), r.stderr


def renamed_files(logs, rotations):
    return lambda stream: [logs / f"{stream}.{k}" for k in range(1, rotations + 1)] + \
        [logs / stream]


def logrotated_files(logs, rotations):
    # The newest rotated file stays plain (delaycompress), the older are
    # compressed; out.1 is the newest.
    def files(stream):
        older = [logs / f"{stream}.{k}.gz" for k in range(rotations, 1, -1)]
        return older + [logs / f"{stream}.1", logs / stream]
    return files


@pytest.mark.parametrize("way", ["rename", "logrotate"])
def test_rotation_under_load_keeps_every_line_once_without_a_restart(svc, way):
    if way == "logrotate" and (not shutil.which("logrotate") or not is_root()):
        pytest.skip("needs logrotate and root (it refuses others' files)")
    writer = Writer(svc)
    rotations = 6
    for k in range(1, rotations + 1):
        if way == "rename":
            rename_then_reopen(writer, k)
        else:
            shipped_logrotate(writer, svc.dir / "logrotate.state")
        writer.wait_switched(writer.logs)
        # The same child, which never stopped: no second start recorded.
        assert svc.pid() == writer.child and parent_of(writer.child) == writer.controller
        assert svc.record() == ["writing"]
    written = writer.stop()
    assert min(written.values()) > 1000, written
    files = renamed_files if way == "rename" else logrotated_files
    writer.assert_every_line_once(written, files(writer.logs, rotations))
    assert not [m for f in files(writer.logs, rotations)("err")
                for m in messages(read(f), "error")]


@pytest.mark.skipif(not is_root(), reason="needs root to run the service as another user")
def test_a_link_the_service_user_planted_for_the_log_directory_is_refused(svc):
    writer = Writer(svc, opts=["-user", "nobody"])
    logs, trap = writer.logs, svc.dir / "trap"

    def rotate_directory(k):
        os.rename(logs, svc.dir / f"logs.{k}")
        return svc.dir / f"logs.{k}"

    # A rotation of the whole directory; the next one finds the name taken
    # by the service's user, with a link to a directory of its own.
    first = rotate_directory(1)
    logs.mkdir(mode=0o755)
    writer.reopen()
    writer.wait_switched(logs)
    second = rotate_directory(2)
    kept_line = f"Controller {writer.controller} kept the old output files: its error file says why"
    # No directory yet: both streams stay where they are.
    writer.reopen(1, [kept_line])
    assert [line for line in read(second / "err").splitlines() if "Unable" in line] == \
        [f"Unable to redirect to {logs}/out", f"Unable to redirect to {logs}/err"]
    subprocess.run(["sh", "-c", f"mkdir {trap} && ln -s {trap} {logs}"], check=True,
                   preexec_fn=as_nobody)
    writer.reopen(1, [kept_line])
    refusal = f"Refusing to write to {logs}/out: {logs} is a symbolic link of uid " \
              f"{os.lstat(logs).st_uid}"
    kept = "Cannot reopen the output files: the service keeps writing to the old ones"
    assert messages(read(second / "err"), "error") == [refusal, kept]
    # The old files are kept, by both processes, and still written to.
    writer.wait_switched(second)
    before = service_lines(second / "out")
    wait_until(lambda: service_lines(second / "out") > before + 100, 30, "more lines")
    assert os.listdir(trap) == []
    # The name given back to root: the next reopening takes it.
    os.unlink(logs)
    logs.mkdir(mode=0o755)
    writer.reopen()
    writer.wait_switched(logs)
    assert svc.pid() == writer.child and svc.record() == ["writing"]
    written = writer.stop()
    assert os.listdir(trap) == []
    writer.assert_every_line_once(written, lambda s: [first / s, second / s, logs / s])


def test_a_reopening_asked_while_no_child_runs_is_the_next_childs(svc):
    writer = Writer(svc)
    first = writer.child
    wait_until(lambda: min(service_lines(writer.logs / n) for n in ("out", "err")) > 1000, 30,
               "lines")
    # Killed within a minute of its start: the controller pauses before the
    # next child, and the pid file names it meanwhile.
    os.kill(first, signal.SIGKILL)
    wait_until(lambda: svc.pid() == writer.controller, 30, "the pause")
    rename_then_reopen(writer, 1)
    assert svc.run(["-reload", "-pidfile", str(svc.pidfile)]).returncode == 0
    writer.child = wait_until(lambda: (p := svc.wait_running()) != first and p, 30,
                              "the next child")
    writer.wait_switched(writer.logs)
    assert parent_of(writer.child) == writer.controller
    # Each child's lines whole and in order, from its first, in its files.
    for stream in ("out", "err"):
        old = numbers([writer.logs / f"{stream}.1"], stream)
        assert old == list(range(len(old))) and len(old) > 1000
        new = numbers([writer.logs / stream], stream)
        assert new == list(range(len(new))) and len(new) > 2000
    assert svc.record() == ["writing"] * 2
    errors = messages(read(writer.logs / "err.1"), "error") + \
        messages(read(writer.logs / "err"), "error")
    assert not [e for e in errors if "reopen" in e or "output files" in e], errors
