"""A client that keeps asking a service for answers while the service is
reloaded and its child killed, and counts what it saw: connections refused,
requests failed, requests answered, the longest wait for an answer.

Imported by the tests and the benchmark, and run as a program inside a
network namespace of its own (python3 reload_client.py ARGS...), where it
prints its counts as JSON."""

import argparse
import json
import os
import random
import re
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
    # One connection for many requests, each answer read by its length.
    "keepalive": (b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n", b"HTTP/1.1"),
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
        self.kind = kind
        self.request, self.answer = REQUESTS[kind]
        self.sock = None  # the keep-alive connection
        self.window_longest = 0.0  # the longest wait since the last reset (a reload's)
        self.timeout = timeout
        self.between = threading.Lock()
        self.done = threading.Event()
        self.counts = {"requests": 0, "answered": 0, "refused": 0, "failed": 0, "longest": 0.0}
        self.errors = []
        self.thread = threading.Thread(target=self.loop, daemon=True)

    def once_kept(self):
        """One request on the kept connection, made anew when there is none."""
        began = time.monotonic()
        try:
            if self.sock is None:
                self.sock = socket.create_connection(self.address, timeout=self.timeout)
                self.buffer = b""
            self.sock.sendall(self.request)
            while b"\r\n\r\n" not in self.buffer:
                chunk = self.sock.recv(65536)
                if not chunk:
                    raise ConnectionError("closed before an answer")
                self.buffer += chunk
            head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
            length = 0
            for line in head.split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value)
            while len(self.buffer) < length:
                chunk = self.sock.recv(65536)
                if not chunk:
                    raise ConnectionError("closed within an answer")
                self.buffer += chunk
            self.buffer = self.buffer[length:]
            if head.split(b" ", 2)[1:2] != [b"200"]:
                raise ConnectionError(head[:80].decode(errors="replace"))
            if b"connection: close" in head.lower():
                self.sock.close()
                self.sock = None
        except ConnectionRefusedError:
            self.sock = None
            return "refused", time.monotonic() - began
        except (OSError, ValueError) as e:
            self.errors.append(repr(e))
            if self.sock is not None:
                self.sock.close()
            self.sock = None
            return "failed", time.monotonic() - began
        return "answered", time.monotonic() - began

    def once(self):
        if self.kind == "keepalive":
            return self.once_kept()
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
                self.window_longest = max(self.window_longest, took)
            time.sleep(0.002)
        if self.sock is not None:
            self.sock.close()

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


class Clients:
    """Several clients at once, read as one."""

    def __init__(self, clients):
        self.clients = clients
        self.done = threading.Event()

    def start(self):
        for c in self.clients:
            c.done = self.done
            c.thread.start()

    def join(self, timeout):
        for c in self.clients:
            c.thread.join(timeout)

    @property
    def counts(self):
        out = {"requests": 0, "answered": 0, "refused": 0, "failed": 0, "longest": 0.0}
        for c in self.clients:
            for k, v in c.counts.items():
                out[k] = max(out[k], v) if k == "longest" else out[k] + v
        return out

    @property
    def errors(self):
        return [e for c in self.clients for e in c.errors]

    def answered(self):
        return sum(c.answered() for c in self.clients)

    def wait_answers(self, more, timeout):
        for c in self.clients:
            c.wait_answers(more, timeout)

    def reset_window(self):
        for c in self.clients:
            c.window_longest = 0.0

    def window_longest(self):
        return max(c.window_longest for c in self.clients)


class PidFileWatch:
    """Looks at the pid file throughout, as -status and as a script reads
    its text: each look must find exactly one instance, up, a child of the
    controller. Counts the looks and keeps what a bad one found."""

    def __init__(self, vesk, pidfile, controller):
        self.words = [vesk, "-status", "-pidfile", pidfile]
        self.pidfile = pidfile
        self.controller = controller
        self.done = threading.Event()
        self.looks = {"status": 0, "text": 0}
        self.bad = []
        self.seen = []  # the children -status named, in order, each once
        self.thread = threading.Thread(target=self.loop, daemon=True)

    def text_child(self):
        """The child the text names, verified as a reader would: the text read
        again when its pid is no longer the controller's running child."""
        for _ in range(3):
            pid = pid_in(self.pidfile)
            if pid is not None and pid != self.controller and _parent(pid) == self.controller \
                    and _alive(pid):
                return pid
            if pid_in(self.pidfile) == pid:
                return None
        return None

    def loop(self):
        while not self.done.is_set():
            r = subprocess.run(self.words, capture_output=True, text=True)
            self.looks["status"] += 1
            m = re.fullmatch(r"Running: PID file \S+ is held by controller (\d+) and its child "
                             r"(\d+)\n", r.stdout)
            if r.returncode != 0 or not m or int(m.group(1)) != self.controller:
                self.bad.append(f"-status {r.returncode}: {r.stdout.strip()} "
                                f"{r.stderr.strip()}")
            elif not self.seen or self.seen[-1] != int(m.group(2)):
                self.seen.append(int(m.group(2)))
            self.looks["text"] += 1
            if self.text_child() is None:
                self.bad.append(f"text {pid_in(self.pidfile)}")

    def start(self):
        self.thread.start()

    def stop(self):
        self.done.set()
        self.thread.join(60)
        return {"looks": dict(self.looks), "bad": len(self.bad), "bad_looks": self.bad[:5],
                "seen": self.seen}


def _parent(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except (OSError, IndexError, ValueError):
        return None


def through_reloads(client, controller, pidfile, reloads, kill, quiet=False, timeout=180,
                    reload=None, pause=None, watch=None):
    """Starts the client (or Clients), has the controller reload `reloads`
    times (SIGHUP) and, with `kill`, kills the child with SIGKILL between
    two requests; after each, waits for the next child, for the old one's
    end and for answers from the next. With `quiet` a reload too is asked
    for between two requests, and the next request waits until the old
    child has ended: what the client meets is then no child at all, or one
    that starts. `reload`, if given, asks for a reload instead of the
    SIGHUP (a service manager's command, say). `pause`, if given, is a
    largest pause before each reload, drawn at random: the reloads come at
    random moments. `watch` (a PidFileWatch) looks at the pid file
    throughout. The counts, the children seen, and each reload's own: its
    failed and refused requests and its longest wait."""
    reload = reload or (lambda: os.kill(controller, signal.SIGHUP))
    clients = client if isinstance(client, Clients) else None
    if clients:
        clients.start()
    else:
        client.thread.start()
    client.wait_answers(3, timeout)
    if watch:
        watch.start()
    children = [pid_in(pidfile)]
    per_event = []
    events = ["reload"] * reloads + (["kill"] if kill else [])
    for event in events:
        if pause:
            time.sleep(random.uniform(0, pause))
        old = pid_in(pidfile)
        before = dict(client.counts)
        if clients:
            clients.reset_window()
        else:
            client.window_longest = 0.0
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
        ended(old, timeout)
        client.wait_answers(3, timeout)
        after = client.counts
        per_event.append({"event": event,
                          "failed": after["failed"] - before["failed"],
                          "refused": after["refused"] - before["refused"],
                          "longest": clients.window_longest() if clients
                          else client.window_longest})
    client.done.set()
    if clients:
        clients.join(timeout + 10)
    else:
        client.thread.join(timeout + 10)
    out = dict(client.counts, children=children, errors=client.errors[:5], per_event=per_event)
    if watch:
        out["pidfile"] = watch.stop()
    return out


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
    ap.add_argument("--clients", type=int, default=1, help="clients at once")
    ap.add_argument("--pause", type=float, help="the longest random pause before a reload (s)")
    ap.add_argument("--watch", metavar="VESK", help="look at the pid file throughout, with "
                    "VESK -status and by its text")
    a = ap.parse_args()
    client = Client(a.host, a.port, a.kind) if a.clients == 1 else \
        Clients([Client(a.host, a.port, a.kind) for _ in range(a.clients)])
    command = (lambda: subprocess.run(a.reload_command, shell=True, check=True)) \
        if a.reload_command else None
    watch = PidFileWatch(a.watch, a.pidfile, a.controller) if a.watch else None
    print(json.dumps(through_reloads(client, a.controller, a.pidfile, a.reloads, a.kill,
                                     a.quiet, reload=command, pause=a.pause, watch=watch)))
    sys.stdout.flush()


if __name__ == "__main__":
    main()
