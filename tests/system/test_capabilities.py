"""No thread keeps a capability after the service has started: not the VM's
threads, not those that the service's init started, nor their children."""

import signal
import socket
from pathlib import Path

import pytest

from conftest import is_root
from helpers import wait_until

pytestmark = pytest.mark.skipif(not is_root(), reason="needs root")


def task_caps(pid):
    """{tid: (CapEff, CapPrm)} of every task of `pid`."""
    out = {}
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            fields = dict(line.split(":", 1) for line in (task / "status").read_text().splitlines())
        except OSError:
            continue  # a thread that ended meanwhile
        out[int(task.name)] = (fields["CapEff"].strip(), fields["CapPrm"].strip())
    return out


def port_80_free():
    with socket.socket() as s:
        # As the service binds it: the connections of an earlier run may
        # linger in TIME_WAIT.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", 80))
            return True
        except OSError:
            return False


@pytest.mark.parametrize("opts,args", [
    ([], []),
    (["-user", "nobody"], []),
    (["-user", "nobody", "-XX:+UseSerialGC"], ["churn"]),
    (["-user", "nobody", "-XX:+UseParallelGC"], ["churn"]),
    (["-user", "nobody", "-XX:+UseZGC"], ["churn"]),
])
def test_every_thread_drops_its_capabilities(svc, opts, args):
    if not port_80_free():
        pytest.skip("port 80 is in use")
    p = svc.popen(svc.command(clas="CapsPool", args=args, opts=["-nodetach", "-debug", *opts]))
    child = svc.wait_running()
    record = wait_until(lambda: (r := svc.record()) and r[-1].startswith("new ") and r, 30,
                        "the service's binds")
    assert "bound 80" in record, "init could bind port 80"
    caps = task_caps(child)
    assert len(caps) > 10, "the VM's threads and the service's"
    held = {tid: c for tid, c in caps.items() if c != ("0000000000000000", "0000000000000000")}
    assert held == {}
    for who in ("host", "pool", "new"):
        assert f"{who} Permission denied" in record, record
    # Threads that were blocked during the drop work on.
    with socket.create_connection(("127.0.0.1", 80), timeout=10) as s:
        assert s.makefile().readline() == "hello\n"
    port = int(next(r for r in record if r.startswith("read port ")).split()[2])
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(b"\x2a")
        svc.wait_record("read 42")
    drop = [m for m in svc.log("debug") if m.startswith("Capabilities dropped in every thread")]
    assert len(drop) == 1
    p.send_signal(signal.SIGTERM)
    assert p.wait(timeout=60) == 0
