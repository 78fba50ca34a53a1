"""The Debian packages as the tests take them: made by `make deb` once per
test process, and installed with dpkg inside a mount namespace, into
overlays of /usr, /etc and /var whose changes live in a tmpfs, so that the
machine's own system never changes."""

import functools
import shlex
import subprocess
from pathlib import Path

from conftest import BUILD

SOURCE = Path(__file__).resolve().parents[2]
NAMES = ("vesk", "libvesk-daemon-java")


def build_value(name):
    """A configured value of the build (build/vesk-build.env)."""
    for line in (BUILD / "vesk-build.env").read_text().splitlines():
        key, _, value = line.partition("=")
        if key == name:
            return value
    raise KeyError(name)


VERSION = build_value("VESK_VERSION")


@functools.cache
def built():
    """Both packages, by name: the paths that make deb printed."""
    r = subprocess.run(["make", "-C", str(SOURCE), f"BUILD={BUILD}", "deb"],
                       capture_output=True, text=True, timeout=600)
    assert r.returncode == 0, r.stdout + r.stderr
    debs = [Path(line) for line in r.stdout.splitlines() if line.endswith(".deb")]
    by_name = {p.name.split("_")[0]: p for p in debs}
    assert sorted(by_name) == sorted(NAMES), r.stdout
    return by_name


def field(deb, name):
    return subprocess.run(["dpkg-deb", "-f", str(deb), name], capture_output=True, text=True,
                          check=True).stdout.strip()


# What the machine's directories that dpkg writes look like inside the
# namespace: each an overlay of itself, its changes in `scratch` (a tmpfs).
LAYERS = ("usr", "etc", "var")


def dpkg_install(scratch, debs):
    """Shell commands, for a new mount namespace whose mounts are private
    already, that install `debs` with dpkg into overlays of the machine's
    /usr, /etc and /var (their changes in a tmpfs on `scratch`)."""
    s = shlex.quote(str(scratch))
    lines = [f"mkdir -p {s}", f"mount -t tmpfs -o mode=0700 tmpfs {s}"]
    for d in LAYERS:
        lines.append(f"mkdir -p {s}/{d}.up {s}/{d}.work")
        lines.append(f"mount -t overlay overlay -o lowerdir=/{d},upperdir={s}/{d}.up,"
                     f"workdir={s}/{d}.work /{d}")
    if debs:
        lines.append("dpkg -i " + " ".join(shlex.quote(str(d)) for d in debs) + " >/dev/null")
    return "\n".join(lines)


def in_installed_system(scratch, command, debs=None, timeout=300):
    """Runs the shell `command` in a mount namespace where both packages (or
    `debs`) were installed by dpkg into overlays of the machine's system."""
    debs = list(built().values()) if debs is None else debs
    script = "set -e\nmount --make-rprivate /\n" + dpkg_install(scratch, debs) + "\n" + command
    return subprocess.run(["unshare", "--mount", "sh", "-c", script], capture_output=True,
                          text=True, timeout=timeout)
