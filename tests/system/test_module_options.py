"""The VM's module options, in the java command's two forms."""

import signal

import pytest

from conftest import exit_line


def test_without_the_option_the_service_cannot_start(svc):
    r = svc.run(svc.command(clas="OpensJavaLang", opts=["-nodetach"]))
    assert r.returncode == 1
    assert exit_line("start_failed") in svc.log("error")
    assert "InaccessibleObjectException" in svc.err.read_text()


@pytest.mark.parametrize("words", [
    ["--add-opens=java.base/java.lang=ALL-UNNAMED"],
    ["--add-opens", "java.base/java.lang=ALL-UNNAMED"],
])
def test_add_opens_in_either_form(svc, words):
    p = svc.popen(svc.command(clas="OpensJavaLang", opts=["-nodetach", *words]))
    svc.wait_running()
    assert svc.record() == ["opened value"]
    p.send_signal(signal.SIGTERM)
    assert p.wait(timeout=60) == 0


def test_a_value_that_looks_like_an_option_is_refused(svc):
    r = svc.run(svc.command(clas="OpensJavaLang", opts=["--add-opens", "-nodetach"]))
    assert r.returncode == 1
    assert "Invalid option --add-opens" in r.stderr
