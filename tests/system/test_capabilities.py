"""The capabilities that the service holds, decided by what the process holds
(not by its user id): no thread keeps one after the service has started,
whichever way the launcher got them; a service that stays root cannot regain
root's; and where that cannot be ensured the child ends with 4 before init.

Each service runs in a private network namespace of its own, so that its
port 80 is never a neighbour's."""

import ctypes
import fcntl
import os
import pwd
import shutil
import signal
import socket
import struct
import subprocess
import threading
from pathlib import Path

import pytest

from conftest import VESK, as_nobody, exit_line, is_root
from helpers import status_field, wait_until

pytestmark = pytest.mark.skipif(not is_root(), reason="needs root")

libc = ctypes.CDLL(None, use_errno=True)
CLONE_NEWNET = 0x40000000
CAP_NET_BIND_SERVICE = 10
ZERO = "0000000000000000"


def private_network():
    """For preexec_fn: a network namespace of its own, with loopback up."""
    if libc.unshare(CLONE_NEWNET) != 0:
        raise OSError(ctypes.get_errno(), "unshare(CLONE_NEWNET)")
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        SIOCGIFFLAGS, SIOCSIFFLAGS, IFF_UP = 0x8913, 0x8914, 0x1
        flags = struct.unpack("16sH", fcntl.ioctl(s, SIOCGIFFLAGS, struct.pack("16sH", b"lo", 0))
                              [:18])[1]
        fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack("16sH", b"lo", flags | IFF_UP))


def in_network_of(pid, fn):
    """fn() on a thread that has entered the network namespace of `pid`."""
    out = {}

    def body():
        fd = os.open(f"/proc/{pid}/ns/net", os.O_RDONLY)
        try:
            if libc.setns(fd, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns")
        finally:
            os.close(fd)
        try:
            out["value"] = fn()
        except Exception as e:  # handed to the caller's thread
            out["error"] = e

    t = threading.Thread(target=body)
    t.start()
    t.join()
    if "error" in out:
        raise out["error"]
    return out["value"]


def set_file_caps(path, permitted, effective):
    """Gives the file `path` the capabilities `permitted` (a mask), with the
    effective flag or without (the xattr's revision 2 layout)."""
    magic = 0x02000000 | (1 if effective else 0)
    os.setxattr(path, "security.capability",
                struct.pack("<IIIII", magic, permitted & 0xffffffff, 0, permitted >> 32, 0))


def task_caps(pid):
    """{tid: (CapEff, CapPrm, CapInh, CapAmb)} of every task of `pid`."""
    out = {}
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            fields = dict(line.split(":", 1) for line in (task / "status").read_text().splitlines())
        except OSError:
            continue  # a thread that ended meanwhile
        out[int(task.name)] = tuple(fields[k].strip() for k in ("CapEff", "CapPrm", "CapInh",
                                                                "CapAmb"))
    return out


def launch(svc, how, words):
    """Starts the launcher in a network namespace of its own: as root, as
    nobody given CAP_NET_BIND_SERVICE as an ambient capability (as systemd's
    AmbientCapabilities= does), or as nobody running a copy of the launcher
    that has the capability as a file capability."""
    nobody = pwd.getpwnam("nobody")
    if how == "root":
        return svc.popen(words, preexec_fn=private_network)
    if how == "ambient":
        argv = ["setpriv", f"--reuid={nobody.pw_uid}", f"--regid={nobody.pw_gid}",
                "--clear-groups", "--inh-caps=+net_bind_service",
                "--ambient-caps=+net_bind_service", str(VESK), *words]
        preexec = private_network
    else:
        copy = svc.dir / "vesk"
        shutil.copy(VESK, copy)
        set_file_caps(copy, 1 << CAP_NET_BIND_SERVICE, effective=True)
        argv = [str(copy), *words]

        def preexec():
            private_network()
            as_nobody()
    p = subprocess.Popen(argv, env=svc.env(), cwd=svc.dir, text=True, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, preexec_fn=preexec)
    svc.procs.append(p)
    return p


@pytest.mark.parametrize("how,opts,args", [
    ("root", [], []),
    ("root", ["-user", "nobody"], []),
    ("root", ["-user", "nobody", "-XX:+UseSerialGC"], ["churn"]),
    ("root", ["-user", "nobody", "-XX:+UseParallelGC"], ["churn"]),
    ("root", ["-user", "nobody", "-XX:+UseZGC"], ["churn"]),
    ("ambient", [], ["churn"]),
    ("file", ["-user", "nobody"], []),
])
def test_every_thread_drops_its_capabilities(svc, how, opts, args):
    p = launch(svc, how, svc.command(clas="CapsPool", args=args, opts=["-nodetach", "-debug",
                                                                         *opts]))
    child = svc.wait_running()
    record = wait_until(lambda: (r := svc.record()) and r[-1].startswith("new ") and r, 30,
                        "the service's binds")
    assert "bound 80" in record, "init could bind port 80"
    caps = task_caps(child)
    assert len(caps) > 10, "the VM's threads and the service's"
    held = {tid: c for tid, c in caps.items() if c != (ZERO,) * 4}
    assert held == {}
    for who in ("host", "pool", "new"):
        assert f"{who} Permission denied" in record, record
    # Threads that were blocked during the drop work on.
    with in_network_of(child, lambda: socket.create_connection(("127.0.0.1", 80), timeout=10)) \
            as s:
        assert s.makefile().readline() == "hello\n"
    port = int(next(r for r in record if r.startswith("read port ")).split()[2])
    with in_network_of(child, lambda: socket.create_connection(("127.0.0.1", port),
                                                                timeout=10)) as s:
        s.sendall(b"\x2a")
        svc.wait_record("read 42")
    drop = [m for m in svc.log("debug") if m.startswith("Capabilities dropped in every thread")]
    assert len(drop) == 1
    p.send_signal(signal.SIGTERM)
    assert p.wait(timeout=60) == 0


# A service that stays root keeps port binding for its init and nothing
# after it, and no program that it runs gains a capability: not from being
# root, not from file capabilities (with the effective flag the kernel
# refuses to run a program it cannot give them all).
@pytest.mark.parametrize("opts", [[], ["-user", "root"]])
def test_a_service_that_stays_root_cannot_regain_capabilities(svc, opts):
    full = (1 << 40) - 1
    programs = {"/bin/cat": None, str(svc.dir / "cat-ep"): True, str(svc.dir / "cat-p"): False}
    for path, effective in programs.items():
        if effective is not None:
            shutil.copy("/bin/cat", path)
            set_file_caps(path, full, effective)
    p = svc.popen(svc.command(clas="ExecStatus", args=list(programs), opts=["-nodetach", *opts]),
                  preexec_fn=private_network)
    child = svc.wait_running()
    assert status_field(child, "Uid") == ["0"] * 4
    for field in ("CapEff", "CapPrm", "CapInh", "CapBnd", "CapAmb"):
        assert status_field(child, field) == [ZERO], field
    assert status_field(child, "NoNewPrivs") == ["1"]
    record = svc.record()
    assert "bound 80" in record
    for when in ("exec-init", "exec-start"):
        for path, effective in programs.items():
            line = next(r for r in record if r.startswith(f"{when} {path} "))
            got = line.split()[2:]
            if effective:
                assert got[0] == "refused", line
            else:
                assert got == [ZERO] * 5 + ["1", "exit", "0"], line
    p.send_signal(signal.SIGTERM)
    assert p.wait(timeout=60) == 0


def seccomp_capset(error):
    """For preexec_fn: a system call filter under which capset returns
    `error` (0: reports success and does nothing), as systemd's
    SystemCallFilter= can arrange."""
    machine = os.uname().machine
    arch, nr = {"x86_64": (0xC000003E, 126), "aarch64": (0xC00000B7, 91)}[machine]

    def install():
        ld, jeq, ret = 0x20, 0x15, 0x06  # BPF_LD|BPF_W|BPF_ABS, BPF_JMP|BPF_JEQ|BPF_K, BPF_RET|BPF_K
        allow, errno_ret = 0x7FFF0000, 0x00050000
        program = [(ld, 0, 0, 4), (jeq, 1, 0, arch), (ret, 0, 0, allow),
                   (ld, 0, 0, 0), (jeq, 0, 1, nr), (ret, 0, 0, errno_ret | error),
                   (ret, 0, 0, allow)]
        filters = ctypes.create_string_buffer(b"".join(struct.pack("HBBI", *i) for i in program))

        class Prog(ctypes.Structure):
            _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_void_p)]

        prog = Prog(len(program), ctypes.addressof(filters))
        PR_SET_SECCOMP, SECCOMP_MODE_FILTER = 22, 2
        if libc.prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, ctypes.byref(prog), 0, 0) != 0:
            raise OSError(ctypes.get_errno(), "PR_SET_SECCOMP")
    return install


def assert_ended_before_init(svc, p, error):
    assert p.wait(timeout=60) == 1
    errors = svc.log("error")
    assert any(e.startswith(error) for e in errors), errors
    assert exit_line("privilege") in errors
    assert not any(r.startswith("init") for r in svc.record())


# A capset that fails, or that reports success without effect, ends the
# child with 4 before the service's init runs, with root's sets or not.
@pytest.mark.skipif(os.uname().machine not in ("x86_64", "aarch64"), reason="capset's number")
@pytest.mark.parametrize("error,message", [
    (1, "syscall failed in set_caps"),
    (0, "The capabilities set are effective"),
])
@pytest.mark.parametrize("opts", [[], ["-user", "nobody"]])
def test_a_failed_capset_ends_the_child(svc, error, message, opts):
    p = svc.popen(svc.command(opts=["-nodetach", *opts]), preexec_fn=seccomp_capset(error))
    assert_ended_before_init(svc, p, message)


# Root whose capabilities cannot lock root's privilege away (no CAP_SETPCAP)
# may not run the service as root; with -user it may.
def test_root_without_setpcap_needs_a_user(svc):
    r = ["setpriv", "--bounding-set=-setpcap", "--inh-caps=-all"]
    p = subprocess.Popen([*r, str(VESK), *svc.command(opts=["-nodetach"])], env=svc.env(),
                         cwd=svc.dir, text=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    svc.procs.append(p)
    assert_ended_before_init(svc, p, "Cannot keep the service from regaining root's "
                                     "capabilities (PR_SET_SECUREBITS: Operation not "
                                     "permitted): run it with -user")
    p = subprocess.Popen([*r, str(VESK), *svc.command(opts=["-nodetach", "-user", "nobody"])],
                         env=svc.env(), cwd=svc.dir, text=True, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE)
    svc.procs.append(p)
    svc.wait_running()
    p.send_signal(signal.SIGTERM)
    assert p.wait(timeout=60) == 0


# Without a /proc of its own PID namespace the child cannot find its threads
# to drop their capabilities: it ends with 4 after init, before start.
@pytest.mark.parametrize("wrapper,error", [
    (["unshare", "--mount", "sh", "-c", 'mount -t tmpfs tmpfs /proc && exec "$@"', "sh"],
     "Cannot find the threads of the process in /proc/self (No such file or directory)"),
    (["unshare", "--pid", "--fork"],
     "Cannot find the threads of the process: /proc belongs to another PID namespace"),
])
def test_the_drop_fails_closed_without_its_own_proc(svc, wrapper, error):
    p = subprocess.Popen([*wrapper, str(VESK), *svc.command(opts=["-nodetach", "-user",
                                                                   "nobody"])],
                         env=svc.env(), cwd=svc.dir, text=True, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE)
    svc.procs.append(p)
    assert p.wait(timeout=60) == 1
    errors = svc.log("error")
    assert error in errors, errors
    assert exit_line("privilege") in errors
    record = svc.record()
    assert any(r.startswith("init") for r in record) and "start" not in record, record
