"""-listen and socket activation: the one listening socket that the
controller holds for its whole life, every child's standard input and no
other process's, through which reloads and restarts refuse nothing."""

import os
import re
import signal
import socket
import subprocess
import time
from pathlib import Path

import pytest

from conftest import VESK, is_root
from helpers import free_port, gone, parent_of, pid_in, processes, status_field, wait_until
from reload_client import Client, through_reloads

O_CLOEXEC = 0o2000000


def ask(port, request, timeout=60):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(request.encode() + b"\n")
        data = b""
        while chunk := s.recv(4096):
            data += chunk
    return data.decode().strip()


def holders(inode):
    """{pid: [fd, ...]} of every process with a descriptor of the socket."""
    out = {}
    target = f"socket:[{inode}]"
    for pid, _ in processes("stat"):
        try:
            for fd in os.listdir(f"/proc/{pid}/fd"):
                if os.readlink(f"/proc/{pid}/fd/{fd}") == target:
                    out.setdefault(pid, []).append(int(fd))
        except OSError:
            continue  # ended meanwhile, or not ours to look at
    return out


def socket_inode(pid, fd):
    m = re.fullmatch(r"socket:\[(\d+)\]", os.readlink(f"/proc/{pid}/fd/{fd}"))
    assert m, f"descriptor {fd} of {pid} is no socket"
    return int(m.group(1))


def fd_flags(pid, fd):
    for line in Path(f"/proc/{pid}/fdinfo/{fd}").read_text().splitlines():
        if line.startswith("flags:"):
            return int(line.split()[1], 8)
    raise AssertionError("no flags line")


def capabilities_of_every_thread(pid):
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{tid}/status") as f:
            fields = dict(line.split(":", 1) for line in f if line.startswith("Cap"))
        out[tid] = (fields["CapEff"].strip(), fields["CapPrm"].strip())
    return out


def test_the_socket_is_the_services_standard_input_and_no_other_process_holds_it(svc):
    port = free_port()
    user = ["-user", "nobody"] if is_root() else []
    p = svc.popen(svc.command(clas="InheritedServer",
                              opts=["-nodetach", "-debug", "-listen", f"127.0.0.1:{port}",
                                    *user]))
    child = svc.wait_running()
    assert int(ask(port, "pid")) == child
    inode = socket_inode(child, 0)
    # The controller and the child alone; in the child, standard input and
    # the descriptor the VM made of it for the channel it handed the service.
    assert set(holders(inode)) == {p.pid, child}
    assert holders(inode)[child][0] == 0 and len(holders(inode)[child]) <= 2
    [kept] = holders(inode)[p.pid]
    assert fd_flags(p.pid, kept) & O_CLOEXEC, "the controller's descriptor is close-on-exec"
    assert svc.record() == [f"serving {port}"]
    # A program the service runs: ProcessBuilder's defaults give it a pipe;
    # only one that asks for the service's standard input gets the socket.
    assert ask(port, "exec").startswith("pipe:[")
    assert ask(port, "exec-inherit") == f"socket:[{inode}]"
    if is_root():
        assert set(capabilities_of_every_thread(child).values()) == {
            ("0000000000000000", "0000000000000000")}
    # A reload from outside: the next child at once, with the same socket.
    began = time.monotonic()
    p.send_signal(signal.SIGHUP)
    second = wait_until(lambda: (n := int(ask(port, "pid"))) != child and n, 30,
                        "the reloaded service")
    assert time.monotonic() - began < 30, "no pause for a reload from outside"
    assert gone(child) and parent_of(second) == p.pid
    # The next child got a socket of its own on the same port, beside the
    # old one's, which ended with the old child.
    assert holders(inode) == {}
    inode = socket_inode(second, 0)
    [kept] = holders(inode)[p.pid]
    assert set(holders(inode)) == {p.pid, second}
    assert fd_flags(p.pid, kept) & O_CLOEXEC
    assert "Reload requested from outside: handing over to the next service process" in \
        svc.log("debug")
    p.send_signal(signal.SIGTERM)
    assert p.wait(timeout=60) == 0
    assert holders(inode) == {}, "the socket ends with the controller"


def test_reloads_and_a_killed_child_refuse_no_connection(svc):
    port = free_port()
    p = svc.popen(svc.command(clas="InheritedServer",
                              opts=["-nodetach", "-listen", f"127.0.0.1:{port}"]))
    svc.wait_running()
    counts = through_reloads(Client("127.0.0.1", port, "line"), p.pid, svc.pidfile, reloads=3,
                             kill=True)
    assert counts["refused"] == 0 and counts["failed"] == 0, counts
    assert counts["answered"] == counts["requests"] >= 12
    # The killed child's successor came after the restart pause: its
    # connections waited in the backlog meanwhile.
    assert counts["longest"] >= 59, counts
    assert len(set(counts["children"])) == 5
    p.send_signal(signal.SIGTERM)
    assert p.wait(timeout=60) == 0


def activated(svc, words, fds, variables):
    """Runs the launcher as a service manager would: the sockets at 3, 4,
    ... and the variables naming this very process."""
    assignments = " ".join(f"{k}={v}" for k, v in variables.items())
    moves = " ".join(f"{3 + n}<&{fd}-" for n, fd in enumerate(fds))
    script = f'exec {moves}; LISTEN_PID=$$ {assignments} exec "$@"'
    return svc.popen(["-c", script, "bash", str(VESK), *words], executable="/bin/bash",
                     pass_fds=fds)


def listener(kind=socket.SOCK_STREAM, listening=True):
    s = socket.socket(socket.AF_INET, kind)
    s.bind(("127.0.0.1", 0))
    if listening:
        s.listen()
    return s


def test_a_socket_the_service_manager_passed_is_handed_on(svc):
    passed = listener()
    port = passed.getsockname()[1]
    p = activated(svc, svc.command(clas="InheritedServer", opts=["-nodetach"]),
                  [passed.fileno()], {"LISTEN_FDS": 1, "LISTEN_FDNAMES": "web"})
    passed.close()  # the controller's alone now
    child = svc.wait_running()
    assert int(ask(port, "pid")) == child
    inode = socket_inode(child, 0)
    assert set(holders(inode)) == {p.pid, child} and holders(inode)[p.pid] == [3]
    assert holders(inode)[child][0] == 0
    assert fd_flags(p.pid, 3) & O_CLOEXEC
    names = ask(port, "env").split()
    assert "PATH" in names and not [n for n in names if n.startswith("LISTEN_")], names
    p.send_signal(signal.SIGTERM)
    assert p.wait(timeout=60) == 0


ERRORS = [
    # (what is given, the error line)
    ("in-use", "Cannot listen on 127.0.0.1:{port}: the port is in use"),
    # Another instance's socket, bound for hand-overs (SO_REUSEPORT): no
    # sharing all the same.
    ("in-use-by-vesk", "Cannot listen on 127.0.0.1:{port}: the port is in use"),
    ("foreign", "Cannot listen on 192.0.2.1:{port}: the address is not one of this "
                "machine's"),
    ("beside-passed", "Cannot listen on 127.0.0.1:{port}: the service manager passed a "
                      "socket already (use one or the other)"),
    ("two-passed", "The service manager passed 2 sockets; vesk hands the service one"),
    ("not-listening", "The descriptor the service manager passed is not a listening stream "
                      "socket (a socket unit needs Accept=no)"),
    ("datagram", "The descriptor the service manager passed is not a listening stream "
                 "socket (a socket unit needs Accept=no)"),
] + [(f"text:{t}", "Invalid listening address specified ([ADDRESS:]PORT)")
     for t in ["0", "65536", "http", "1.2.3:80", "localhost:80", "[::1]80", "[::1:80",
               "127.0.0.1:", ":80", "+80", "80 "]]


@pytest.mark.parametrize("case,line", ERRORS, ids=[c for c, _ in ERRORS])
def test_errors_of_the_listening_socket(svc, case, line):
    held = listener()
    port = held.getsockname()[1]
    if case == "in-use":
        svc.procs.append(p := svc.popen(svc.command(opts=["-nodetach", "-listen",
                                                           f"127.0.0.1:{port}"])))
    elif case == "in-use-by-vesk":
        held.close()
        first = svc.popen([*svc.command(clas="InheritedServer", record=False,
                                        opts=["-nodetach", "-listen", f"127.0.0.1:{port}",
                                              "-pidfile", str(svc.dir / "first.pid")])])
        svc.procs.append(first)
        wait_until(lambda: pid_in(svc.dir / "first.pid") not in (None, first.pid), 60,
                   "the first instance's child")
        p = svc.popen(svc.command(opts=["-nodetach", "-listen", f"127.0.0.1:{port}"]))
    elif case == "foreign":
        held.close()
        p = svc.popen(svc.command(opts=["-nodetach", "-listen", f"192.0.2.1:{port}"]))
    elif case.startswith("text:"):
        p = svc.popen(svc.command(opts=["-nodetach", "-listen", case[5:]]))
    else:
        given = ["-listen", f"127.0.0.1:{free_port()}"] if case == "beside-passed" else []
        port = int(given[1].split(":")[1]) if given else port
        fds = {"beside-passed": [held], "two-passed": [held, listener()],
               "not-listening": [listener(listening=False)],
               "datagram": [listener(socket.SOCK_DGRAM, listening=False)]}[case]
        p = activated(svc, svc.command(opts=["-nodetach", *given]), [s.fileno() for s in fds],
                      {"LISTEN_FDS": len(fds)})
    _, err = p.communicate(timeout=60)
    assert p.returncode == 1, err
    assert line.format(port=port) in err, err
    assert svc.record() == [], "no service started"
    held.close()


def test_a_detached_controller_keeps_the_socket_and_the_waiting_command_lets_it_go(svc):
    port = free_port()
    r = svc.run(svc.command(clas="InheritedServer",
                            opts=["-wait", "10", "-listen", f"127.0.0.1:{port}"]))
    assert r.returncode == 0, r.stderr
    child = svc.pid()
    controller = parent_of(child)
    assert int(ask(port, "pid")) == child
    inode = socket_inode(child, 0)
    assert set(holders(inode)) == {controller, child}
    assert holders(inode)[child][0] == 0
    [kept] = holders(inode)[controller]
    assert fd_flags(controller, kept) & O_CLOEXEC
    assert svc.run(["-stop", "-pidfile", str(svc.pidfile), "X"]).returncode == 0
    wait_until(lambda: gone(controller), 30, "the controller to end")
    assert holders(inode) == {}
