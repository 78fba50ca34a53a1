"""vesk on a stock system: Java found where the distribution put it, its own
library found beside it, lines the journal understands, streams that name
themselves, output files reopened at a reload, and a launcher run by a plain
user."""

import os
import shutil
import signal
import socket
import subprocess
from pathlib import Path

import pytest

from conftest import BUILD, CLASSES, JAR, VESK, is_root, messages, run
from helpers import wait_until

ELF_OF_THIS_BUILD = VESK.read_bytes()[:64]


def elf_for_another_processor():
    head = bytearray(ELF_OF_THIS_BUILD)
    head[18:20] = b"\x34\x12"  # e_machine: no processor has this number
    return bytes(head)


def fake_home(root, version, library=ELF_OF_THIS_BUILD):
    """A Java home with a jvm.cfg, a server VM library and a release file."""
    (root / "lib/server").mkdir(parents=True)
    (root / "lib/jvm.cfg").write_text("-server KNOWN\n")
    (root / "lib/server/libjvm.so").write_bytes(library)
    if version:
        (root / "release").write_text(f'IMPLEMENTOR="test"\nJAVA_VERSION="{version}"\n')
    return root


def located(stderr):
    found = [m for m in messages(stderr, "debug") if m.startswith("Java Home located in ")]
    return found[-1][len("Java Home located in "):] if found else None


def test_java_home_of_the_java_command_on_path(tmp_path):
    home = fake_home(tmp_path / "jdk", "17.0.2")
    (home / "bin").mkdir()
    (home / "bin/java").write_text("#!/bin/sh\n")
    (home / "bin/java").chmod(0o755)
    alternatives = tmp_path / "alternatives"
    alternatives.mkdir()
    (alternatives / "java").symlink_to(home / "bin/java")
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "java").symlink_to(alternatives / "java")
    r = run(["-debug", "-help"], env={"PATH": f"{tmp_path / 'empty'}:{bin_dir}:/usr/bin"})
    assert r.returncode == 0, r.stderr
    assert located(r.stderr) == str(home)
    assert "'server'" in r.stdout

    # A home whose library is for another processor is passed over.
    (home / "lib/server/libjvm.so").write_bytes(elf_for_another_processor())
    r = run(["-debug", "-help"], env={"PATH": f"{bin_dir}:/usr/bin"})
    assert f"Java Home {home} has no VM library for this build" in messages(r.stderr, "debug")
    assert located(r.stderr) != str(home)


def test_java_found_without_java_home_on_this_machine():
    java = shutil.which("java")
    if java is None:
        pytest.skip("no java command on PATH")
    r = run(["-debug", "-help"])
    assert r.returncode == 0, r.stderr
    assert located(r.stderr) == str(Path(java).resolve().parents[1])


# (homes under /usr/lib/jvm: name -> feature version, or "other" for a
# library of another processor; the home expected)
JVM_DIRECTORIES = [
    ({"java-11": "11.0.2", "java-17": "17.0.9", "java-21": "other", "java-8": "1.8.0_392"},
     "java-17"),
    ({"java-11": "11.0.2", "java-17": "17.0.9", "default-java": "-> java-11"}, "default-java"),
    ({"jre": "1.8.0_1", "java-21": "21"}, "jre"),
    ({"a-17": "17", "b-17": "17.0.1", "norelease": None}, "a-17"),
    ({"java-21": "other"}, None),
]


@pytest.mark.skipif(not is_root() or not shutil.which("unshare"), reason="needs root and unshare")
@pytest.mark.parametrize("homes,expected", JVM_DIRECTORIES)
def test_newest_home_under_usr_lib_jvm(tmp_path, homes, expected):
    jvm = tmp_path / "jvm"
    jvm.mkdir()
    for name, version in homes.items():
        if version and version.startswith("-> "):
            (jvm / name).symlink_to(version[3:])
        elif version == "other":
            fake_home(jvm / name, "99", elf_for_another_processor())
        else:
            fake_home(jvm / name, version)
    # A private mount namespace: the machine's /usr/lib/jvm is untouched.
    # PATH leads to no java command.
    script = f"{shutil.which('mount')} --bind {jvm} /usr/lib/jvm && exec {VESK} -debug -help"
    r = subprocess.run([shutil.which("unshare"), "--mount", "--propagation", "private", "/bin/sh",
                        "-c", script], env={"PATH": "/nonexistent"}, capture_output=True,
                       text=True, timeout=60)
    if expected is None:
        assert r.returncode == 1
        assert messages(r.stderr, "error") == ["Cannot locate Java Home"]
    else:
        assert r.returncode == 0, r.stderr
        assert located(r.stderr) == f"/usr/lib/jvm/{expected}"


def test_own_copy_of_the_library(svc):
    # Only the service's classes on -cp: the launcher defines the library's
    # classes from its own copy.
    r = svc.run(svc.command(cp=False, opts=["-nodetach", "-check", "-debug", "-cp", str(CLASSES)]))
    assert r.returncode == 0, svc.err.read_text()
    assert ("Class org/vesk/daemon/support/DaemonLoader defined from this launcher's copy of "
            "vesk-daemon.jar") in svc.log("debug")
    p = svc.popen(svc.command(cp=False, opts=["-nodetach", "-cp", str(CLASSES)]))
    svc.wait_running()
    p.send_signal(signal.SIGTERM)
    assert p.wait(timeout=60) == 0
    # A class path that names the library already is left as it is.
    svc.err.write_text("")
    r = svc.run(svc.command(cp=False, opts=["-nodetach", "-check", "-debug", "-cp",
                                            f"{JAR}:{CLASSES}"]))
    assert r.returncode == 0
    assert ("The loader comes from the vesk-daemon.jar on the class path or the boot class "
            "path") in svc.log("debug")


def test_lines_for_the_journal(tmp_path):
    err = tmp_path / "err"
    with open(err, "w") as f:
        st = os.fstat(f.fileno())
        stream = f"{st.st_dev}:{st.st_ino}"
        subprocess.run([str(VESK), "-debug", "-home", str(tmp_path / "none"), "-help"],
                       stderr=f, env={"JOURNAL_STREAM": stream}, timeout=60)
    lines = err.read_text().splitlines()
    assert lines, "no log lines"
    assert all(line.startswith(("<3>", "<7>")) for line in lines), lines
    assert lines[-1] == "<3>" + lines[-1][3:].split()[0] + " vesk error: Cannot locate Java Home"
    # Another stream than the journal's: lines as always.
    with open(err, "w") as f:
        subprocess.run([str(VESK), "-home", str(tmp_path / "none"), "-help"], stderr=f,
                       env={"JOURNAL_STREAM": "1:1"}, timeout=60)
    assert messages(err.read_text()) == ["Cannot locate Java Home"]


@pytest.mark.parametrize("outfile,errfile", [
    ("/dev/stdout", "/dev/stderr"),
    ("/dev/fd/1", "/dev/fd/2"),
    ("/proc/self/fd/1", "/proc/self/fd/2"),
])
def test_paths_that_name_the_stream_itself_keep_it(svc, outfile, errfile):
    # Sockets, as the journal gives: a path to them cannot be reopened.
    out_r, out_w = socket.socketpair()
    err_r, err_w = socket.socketpair()
    p = svc.popen(svc.command(errfile=False, opts=["-nodetach", "-version", "-debug", "-outfile",
                                                  outfile, "-errfile", errfile]),
                  stdout=out_w.fileno(), stderr=err_w.fileno())
    out_w.close()
    err_w.close()
    assert p.wait(timeout=60) == 0

    def drain(s):
        data = b""
        while chunk := s.recv(65536):
            data += chunk
        return data.decode()
    out, err = drain(out_r), drain(err_r)
    assert "java version" in out
    assert "Unable to redirect" not in err
    assert "Service shut down" in messages(err)


def test_a_reload_reopens_the_output_files(svc):
    p = svc.popen(svc.command(args=["print"], opts=["-nodetach", "-debug", "-outfile",
                                                    str(svc.out)]))
    first = svc.wait_running()
    svc.err.rename(svc.dir / "err.1")
    svc.out.rename(svc.dir / "out.1")
    os.kill(first, signal.SIGHUP)  # to the pid the pid file names, as an old script might
    # A reload within a minute of the start waits out the restart pause.
    second = wait_until(lambda: svc.pid() not in (None, first) and svc.is_up(svc.pid())
                        and svc.pid(), 90, "the reloaded service")
    assert "Reloading service" in messages((svc.dir / "err.1").read_text())
    assert "Waiting for a signal to be delivered" in svc.log("debug")
    assert messages((svc.dir / "err.1").read_text()).count("Waiting for a signal to be delivered") == 1
    assert "out from init" in svc.out.read_text()
    assert "out from init" in (svc.dir / "out.1").read_text()
    os.kill(second, signal.SIGTERM)
    assert p.wait(timeout=60) == 0
