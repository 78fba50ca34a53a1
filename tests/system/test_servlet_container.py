"""The servlet container from Debian's packages on the socket vesk holds:
root binds port 80 in a network namespace of the test's own, the container
runs as nobody with no capability in any thread, and a client meets no
refused connection and no lost request through ten classic reloads and a
child killed with SIGKILL, and four clients none through ten hand-overs at
random moments, while a reader of the pid file finds one instance up
throughout."""

import json
import os
import shutil
import subprocess
from pathlib import Path

import pytest

import tomcat
from conftest import VESK, is_root
from helpers import children, parent_of, wait_until

pytestmark = pytest.mark.skipif(
    not is_root() or not tomcat.installed() or not shutil.which("unshare"),
    reason="needs root, unshare and the servlet container (tomcat10, libtomcat10-java)")

CLIENT = Path(__file__).resolve().parent / "reload_client.py"
ZERO = "0000000000000000"


def thread_capabilities(pid):
    out = set()
    for tid in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{tid}/status") as f:
            fields = dict(line.split(":", 1) for line in f if line.startswith("Cap"))
        out.add((fields["CapEff"].strip(), fields["CapPrm"].strip()))
    return out


def test_the_container_on_port_80_refuses_and_loses_nothing(svc):
    # The classic reload: each old child stops before the next starts.
    p = container(svc, ["-nohandover"])
    first = svc.wait_running(120)
    assert parent_of(first) == p.pid
    assert thread_capabilities(first) == {(ZERO, ZERO)}
    client = subprocess.Popen(["nsenter", f"--net=/proc/{p.pid}/ns/net", "/usr/bin/python3",
                               str(CLIENT), "--port", "80", "--controller", str(p.pid),
                               "--pidfile", str(svc.pidfile), "--reloads", "10", "--kill",
                               "--quiet"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True)
    svc.procs.append(client)
    # The service manager's side reads what every child says meanwhile.
    wait_until(lambda: svc.read_notifications() or client.poll() is not None, 600,
               "the client's end", pause=0.2)
    out, err = client.communicate()
    assert client.returncode == 0, err + "\n".join(svc.err.read_text().splitlines()[-40:])
    counts = json.loads(out)
    assert counts["refused"] == 0 and counts["failed"] == 0, counts
    assert counts["answered"] == counts["requests"], counts
    assert len(set(counts["children"])) == 12, "ten reloads and a restart"
    # The killed child's successor came after the restart pause, with the
    # client's connection waiting in the backlog.
    assert counts["longest"] >= 59, counts
    last = svc.pid()
    assert [c for c, s, _ in children(p.pid) if s != "Z"] == [last]
    assert thread_capabilities(last) == {(ZERO, ZERO)}
    debug = svc.log("debug")
    assert debug.count("Reload requested from outside: starting the service at once") == 10
    assert debug.count("Waiting 60 s to prevent looping") == 1
    p.terminate()
    assert p.wait(timeout=60) == 0


def container(svc, extra=()):
    """The container as nobody on port 80 of a private network namespace, on
    the socket vesk holds; the controller's process."""
    opts = tomcat.base(svc.dir, 80, inherited=True, user="nobody")
    words = svc.command(clas=tomcat.MAIN, record=False,
                        opts=["-nodetach", "-debug", "-user", "nobody", "-listen", "80",
                              "-outfile", str(svc.out), *extra, *opts])
    p = subprocess.Popen(["unshare", "--net", "/bin/sh", "-c",
                          'ip link set lo up && exec "$@"', "sh", str(VESK), *words],
                         env=svc.env(), cwd=svc.dir, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    svc.procs.append(p)
    return p


def client_in(svc, p, *args):
    """The reload client in the controller's network namespace; its counts."""
    client = subprocess.Popen(["nsenter", f"--net=/proc/{p.pid}/ns/net", "/usr/bin/python3",
                               str(CLIENT), "--port", "80", "--controller", str(p.pid),
                               "--pidfile", str(svc.pidfile), *args],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    svc.procs.append(client)
    wait_until(lambda: svc.read_notifications() or client.poll() is not None, 900,
               "the client's end", pause=0.2)
    out, err = client.communicate()
    assert client.returncode == 0, err + "\n".join(svc.err.read_text().splitlines()[-40:])
    return json.loads(out)


def test_the_container_hands_over_through_ten_reloads_at_random_moments(svc):
    # Four clients, each opening a connection per request, and a reader of
    # the pid file throughout, while the next VM starts beside the old one.
    p = container(svc)
    first = svc.wait_running(120)
    counts = client_in(svc, p, "--reloads", "10", "--clients", "4", "--pause", "1.5",
                       "--watch", str(VESK))
    print(json.dumps({k: v for k, v in counts.items() if k != "children"}))
    assert counts["refused"] == 0 and counts["failed"] == 0, counts
    assert counts["answered"] == counts["requests"] > 400, counts
    assert counts["children"][0] == first and len(set(counts["children"])) == 11, counts
    watched = counts["pidfile"]
    assert watched["bad"] == 0, watched
    assert watched["looks"]["status"] > 100, watched
    # -status named each child in turn, one at a time.
    assert watched["seen"] == counts["children"], watched
    debug = svc.log("debug")
    assert debug.count("Reload requested from outside: handing over to the next service "
                       "process") == 10
    assert "Reload requested from outside: starting the service at once" not in debug
    last = svc.pid()
    assert [c for c, s, _ in children(p.pid) if s != "Z"] == [last]
    assert thread_capabilities(last) == {(ZERO, ZERO)}
    p.terminate()
    assert p.wait(timeout=60) == 0
