"""What the service leaves behind ends with it: helpers that ignore SIGTERM,
leave the child's process group and session and daemonize (a double fork)
are ended before the next child of a reload and before the controller's end
at a stop, each named in the log."""

import os
import random
import signal

import pytest

from conftest import is_root, run
from helpers import gone, parent_of, processes, wait_until

# Two helpers deaf to SIGTERM (an ignored signal stays ignored across exec):
# one in the background of a shell that exits at once, one daemonized
# through a subshell that exits, in a session of its own.
HELPERS = "trap '' TERM; sleep {tag} & (setsid sleep {tag} &); exit 0"


def helpers(tag):
    return {pid for pid, cmd in processes("cmdline") if cmd == f"sleep\0{tag}\0".encode()}


def two_helpers(tag, old=frozenset()):
    """The two helpers that are not among `old`, once both run; else None."""
    found = helpers(tag) - old
    return found if len(found) == 2 else None


@pytest.mark.parametrize("user", [None, "nobody"])
def test_a_stop_and_a_reload_end_what_the_service_left(svc, user):
    if user and not is_root():
        pytest.skip("needs root")
    tag = str(random.randint(10**6, 10**7))  # sleep's seconds, and the helpers' mark
    opts = ["-wait", "60"] + (["-user", user] if user else [])
    words = svc.command(clas="Runner", opts=opts,
                        args=["/bin/sh", "-c", HELPERS.format(tag=tag)])
    try:
        r = svc.run(words, timeout=90)
        assert r.returncode == 0, r.stderr
        controller = parent_of(svc.pid())
        first = wait_until(lambda: two_helpers(tag), 30, "the helpers")
        # Below the controller, not init, whatever they did to get away.
        wait_until(lambda: all(parent_of(h) == controller for h in first), 30,
                   "the helpers to be the controller's")

        def named(pids):
            log = svc.log()
            return all(f"Ending process {h} (sleep {tag}), which the service left behind" in log
                       and f"Killing process {h} (sleep {tag}), which the service left behind: "
                       "still there 5 s after SIGTERM" in log for h in pids)

        assert run(["-reload", "-pidfile", str(svc.pidfile)]).returncode == 0
        # The next child runs its helpers only once the old ones have gone.
        wait_until(lambda: helpers(tag) - first, 60, "the next child's helpers")
        assert all(gone(h) for h in first), "an old helper outlived the reload"
        assert named(first), svc.log()
        second = wait_until(lambda: two_helpers(tag, first), 30, "the next child's helpers")
        assert parent_of(svc.pid()) == controller
        r = run(["-stop", "-pidfile", str(svc.pidfile)], timeout=90)
        assert r.returncode == 0, r.stderr
        assert helpers(tag) == set(), "a helper outlived the stop"
        assert gone(controller)
        assert named(second), svc.log()
    finally:
        for h in helpers(tag):
            os.kill(h, signal.SIGKILL)
