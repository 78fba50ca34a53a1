"""As process 1 of a PID namespace (a container's entrypoint), the
controller reaps the orphans it inherits and still stops in order."""

import os
import shutil
import signal
import subprocess

import pytest

from conftest import VESK, is_root
from helpers import children, wait_until

pytestmark = pytest.mark.skipif(not is_root() or not shutil.which("unshare"),
                                reason="needs root and unshare")


def test_orphans_are_reaped_and_sigterm_stops_in_order(svc):
    p = subprocess.Popen(["unshare", "--pid", "--fork", "--mount-proc", str(VESK),
                          *svc.command(clas="OrphanMaker", opts=["-nodetach"])],
                         env=svc.env(), cwd=svc.dir)
    svc.procs.append(p)
    # The controller is process 1 inside, the only child of unshare outside.
    controller = wait_until(lambda: [c for c, _, _ in children(p.pid)], 30, "the controller")[0]
    svc.wait_record("orphans left")
    wait_until(lambda: any(n == "sleep" for _, _, n in children(controller)), 30,
               "the orphans to reach the controller")
    # Once the sleeps have ended, nothing but the service child is left.
    wait_until(lambda: all(n != "sleep" for _, _, n in children(controller)), 30,
               "the orphans to be reaped")
    assert all(s != "Z" for _, s, _ in children(controller))
    os.kill(controller, signal.SIGTERM)
    assert p.wait(timeout=60) == 0
    assert not svc.pidfile.exists()
