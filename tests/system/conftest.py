"""Shared fixtures of the system tests: the built launcher, the JDK, and
helpers to run it and read its log lines."""

import os
import re
import subprocess
from pathlib import Path

import pytest

BUILD = Path(os.environ.get("VESK_BUILD", Path(__file__).resolve().parents[2] / "build"))
VESK = BUILD / "vesk"
JDK = Path(os.environ.get("VESK_JDK_HOME", "/usr/lib/jvm/java-17-openjdk-amd64"))

LOG_LINE = re.compile(r"^\d\d/\d\d/\d{4} \d\d:\d\d:\d\d (\d+) (\S+) (error|debug): (.*)$")


def messages(text, kind=None):
    """The messages of the log lines in `text` (of one kind, if given)."""
    out = []
    for line in text.splitlines():
        m = LOG_LINE.match(line)
        if m and (kind is None or m.group(3) == kind):
            out.append(m.group(4))
    return out


def run(args, env=None, timeout=60, **kw):
    """Runs the launcher to its end; returns the CompletedProcess."""
    full_env = dict(os.environ)
    full_env.pop("JAVA_HOME", None)
    full_env.update(env or {})
    return subprocess.run([str(VESK), *args], env=full_env, capture_output=True, text=True,
                          timeout=timeout, **kw)


@pytest.fixture
def jdk():
    return JDK


def make_home(root, files, cfg=None, cfg_at="lib/jvm.cfg"):
    """A Java home fixture: empty files at the given relative paths."""
    root.mkdir(parents=True, exist_ok=True)
    for f in files:
        p = root / f
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(b"")
    if cfg is not None:
        p = root / cfg_at
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text(cfg)
    return root
