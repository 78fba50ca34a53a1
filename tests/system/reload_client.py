"""A client that keeps asking a service for answers while the service is
reloaded and its child killed, and counts what it saw: connections refused,
requests failed, requests answered, the longest wait for an answer.

Imported by the tests and the benchmark, and run as a program inside a
network namespace of its own (python3 reload_client.py ARGS...), where it
prints its counts as JSON."""

import argparse
import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time

REQUESTS = {
    # The request sent, and what an answer begins with (for HTTP, then
    # with the status 200).
    "http": (b"GET / HTTP/1.0\r\nHost: localhost\r\n\r\n", b"HTTP/1."),
    "line": (b"pid\n", b""),
}


def pid_in(path):
    try:
        text = open(path).read().strip()
    except OSError:
        return None
    return int(text) if text.isdigit() else None


class Client:
    """The loop, in a thread of its own. `between` is held from the start
    of each request to its end: whoever takes it acts between two
    requests."""

    def __init__(self, host, port, kind, timeout=180):
        self.address = (host, port)
        self.request, self.answer = REQUESTS[kind]
        self.timeout = timeout
        self.between = threading.Lock()
        self.done = threading.Event()
        self.counts = {"requests": 0, "answered": 0, "refused": 0, "failed": 0, "longest": 0.0}
        self.errors = []
        self.thread = threading.Thread(target=self.loop, daemon=True)

    def once(self):
        began = time.monotonic()
        try:
            with socket.create_connection(self.address, timeout=self.timeout) as s:
                s.sendall(self.request)
                data = b""
                while chunk := s.recv(65536):
                    data += chunk
        except ConnectionRefusedError:
            return "refused", time.monotonic() - began
        except OSError as e:
            self.errors.append(repr(e))
            return "failed", time.monotonic() - began
        status = data.split(b" ", 2)[1:2] if self.answer else [b"200"]
        if not data.startswith(self.answer) or not data.strip() or status != [b"200"]:
            self.errors.append(data[:80].decode(errors="replace"))
            return "failed", time.monotonic() - began
        return "answered", time.monotonic() - began

    def loop(self):
        while not self.done.is_set():
            with self.between:
                what, took = self.once()
                self.counts["requests"] += 1
                self.counts[what] += 1
                self.counts["longest"] = max(self.counts["longest"], took)
            time.sleep(0.002)

    def answered(self):
        return self.counts["answered"]

    def wait_answers(self, more, timeout):
        target = self.answered() + more
        deadline = time.monotonic() + timeout
        while self.answered() < target:
            if time.monotonic() > deadline:
                raise AssertionError(f"no {more} answers within {timeout} s: {self.counts} "
                                     f"{self.errors[-3:]}")
            time.sleep(0.01)


def new_child(pidfile, old, controller, timeout):
    deadline = time.monotonic() + timeout
    while True:
        pid = pid_in(pidfile)
        if pid not in (None, old, controller):
            return pid
        if time.monotonic() > deadline:
            raise AssertionError(f"no new child within {timeout} s (the pid file names {pid})")
        time.sleep(0.01)


def _alive(pid):
    """Whether `pid` runs (a zombie has ended; its parent reaps it)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


def ended(pid, timeout):
    deadline = time.monotonic() + timeout
    while _alive(pid):
        if time.monotonic() > deadline:
            raise AssertionError(f"process {pid} still there after {timeout} s")
        time.sleep(0.005)


def through_reloads(client, controller, pidfile, reloads, kill, quiet=False, timeout=180,
                    reload=None):
    """Starts the client, has the controller reload `reloads` times (SIGHUP)
    and, with `kill`, kills the child with SIGKILL between two requests;
    after each, waits for the next child and for answers from it. With
    `quiet` a reload too is asked for between two requests, and the next
    request waits until the old child has ended: what the client meets is
    then no child at all, or one that starts. `reload`, if given, asks for
    a reload instead of the SIGHUP (a service manager's command, say). The
    counts, and the children seen."""
    reload = reload or (lambda: os.kill(controller, signal.SIGHUP))
    client.thread.start()
    client.wait_answers(3, timeout)
    children = [pid_in(pidfile)]
    events = ["reload"] * reloads + (["kill"] if kill else [])
    for event in events:
        old = pid_in(pidfile)
        if event == "reload" and not quiet:
            reload()
        else:
            with client.between:
                if event == "reload":
                    reload()
                else:
                    os.kill(old, signal.SIGKILL)
                ended(old, timeout)
        children.append(new_child(pidfile, old, controller, timeout))
        client.wait_answers(3, timeout)
    client.done.set()
    client.thread.join(timeout + 10)
    return dict(client.counts, children=children, errors=client.errors[:5])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--kind", choices=sorted(REQUESTS), default="http")
    ap.add_argument("--controller", type=int, required=True)
    ap.add_argument("--pidfile", required=True)
    ap.add_argument("--reloads", type=int, default=10)
    ap.add_argument("--kill", action="store_true")
    ap.add_argument("--quiet", action="store_true")
    ap.add_argument("--reload-command", help="a command that asks for a reload")
    a = ap.parse_args()
    client = Client(a.host, a.port, a.kind)
    command = (lambda: subprocess.run(a.reload_command, shell=True, check=True)) \
        if a.reload_command else None
    print(json.dumps(through_reloads(client, a.controller, a.pidfile, a.reloads, a.kill,
                                     a.quiet, reload=command)))
    sys.stdout.flush()


if __name__ == "__main__":
    main()
