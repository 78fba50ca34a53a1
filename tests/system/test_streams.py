"""Where the controller's and the child's standard streams lead."""

import os

import pytest

from conftest import messages


def version_run(svc, outfile, errfile, debug=False):
    # -version prints to standard output, and -debug writes log lines to
    # standard error: together they show where both streams lead.
    words = svc.command(opts=["-version", "-outfile", outfile, "-errfile", errfile]
                        + (["-debug"] if debug else []), errfile=False)
    return svc.run(words)


@pytest.mark.parametrize("outfile,errfile,out_has,err_has", [
    ("out", "err", ["java version"], ["Service shut down"]),
    ("out", "&1", ["java version", "Service shut down"], []),
    ("&2", "err", [], ["java version", "Service shut down"]),
])
def test_redirection_table(svc, outfile, errfile, out_has, err_has):
    r = version_run(svc, str(svc.dir / outfile) if outfile != "&2" else "&2",
                    str(svc.dir / errfile) if errfile != "&1" else "&1", debug=True)
    assert r.returncode == 0
    for name, wanted in (("out", out_has), ("err", err_has)):
        path = svc.dir / name
        text = path.read_text() if path.exists() else ""
        for w in wanted:
            assert w in text, (name, text)
        if path.exists():
            assert os.stat(path).st_mode & 0o777 == 0o600
    # The terminal keeps only what came before the redirection.
    assert "java version" not in r.stdout


def test_both_to_each_other_means_nowhere(svc):
    r = version_run(svc, "&2", "&1", debug=True)
    assert r.returncode == 0
    assert "java version" not in r.stdout + r.stderr
    assert "redirecting stdout to &2 and stderr to &1" in messages(r.stderr)
    assert not (svc.dir / "&1").exists() and not (svc.dir / "&2").exists()


def test_ampersand_names_of_the_wrong_stream_are_files(svc):
    r = version_run(svc, "&1", "&2")
    assert r.returncode == 0
    assert "java version" in (svc.dir / "&1").read_text()
    assert (svc.dir / "&2").exists()


def test_output_is_appended(svc):
    svc.out.write_text("earlier\n")
    os.chmod(svc.out, 0o644)
    r = version_run(svc, str(svc.out), str(svc.err))
    assert r.returncode == 0
    text = svc.out.read_text()
    assert text.startswith("earlier\n") and "java version" in text


def test_debug_alone_stays_on_the_terminal(svc):
    r = version_run(svc, str(svc.out), "/dev/null", debug=True)
    assert r.returncode == 0
    assert "java version" in r.stdout
    assert "Service shut down" in messages(r.stderr)
    assert not svc.out.exists()


def test_defaults_discard_everything(svc):
    r = svc.run(svc.command(opts=["-version"], errfile=False))
    assert r.returncode == 0
    assert r.stdout == "" and r.stderr == ""


def test_unwritable_output_keeps_the_old_stream(svc):
    missing = svc.dir / "no" / "such" / "dir" / "out"
    r = version_run(svc, str(missing), str(svc.err))
    assert r.returncode == 0
    assert f"Unable to redirect to {missing}\n" in r.stderr
    assert "java version" in r.stdout


def test_full_error_file_blocks_nothing(svc):
    p = svc.popen(svc.command(opts=["-nodetach", "-debug", "-errfile", "/dev/full"],
                              errfile=False))
    svc.wait_running()
    p.terminate()
    assert p.wait(timeout=60) == 0
