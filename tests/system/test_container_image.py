"""examples/container/Containerfile built with podman from the packages and
run: vesk as the container's process 1, healthy by -status, the service
answering, stopped in order by the runtime's SIGTERM.

Offline, no registry is reached: the base image is made of this machine's
own installed Debian packages (a Java runtime, apt and dpkg, the essential
ones and all they depend on: their files and their dpkg records). podman
keeps its images and containers in a private storage under the test's
directory, and what it keeps elsewhere lies in a tmpfs of a mount namespace
of the test's own, so nothing is left on the machine. What this machine needs: no
cgroups (the cgroup file system is read-only here), resource limits no
higher than the test's own (raising them is not allowed here), the build's
steps in a chroot (podman build --isolation chroot: the OCI runtime would
want cgroups); and where crun refuses to run at all (cgroups of both
versions, controllers in the unified one), the built image's files are run
as the runtime would run them, in new PID, mount and network namespaces
with the image's entry point and health check."""

import ctypes
import json
import os
import resource
import shlex
import shutil
import signal
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

from conftest import is_root
from helpers import children, status_field, wait_until
from packages import SOURCE, built

pytestmark = pytest.mark.skipif(not is_root() or not shutil.which("podman"),
                                reason="needs root and podman")

# The base image's packages, with everything they depend on.
BASE_PACKAGES = ["dpkg", "apt", "openjdk-17-jre-headless", "zlib1g", "libnettle8"]
# The container's whole life, built and run, is bounded by this.
BUDGET = 600


def installed():
    """Every installed package: name -> (its dependencies' alternatives,
    what it provides)."""
    out = subprocess.run(
        ["dpkg-query", "-W", "-f", "${db:Status-Abbrev}\t${Package}\t${Essential}\t"
         "${Pre-Depends}, ${Depends}\t${Provides}\n"],
        capture_output=True, text=True, check=True).stdout
    packages, essential, providers = {}, [], {}
    for line in out.splitlines():
        status, name, ess, depends, provides = line.split("\t")
        if not status.startswith("ii"):
            continue
        alts = [[a.split()[0].split(":")[0] for a in dep.split("|") if a.strip()]
                for dep in depends.split(",") if dep.strip()]
        packages[name] = alts
        if ess == "yes":
            essential.append(name)
        for p in provides.split(","):
            if p.strip():
                providers.setdefault(p.split()[0], name)
    return packages, essential, providers


def closure():
    packages, essential, providers = installed()
    todo, seen = BASE_PACKAGES + essential, set()
    while todo:
        name = todo.pop()
        name = name if name in packages else providers.get(name)
        if name is None or name in seen:
            continue
        seen.add(name)
        for alts in packages[name]:
            found = [a for a in alts if a in packages or a in providers]
            if found:
                todo.append(found[0])
    return sorted(seen)


def make_rootfs(root):
    """The files and dpkg records of the closure's packages, as this
    machine has them, under `root`."""
    names = closure()
    listed = subprocess.run(["dpkg-query", "-L", *names], capture_output=True, text=True).stdout
    paths = {line for line in listed.splitlines() if line.startswith("/")}
    # The merged /usr's links first, so that the files land beside them.
    for top in ("bin", "sbin", "lib", "lib32", "lib64", "libx32"):
        p = Path("/") / top
        if p.is_symlink():
            (root / top).symlink_to(p.readlink())
    # Each file and directory by its parent's real path (the merged /usr's
    # links aside), and what the packages' scripts made of their own.
    files = set()
    for p in map(Path, paths):
        q = p.parent.resolve() / p.name
        if q.is_symlink() or q.is_file() or q.is_dir():
            files.add(str(q).lstrip("/"))
    for made in ("var/lib/ca-certificates-java", "etc/ssl/certs"):
        if (Path("/") / made).is_dir():
            files.add(made)
    listing = root.parent / "files.txt"
    listing.write_text("\n".join(sorted(files)) + "\n")
    r = subprocess.run(f"tar -C / -cf - --no-recursion -T {listing} | tar -C {root} -xf -",
                       shell=True, capture_output=True, text=True)
    assert r.returncode == 0, r.stderr[-2000:]
    info = root / "var/lib/dpkg/info"
    info.mkdir(parents=True, exist_ok=True)
    for n in names:
        for f in Path("/var/lib/dpkg/info").glob(f"{n}.*"):
            shutil.copy2(f, info)
        for f in Path("/var/lib/dpkg/info").glob(f"{n}:*"):
            shutil.copy2(f, info)
    status = subprocess.run(["dpkg-query", "-s", *names], capture_output=True, text=True,
                            check=True).stdout
    (root / "var/lib/dpkg/status").write_text(status)
    for f in ("available", "arch"):
        (root / "var/lib/dpkg" / f).touch()
    for d in ("tmp", "run", "proc", "sys", "dev", "root", "var/tmp", "var/cache/apt/archives/partial",
              "var/lib/apt/lists/partial", "var/log", "etc/apt"):
        (root / d).mkdir(parents=True, exist_ok=True)
    (root / "tmp").chmod(0o1777)
    for f in ("passwd", "group", "shadow", "nsswitch.conf", "hosts"):
        shutil.copy2(Path("/etc") / f, root / "etc" / f)
    shutil.copytree("/etc/alternatives", root / "etc/alternatives", symlinks=True,
                    dirs_exist_ok=True)


# Resource limits no higher than this process's own.
NOFILE = resource.getrlimit(resource.RLIMIT_NOFILE)
NPROC = resource.getrlimit(resource.RLIMIT_NPROC)
ULIMITS = ["--ulimit", f"nofile={min(NOFILE[0], 1024)}:{NOFILE[1]}",
           "--ulimit", f"nproc={min(NPROC[0], 4096)}:{min(NPROC[1], 4096)}"]


# Where podman keeps state of its own whatever its storage options say (the
# cache of blobs' digests, its locks, the markers of its first start).
PODMAN_STATE = ("/var/lib/containers", "/run/containers", "/run/libpod", "/dev/shm")


def private_mounts():
    """This test process, and all it starts, in a mount namespace of its own
    with a tmpfs over each of podman's own places, so that podman leaves
    nothing on the machine, its mounts included. Returns what undoes the
    directories it had to make for them (in the machine's namespace)."""
    made = [d for d in PODMAN_STATE if not os.path.isdir(d)]
    for d in made:
        os.makedirs(d)
    machine = os.open("/proc/self/ns/mnt", os.O_RDONLY)
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNS) != 0:
        pytest.skip(f"no mount namespace of its own: {os.strerror(ctypes.get_errno())}")
    subprocess.run(["mount", "--make-rprivate", "/"], check=True)
    for d in PODMAN_STATE:
        subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0700", "tmpfs", d], check=True)

    def undo():
        if made:
            subprocess.run(["nsenter", f"--mount=/proc/self/fd/{machine}", "rmdir", *made],
                           pass_fds=(machine,), check=False)
        os.close(machine)
    return undo


CLONE_NEWNS = 0x00020000


@pytest.fixture
def podman(tmp_path):
    """podman with a private storage and configuration (under a short path:
    podman refuses a run root of more than 50 characters)."""
    undo = private_mounts()
    store = Path(tempfile.mkdtemp(prefix="vesk-pod-"))
    conf = tmp_path / "containers.conf"
    conf.write_text("[engine]\ncgroup_manager = \"cgroupfs\"\nevents_logger = \"none\"\n")
    env = {"CONTAINERS_CONF": str(conf), "PATH": "/usr/sbin:/usr/bin:/sbin:/bin",
           "HOME": str(tmp_path)}
    base = ["podman", "--root", str(store / "root"), "--runroot", str(store / "run"),
            "--storage-driver", "overlay", "--tmpdir", str(store / "tmp")]
    started = time.monotonic()

    def run(*args, timeout=None, **kw):
        left = BUDGET - (time.monotonic() - started)
        assert left > 0, "the container test ran out of time"
        return subprocess.run([*base, *args], env=env, capture_output=True, text=True,
                              timeout=min(timeout or left, left), **kw)

    yield run
    run("rm", "-f", "-t", "0", "--all", timeout=60)
    run("rmi", "-f", "--all", timeout=60)
    # podman's own mounts of its storage (in this namespace), then the
    # storage itself.
    subprocess.run(["sh", "-c", f"grep -o ' {store}[^ ]*' /proc/mounts | sort -r | "
                    "xargs -r -n1 umount -l"], check=False)
    shutil.rmtree(store, ignore_errors=True)
    undo()


FETCH = ("import urllib.request; print(urllib.request.urlopen('http://127.0.0.1:8080/', "
         "timeout=2).read().decode())")


def test_containerfile_runs_vesk_as_process_1(podman, tmp_path):
    rootfs = tmp_path / "rootfs"
    rootfs.mkdir()
    make_rootfs(rootfs)
    tar = tmp_path / "base.tar"
    subprocess.run(["tar", "-C", str(rootfs), "-cf", str(tar), "."], check=True)
    shutil.rmtree(rootfs)
    r = podman("import", str(tar), "localhost/vesk-test-base")
    assert r.returncode == 0, r.stderr
    tar.unlink()

    context = tmp_path / "context"
    context.mkdir()
    for deb in built().values():
        shutil.copy(deb, context)
    # The steps run in a chroot: an OCI runtime would want cgroups. The base
    # image names no archive (no apt sources), so nothing is fetched.
    r = podman("build", "--format", "docker", "--pull=never", "--isolation", "chroot",
               "--build-arg", "BASE=localhost/vesk-test-base", "-f",
               str(SOURCE / "examples/container/Containerfile"), "-t", "localhost/vesk-hello",
               str(context))
    assert r.returncode == 0, r.stdout[-3000:] + r.stderr[-3000:]
    # The packages were installed from what the image had, at the first try.
    assert "\nE: " not in r.stdout + r.stderr, r.stdout[-3000:] + r.stderr[-3000:]

    image = json.loads(podman("image", "inspect", "localhost/vesk-hello").stdout)[0]
    assert image["Healthcheck"]["Test"] == ["CMD", "vesk", "-status", "-pidfile",
                                            "/run/vesk-hello.pid"]
    container = Podman(podman)
    if not container.start():
        # crun refuses a machine with cgroups of both versions whose unified
        # hierarchy holds controllers. Then the image runs as the runtime
        # would run it, from its own files: process 1 of new PID, mount and
        # network namespaces, in its root, with its entry point and check.
        container = Namespaces(podman, image, tmp_path)
        container.start()
    try:
        wait_until(container.healthy, 120, "the container to be healthy", pause=0.5)
        assert "vesk" in Path(f"/proc/{container.pid}/cmdline").read_bytes().decode(
            errors="replace")
        assert status_field(container.pid, "NSpid")[-1] == "1", "vesk is not process 1"
        # The service answers, in the container's network namespace.
        r = subprocess.run(["nsenter", "-t", str(container.pid), "-n", "/usr/bin/python3",
                            "-c", FETCH], capture_output=True, text=True, timeout=30)
        assert r.stdout.startswith("Hello from vesk: up ") and "running as nobody" in r.stdout, \
            r.stdout + r.stderr
        # The runtime's stop: SIGTERM to process 1, the service stopped in order.
        assert container.stop() == 0
        assert "HelloService: stopped" in container.logs()
    finally:
        container.kill()


class Podman:
    """The container run by podman."""

    def __init__(self, podman):
        self.podman = podman

    def start(self):
        # The health check's timer would be a systemd unit, and no systemd
        # manages this machine: the test runs the check itself. No cgroups:
        # their file system is read-only here.
        r = self.podman("run", "-d", "--name", "hello", "--network", "none", "--cgroups",
                        "disabled", *ULIMITS, "--health-interval", "disable",
                        "localhost/vesk-hello")
        if r.returncode != 0 and "cgroups in hybrid mode not supported" in r.stderr:
            self.podman("rm", "-f", "hello", timeout=60)
            return False
        assert r.returncode == 0, r.stderr
        self.pid = int(self.podman("inspect", "-f", "{{.State.Pid}}", "hello").stdout)
        return True

    def healthy(self):
        return self.podman("healthcheck", "run", "hello", timeout=30).returncode == 0

    def stop(self):
        r = self.podman("stop", "-t", "60", "hello", timeout=90)
        assert r.returncode == 0, r.stderr
        return int(self.podman("inspect", "-f", "{{.State.ExitCode}}", "hello").stdout)

    def logs(self):
        return self.podman("logs", "hello").stdout

    def kill(self):
        self.podman("rm", "-f", "-t", "0", "hello", timeout=60)


class Namespaces:
    """The image's files run as a container runtime runs them."""

    def __init__(self, podman, image, tmp_path):
        self.podman = podman
        self.image = image
        self.out = tmp_path / "container.out"
        self.proc = None

    def start(self):
        r = self.podman("image", "mount", "localhost/vesk-hello")
        assert r.returncode == 0, r.stderr
        root = shlex.quote(r.stdout.strip())
        config = self.image["Config"]
        command = " ".join(shlex.quote(w) for w in config["Entrypoint"] + (config.get("Cmd") or []))
        script = (f"set -e\nmount --make-rprivate /\nmount -t proc proc {root}/proc\n"
                  f"mount -t tmpfs tmpfs {root}/run\nmount -t tmpfs -o mode=1777 tmpfs {root}/tmp\n"
                  f"mount --rbind /dev {root}/dev\nip link set lo up\n"
                  f"exec chroot {root} {command}\n")
        with open(self.out, "w") as out:
            self.proc = subprocess.Popen(["unshare", "--pid", "--fork", "--mount", "--net", "sh",
                                          "-c", script], stdin=subprocess.DEVNULL, stdout=out,
                                         stderr=subprocess.STDOUT)
        self.pid = wait_until(lambda: next((c for c, _, n in children(self.proc.pid)
                                            if n.startswith("vesk")), None), 30, "process 1")
        return True

    def healthy(self):
        test = self.image["Healthcheck"]["Test"]
        assert test[0] == "CMD"
        return subprocess.run(["nsenter", "-t", str(self.pid), "-m", "-p", "-n", "-r", *test[1:]],
                              capture_output=True, timeout=30).returncode == 0

    def stop(self):
        os.kill(self.pid, signal.SIGTERM)
        return self.proc.wait(timeout=60)

    def logs(self):
        return self.out.read_text(errors="replace")

    def kill(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=30)
        self.podman("image", "unmount", "localhost/vesk-hello", timeout=60)
