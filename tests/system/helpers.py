"""What the system tests and the benchmark know of processes, pid files,
ports and waiting: /proc read one way, one poll with a deadline. Only the
standard library, so that the benchmark can use it without pytest."""

import ctypes
import os
import shlex
import socket
import time
from pathlib import Path

PR_SET_CHILD_SUBREAPER = 36


def become_subreaper():
    """Detached controllers outlive the command that started them; as a
    subreaper this process inherits them and can reap them, so that a
    finished controller never lingers as a zombie that looks alive."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


# ---------------------------------------------------------------------------
# /proc

def _stat(text):
    """(name, fields after the name) of a /proc/<pid>/stat text: fields[0] is
    the state, fields[1] the parent, fields[11] the user time in ticks."""
    return text[text.index("(") + 1:text.rindex(")")], text.rsplit(")", 1)[1].split()


def stat(pid):
    """The fields of /proc/<pid>/stat after the name, or None when the
    process is gone."""
    try:
        return _stat(Path(f"/proc/{pid}/stat").read_text())[1]
    except (FileNotFoundError, ProcessLookupError, ValueError):
        return None


def state(pid):
    """The process state letter, or None when the process is gone."""
    fields = stat(pid)
    return fields[0] if fields else None


def parent_of(pid):
    fields = stat(pid)
    if fields is None:
        raise ProcessLookupError(pid)
    return int(fields[1])


def user_ticks(pid):
    """The user time the process has used, in clock ticks."""
    return int(stat(pid)[11])


def gone(pid):
    """True once `pid` has ended; reaps it when it is an inherited zombie."""
    s = state(pid)
    if s == "Z":
        try:
            os.waitpid(pid, os.WNOHANG)
        except ChildProcessError:
            pass  # not ours to reap: its parent will
        return True
    return s is None


def processes(name):
    """(pid, content of /proc/<pid>/<name>) of every process; processes that
    end while /proc is read are left out."""
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            yield int(entry.name), (entry / name).read_bytes()
        except OSError:
            continue


def children(pid):
    """(pid, state, name) of the processes whose parent is `pid`."""
    out = []
    for child, raw in processes("stat"):
        name, fields = _stat(raw.decode(errors="replace"))
        if int(fields[1]) == pid:
            out.append((child, fields[0], name))
    return out


def status_field(pid, name):
    """The words of a line of /proc/<pid>/status, or None."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(name + ":"):
                return line.split(":", 1)[1].split()
    return None


def host_pid(ns_pid, init_host_pid):
    """The pid seen from here of process `ns_pid` of the PID namespace whose
    process 1 is `init_host_pid`, or None."""
    ns = os.readlink(f"/proc/{init_host_pid}/ns/pid")
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            if os.readlink(entry / "ns/pid") != ns:
                continue
            for line in (entry / "status").read_text().splitlines():
                if line.startswith("NSpid:") and int(line.split()[-1]) == ns_pid:
                    return int(entry.name)
        except OSError:
            continue
    return None


# ---------------------------------------------------------------------------
# The pid file

def pid_in(path):
    """The pid at the start of a pid file, or None."""
    try:
        return int(Path(path).read_text().split()[0])
    except (OSError, ValueError, IndexError):
        return None


def kept_through_mounts(paths):
    """Shell commands that open each directory of `paths` before mounts that
    may hide it (a clone under /tmp), and those that bind it back at its own
    path after them, from the descriptor: (the openings, the binds)."""
    opened, bound = [], []
    for fd, path in enumerate(paths, start=3):
        q = shlex.quote(str(path))
        opened.append(f"exec {fd}< {q}")
        bound.append(f"mkdir -p {q} && mount --no-canonicalize --bind /proc/self/fd/{fd} {q} "
                     f"&& exec {fd}<&-")
    return opened, bound


def private_tmp(keep, over=("/tmp",)):
    """Shell commands, for a new mount namespace, that mount a private tmpfs
    over each directory of `over` (/tmp and /var/tmp open to all, the others
    to root) and keep each directory of `keep` (a path or a list) seen at
    its own path."""
    keep = [keep] if isinstance(keep, (str, os.PathLike)) else list(keep)
    opened, bound = kept_through_mounts(keep)
    mounts = [f"mount -t tmpfs -o mode={'1777' if d in ('/tmp', '/var/tmp') else '0755'} tmpfs "
              f"{shlex.quote(d)}" for d in over]
    return " && ".join(opened + mounts + bound)


def _lock_device(path):
    """How /proc/locks and fdinfo name the file: "major:minor:inode"."""
    st = os.stat(path)
    return f"{os.major(st.st_dev):02x}:{os.minor(st.st_dev):02x}:{st.st_ino}"


def locks_on(path):
    """What the kernel lists of the pid file's locks (/proc/locks): the pid
    that holds the controller's record lock on byte 1 (or None), and whether
    an open-file-description lock holds the claim's byte 0."""
    device = _lock_device(path)
    controller, claimed = None, False
    for line in Path("/proc/locks").read_text().splitlines():
        f = line.split()
        if "->" in f or len(f) < 8 or f[5] != device:
            continue  # a waiter, or another file
        kind, mode, pid, start, end = f[1], f[3], f[4], f[6], f[7]
        if kind == "POSIX" and mode == "WRITE" and (start, end) == ("1", "1"):
            controller = int(pid)
        if kind == "OFDLCK" and start == "0":
            claimed = True
    return controller, claimed


def ofd_bytes(path):
    """The bytes of the pid file that open-file-description locks hold, as
    /proc/locks lists them: 0 the claim, 2 the mark that the service is up,
    3 a hand-over's next child's claim, 4 the mark that a hand-over failed."""
    device = _lock_device(path)
    held = set()
    for line in Path("/proc/locks").read_text().splitlines():
        f = line.split()
        if "->" in f or len(f) < 8 or f[5] != device or f[1] != "OFDLCK":
            continue
        held.update(range(int(f[6]), int(f[7]) + 1))
    return held


def has_claim(pid, path):
    """Whether process `pid` has a descriptor whose description holds the
    claim on the pid file (its /proc/<pid>/fdinfo lists the lock)."""
    device = _lock_device(path)
    try:
        entries = os.listdir(f"/proc/{pid}/fdinfo")
    except OSError:
        return False
    for entry in entries:
        try:
            text = Path(f"/proc/{pid}/fdinfo/{entry}").read_text()
        except OSError:
            continue  # closed meanwhile
        for line in text.splitlines():
            f = line.split()
            if f[:1] == ["lock:"] and "OFDLCK" in f and device in f:
                return True
    return False


# ---------------------------------------------------------------------------
# Ports and waiting

def free_port():
    """A TCP port on 127.0.0.1 that nothing listens on now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(predicate, timeout=30.0, what="condition", pause=0.05):
    """Polls `predicate` until it returns a true value, which it returns;
    fails after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(pause)
