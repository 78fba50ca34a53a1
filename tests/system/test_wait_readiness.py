"""-wait and READY=1 only for a service that serves: a main is up when its
process listens (or, listening on nothing, after its grace period), a
refused second instance or a main that fails before it is up makes -wait
exit 1 with the reason, and the child tells the waiting command itself."""

import socket
import subprocess
import time
from pathlib import Path

import pytest

from conftest import JDK, exit_line, messages
from helpers import free_port, gone, parent_of, wait_until

H2 = Path("/usr/share/java/h2.jar")
needs_h2 = pytest.mark.skipif(not H2.exists(), reason="libh2-java is not installed")
LISTENS = "The service listens: it is up"
GRACED = "The service listens on nothing after 2000 ms: it is up"


def accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def is_open(step):
    """Whether the socket of a Listener step ("tcp:PORT", "udp:PORT",
    "unix:PATH") is open now."""
    kind, value = step.split(":", 1)
    if kind == "tcp":
        return accepts(int(value))
    if kind == "unix":
        with socket.socket(socket.AF_UNIX) as s:
            return s.connect_ex(value) == 0
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        try:
            s.bind(("127.0.0.1", int(value)))
            return False
        except OSError:
            return True  # taken: the service holds it


def h2_server(svc, port, opts=()):
    """The database server from Debian's packages, through its main."""
    return svc.command(clas="org.h2.tools.Server", cp=False,
                       opts=["-cp", str(H2), *opts],
                       args=["-tcp", "-tcpPort", str(port), "-ifNotExists", "-baseDir",
                             str(svc.dir / "db")])


def stop(svc):
    child = svc.pid()
    controller = parent_of(child) if child else None
    assert svc.run(["-stop", "-pidfile", str(svc.pidfile), "X"]).returncode == 0
    if controller:
        wait_until(lambda: gone(controller), 30, "the controller to end")


@needs_h2
def test_a_database_server_on_a_busy_port_is_never_up(svc):
    port = free_port()
    with socket.socket() as busy:
        busy.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        busy.bind(("0.0.0.0", port))
        busy.listen()
        for _ in range(3):
            r = svc.run(h2_server(svc, port, ["-wait", "10"]))
            assert r.returncode == 1, svc.log()
            assert exit_line("start_failed") in messages(r.stderr, "error")
            svc.read_notifications()
            assert not svc.up, "no READY=1 either"
            wait_until(lambda: not svc.pidfile.exists(), 30, "the controller to end")


@needs_h2
def test_a_database_server_is_up_once_its_port_accepts(svc):
    # How soon after the port opens is the benchmark's to measure; here:
    # never before, and by the port, not by the grace period.
    port = free_port()
    r = svc.run(h2_server(svc, port, ["-wait", "10", "-debug"]))
    assert r.returncode == 0, r.stderr
    assert accepts(port), "never before the port opens"
    assert LISTENS in svc.log("debug")
    assert svc.is_up(svc.pid()), "READY=1 came with the answer to -wait"
    stop(svc)


# (steps of Listener, -ready, -wait's status, a line of the log)
CASES = [
    (["sleep:300", "tcp:{port}"], [], 0, LISTENS),
    (["udp:{port}"], [], 0, LISTENS),
    (["unix:{dir}/sock"], [], 0, LISTENS),
    # Another port first; the one named opens after the grace period.
    (["tcp:{other}", "sleep:3000", "tcp:{port}"], ["-ready", "listen={port}"], 0, LISTENS),
    ([], [], 0, GRACED),
    (["tcp:{port}"], ["-ready", "start"], 0, None),
    (["sleep:300", "throw"], [], 1, exit_line("start_failed")),
    (["sleep:300", "exit:3"], [], 1, "Service exit with a return value of 3"),
    (["sleep:300", "return"], [], 1, "Service ended before it was up"),
]


@pytest.mark.parametrize("steps,ready,status,line", CASES,
                         ids=["tcp", "udp", "unix", "port", "grace", "start", "throw", "exit",
                              "return"])
def test_a_main_is_up_when_it_listens(svc, steps, ready, status, line):
    port, other = free_port(), free_port()
    fill = lambda w: w.format(port=port, other=other, dir=svc.dir)
    steps, ready = [fill(s) for s in steps], [fill(w) for w in ready]
    r = svc.run(svc.command(clas="Listener", args=steps, opts=["-wait", "10", "-debug", *ready]))
    assert r.returncode == status, r.stderr
    log = svc.log("debug") + messages(r.stderr, "error")
    if line:
        assert line in log
    else:
        assert LISTENS not in log and GRACED not in log
    if status != 0:
        svc.read_notifications()
        assert not svc.up
        return
    child = svc.pid()
    assert svc.is_up(child)
    opened = [s for s in steps if not s.startswith("sleep")]
    if ready[-1:] != ["start"]:
        # Never before: whatever the main opens last is open at the return.
        assert all(is_open(s) for s in opened[-1:]), "up only once it listens"
    wait_until(lambda: svc.record() == [f"opened {s}" for s in opened], 30, "the record")
    stop(svc)


def test_a_refused_second_instance_gets_1_with_the_reason(svc):
    first = svc.run(svc.command(opts=["-wait", "10"]))
    assert first.returncode == 0, first.stderr
    child = svc.pid()
    began = time.monotonic()
    second = svc.run(svc.command(opts=["-wait", "10"]))
    assert second.returncode == 1
    assert time.monotonic() - began < 15, "an answer, not the end of the passes"
    # The same pid, the one in the file, on the command's standard error and
    # in the refused controller's error file.
    refused = f"Still running according to PID file {svc.pidfile}, PID is {child}"
    assert messages(second.stderr, "error") == [refused]
    assert svc.log("error").count(refused) == 1
    assert svc.pid() == child and svc.is_up(child), "the first instance runs on"
    stop(svc)


def test_a_stop_before_the_service_is_up(svc):
    port = free_port()
    p = svc.popen(svc.command(clas="Listener", args=[], opts=["-wait", "10", "-ready",
                                                              f"listen={port}"]))
    # The pid file names the child (whose parent is the controller, not
    # the waiting command).
    wait_until(lambda: svc.pid() and parent_of(svc.pid()) != p.pid, 60, "the child")
    stop(svc)
    out, err = p.communicate(timeout=60)
    assert p.returncode == 1
    assert messages(err, "error") == ["Service ended before it was up"]
    svc.read_notifications()
    assert not svc.up


def test_an_invalid_readiness_rule(svc):
    for value in ("listen=0", "listen=http", "soon"):
        r = svc.run(svc.command(opts=["-ready", value]))
        assert r.returncode == 1
        assert "Invalid readiness rule specified (start, listen or listen=PORT)" in \
            messages(r.stderr, "error")
    r = svc.run(svc.command(opts=["-ready"]))
    assert r.returncode == 1


# The VM's own listening sockets: the management agent's (a real JMX agent,
# as Debian's coordination server's package starts it), the debug agent's.
# (VM options, with {jmx}, {rmi} and {dbg} free ports)
JMX = ["-Dcom.sun.management.jmxremote.port={jmx}",
       "-Dcom.sun.management.jmxremote.authenticate=false",
       "-Dcom.sun.management.jmxremote.ssl=false"]
VM_OWN_CASES = {
    # Its RMI connector listens on a port of the kernel's choosing too.
    "jmx": JMX,
    "jmx-rmi": JMX + ["-Dcom.sun.management.jmxremote.rmi.port={rmi}"],
    "jdwp": ["-agentlib:jdwp=transport=dt_socket,server=y,suspend=n,address=127.0.0.1:{dbg}"],
    # The kernel's port: known only as a socket the VM opened for itself.
    "jdwp-any": ["-agentlib:jdwp=transport=dt_socket,server=y,suspend=n,address=127.0.0.1:0"],
    "both": JMX + ["-agentlib:jdwp=transport=dt_socket,server=y,suspend=n,address={dbg}"],
    # No option: jcmd attaches before the service listens, and the VM opens
    # its attach listener, a UNIX socket, then.
    "attach": [],
}


@pytest.mark.parametrize("case", sorted(VM_OWN_CASES))
def test_the_vms_own_ports_do_not_make_the_service_up(svc, case):
    port, jmx, rmi, dbg = free_port(), free_port(), free_port(), free_port()
    opts = [o.format(jmx=jmx, rmi=rmi, dbg=dbg) for o in VM_OWN_CASES[case]]
    # The service's port opens long after the agents' and before the grace
    # of a main that listens on nothing.
    p = svc.popen(svc.command(clas="Listener", args=["sleep:1500", f"tcp:{port}"],
                              opts=["-wait", "10", "-debug", *opts]))
    if case == "attach":
        child = wait_until(lambda: (c := svc.pid()) and parent_of(c) != 1 and
                           f"Daemon loading..." in svc.log("debug") and c, 30, "the child")
        j = subprocess.run([str(JDK / "bin/jcmd"), str(child), "VM.version"],
                           capture_output=True, text=True, timeout=60)
        assert j.returncode == 0 and "JDK" in j.stdout, j.stdout + j.stderr
    out, err = p.communicate(timeout=60)
    assert p.returncode == 0, err
    # Up once the service's own port accepts, not at an agent's.
    assert accepts(port), "up only once the service listens"
    debug = svc.log("debug")
    assert LISTENS in debug and GRACED not in debug
    own = [d for d in debug if d.startswith("The VM listens on descriptor ")]
    assert own or case == "attach", debug
    if case == "attach":
        assert Path(f"/tmp/.java_pid{child}").is_socket() or \
            any(Path(f"/proc/{child}/root/tmp").glob(f".java_pid{child}"))
    if "jmx" in case or case == "both":
        assert accepts(jmx), "the management agent listens"
    if case in ("jdwp", "both"):
        assert accepts(dbg), "the debug agent listens"
    stop(svc)
