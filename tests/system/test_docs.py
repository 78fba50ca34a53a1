"""The documentation keeps working: every vesk command line in the examples
of the README and the guides is parsed by the real launcher, the README's
first service runs as written, every relative link leads to a file and a
heading that exist, and the bash completion offers the option table's
words."""

import json
import re
import shlex
import subprocess
from pathlib import Path

import pytest

from conftest import BUILD, VESK
from helpers import free_port

SOURCE = Path(__file__).resolve().parents[2]
README = SOURCE / "README.md"
GUIDES = sorted((SOURCE / "doc").glob("*.md"))
COMPLETION = SOURCE / "contrib/bash-completion/vesk"
OPTION_TABLE = SOURCE / "src/native/unix/native/arguments.cpp"

FENCE = re.compile(r"^```(\w*)[^\n]*\n(.*?)^```", re.M | re.S)
LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")
DUMP = "DUMPING PARSED COMMAND LINE ARGUMENTS"
COMMANDS = ("-stop", "-status", "-reload", "-help", "-?", "--help", "-version", "-check")


# ---- examples -------------------------------------------------------------

def blocks(text):
    """The fenced code blocks of a markdown text, or the unfilled blocks
    (.nf to .fi) of a manual page: (language, body)."""
    if text.startswith(".TH"):
        return [("", m.group(1).replace("\\-", "-").replace("\\e", "\\"))
                for m in re.finditer(r"^\.nf\n(.*?)^\.fi$", text, re.M | re.S)]
    return [(m.group(1), m.group(2)) for m in FENCE.finditer(text)]


def is_vesk(word):
    return word == "vesk" or word.endswith("/vesk")


def vesk_commands(body):
    """vesk's words in each command line of a code block: shell lines
    (continuations joined, split at ; && || |), a unit's ExecStart= and the
    exec form of a container file or probe (["vesk", ...])."""
    found = []
    for line in body.replace("\\\n", " ").splitlines():
        array = re.search(r'\[\s*"[^"\]]*vesk".*?\]', line)
        if array:
            words = json.loads(array.group(0))
            if is_vesk(words[0]):
                found.append(words[1:])
            continue
        line = re.sub(r"^\s*(\$ |#.*)", "", line)
        line = re.sub(r"^\s*(\w+=)(?=\S*vesk\b)", "", line)  # ExecStart=/usr/bin/vesk
        lexer = shlex.shlex(line, posix=True, punctuation_chars=";&|")
        lexer.whitespace_split = True
        lexer.commenters = "#"
        command = []
        for word in list(lexer) + [";"]:
            if word in (";", "&&", "||", "|", "&"):
                for i, w in enumerate(command):
                    if is_vesk(w):
                        found.append(command[i + 1:])
                        break
                    if "=" not in w and w not in ("sudo", "env", "HEALTHCHECK", "CMD", "RUN"):
                        break
                command = []
            else:
                command.append(word)
    return found


def parse_error(words, private):
    """None when the real launcher parses these words of a vesk command
    line, else why not. `-stop` goes in front, so that nothing starts: the
    launcher parses every word (and dumps them with -debug), then only looks
    for a controller on a pid file of this test's own."""
    pidfile = private / "none.pid"
    words = [str(pidfile) if i > 0 and words[i - 1] == "-pidfile" else w
             for i, w in enumerate(words)]
    r = subprocess.run([str(VESK), "-debug", "-stop", "-pidfile", str(pidfile), *words],
                       capture_output=True, text=True, timeout=30, stdin=subprocess.DEVNULL,
                       cwd=private, env={"PATH": "/usr/bin:/bin"})
    errors = [l for l in r.stderr.splitlines() if " error: " in l]
    if DUMP not in r.stderr or "Cannot parse command line arguments" in r.stderr:
        return "; ".join(errors) or f"no dump of the parsed words (status {r.returncode})"
    if f"Not running: there is no PID file {pidfile}" not in r.stderr:
        return f"not parsed as expected: {r.stderr}"
    if not any(w in COMMANDS for w in words) and 'Class Invoked:   "null"' in r.stderr \
            and "| Jar File:" not in r.stderr:
        return "no class named"
    return None


def example_failures(text, private):
    failures = []
    for _, body in blocks(text):
        for words in vesk_commands(body):
            why = parse_error(words, private)
            if why:
                failures.append(f"vesk {shlex.join(words)}: {why}")
    return failures


def documents():
    return [README, *GUIDES]


@pytest.mark.parametrize("doc", [*documents(), SOURCE / "doc/vesk.8"], ids=lambda p: p.name)
def test_every_example_command_line_parses(doc, tmp_path):
    text = doc.read_text()
    assert example_failures(text, tmp_path) == []


def test_the_examples_are_found():
    """The check above sees the commands: each guide shows vesk at work."""
    counts = {doc.name: sum(len(vesk_commands(b)) for _, b in blocks(doc.read_text()))
              for doc in documents()}
    assert all(n > 0 for n in counts.values()), counts
    assert counts["README.md"] >= 6, counts
    assert counts["systemd-and-containers.md"] >= 10, counts  # unit, ENTRYPOINT, probes
    assert sum(len(vesk_commands(b)) for _, b in blocks((SOURCE / "doc/vesk.8").read_text())) >= 6


def test_readme_first_service_runs_as_written(tmp_path):
    """The README's detached first service, in a private directory: the
    start returns once it is up, -status says so, -stop ends it."""
    block = next(b for _, b in blocks(README.read_text()) if "-wait 10" in b and "HelloService" in b)
    port = str(free_port())
    script = (block.replace("/tmp/", f"{tmp_path}/").replace("build/", f"{BUILD}/")
              .replace("8080", port))
    lines = [l for l in script.replace("\\\n", " ").splitlines() if l.strip()]
    assert [shlex.split(l)[1] for l in lines] == ["-pidfile", "-status", "-stop"]
    try:
        start = subprocess.run(shlex.split(lines[0]), capture_output=True, text=True, timeout=120,
                               cwd=tmp_path)
        assert start.returncode == 0, start.stderr + (tmp_path / "hello.err").read_text()
        status = subprocess.run(shlex.split(lines[1]), capture_output=True, text=True, timeout=30)
        assert status.returncode == 0 and status.stdout.startswith("Running: PID file "), status
    finally:
        stop = subprocess.run(shlex.split(lines[2]), capture_output=True, text=True, timeout=120)
    assert stop.returncode == 0, stop.stderr
    assert subprocess.run(shlex.split(lines[1]), capture_output=True).returncode == 3


# ---- links ----------------------------------------------------------------

def slug(heading):
    """The anchor a markdown renderer gives a heading."""
    text = re.sub(r"[`*_]", "", heading.strip().lower())
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(text):
    text = FENCE.sub("", text)
    return {slug(m.group(1)) for m in re.finditer(r"^#+\s+(.*)$", text, re.M)}


def link_failures(doc):
    text = doc.read_text()
    prose = re.sub(r"`[^`\n]*`", "", FENCE.sub("", text))
    failures = []
    for target in LINK.findall(prose):
        if re.match(r"[a-z]+:", target):
            continue  # a URL, not ours to check
        path, _, anchor = target.partition("#")
        file = (doc.parent / path).resolve() if path else doc
        if not file.exists():
            failures.append(f"{target}: no file {file}")
        elif anchor and file.suffix == ".md" and anchor not in anchors(file.read_text()):
            failures.append(f"{target}: no heading #{anchor} in {file.name}")
    return failures


@pytest.mark.parametrize("doc", [*documents(), SOURCE / "HACKING.md"], ids=lambda p: p.name)
def test_every_relative_link_leads_somewhere(doc):
    assert link_failures(doc) == []


def test_the_guides_are_linked_from_the_readme():
    targets = {(README.parent / t.partition("#")[0]).resolve()
               for t in LINK.findall(README.read_text())}
    assert set(GUIDES) <= targets
    assert SOURCE / "doc/vesk.8" in targets


def test_the_checks_catch_a_broken_link_and_an_unknown_option(tmp_path):
    """The checks above can fail: a page with a link to a file that is not
    there, one to a heading that is not there, an option the launcher does
    not know, an option without its value and a start without a class."""
    page = tmp_path / "page.md"
    page.write_text("# A page\n\n## Its part\n\n"
                    "[ok](#its-part), [gone](missing.md), [no heading](page.md#nowhere)\n\n"
                    "```sh\nvesk -pidfile /run/x.pid -cp a.jar Svc\n"
                    "vesk -pidfile /run/x.pid -bogus -cp a.jar Svc\n"
                    "vesk -user\nvesk -nodetach -cp a.jar\n"
                    "vesk -wait 10 -cp a.jar Svc | vesk -stop -readyy start\n```\n")
    assert link_failures(page) == [f"missing.md: no file {tmp_path / 'missing.md'}",
                                   "page.md#nowhere: no heading #nowhere in page.md"]
    failures = example_failures(page.read_text(), tmp_path)
    assert len(failures) == 4, failures
    assert "Invalid option -bogus" in failures[0]
    assert "Invalid user name specified" in failures[1]
    assert failures[2].endswith("no class named")
    assert "Invalid option -readyy" in failures[3]


# ---- the bash completion --------------------------------------------------

def table_words():
    """The option table's words: (word, attached), attached when the word
    is a prefix that a value follows (-D, -X, -javaagent:, ...)."""
    text = OPTION_TABLE.read_text()
    rows = text[text.index("const option_row rows[] = {"):]
    rows = rows[:rows.index("\n};")]
    words = [(m.group(1), "value::attached" in m.group(2))
             for m in re.finditer(r'^\s*(?:\w+\(|\{)"(-[^"]*)"(.*)$', rows, re.M)]
    assert len(words) > 40
    return words


def table_valued():
    """The option table's words whose value may be the next word."""
    text = OPTION_TABLE.read_text()
    rows = text[text.index("const option_row rows[] = {"):]
    rows = rows[:rows.index("\n};")]
    return {m.group(2) for m in re.finditer(r'^\s*(?:(\w+)\(|\{)"(-[^"]*)"(.*)$', rows, re.M)
            if m.group(1) in ("maybe", "text", "module")
            or re.search(r"value::(next|optional_next|joined)", m.group(3))}


def complete(*words, cwd=None):
    """COMPREPLY of the completion function for the line `vesk WORDS`, the
    last word being the one completed."""
    line = ["vesk", *words]
    script = (f"source {shlex.quote(str(COMPLETION))}\n"
              f"COMP_WORDS=({shlex.join(line)})\nCOMP_CWORD={len(line) - 1}\n"
              f"COMP_LINE={shlex.quote(' '.join(line))}\nCOMP_POINT=${{#COMP_LINE}}\n"
              "complete -p vesk >/dev/null || exit 9\n"
              "_vesk vesk \"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD-1]}\"\n"
              "printf '%s\\n' \"${COMPREPLY[@]}\"\n")
    r = subprocess.run(["bash", "--norc", "--noprofile", "-c", script], capture_output=True,
                       text=True, timeout=30, cwd=cwd)
    assert r.returncode == 0, r.stderr
    return [l for l in r.stdout.splitlines() if l]


def test_completion_offers_exactly_the_option_table():
    offered = complete("-")
    table = table_words()
    missing = [w for w, attached in table
               if not (w in offered if not attached else any(o.startswith(w) for o in offered))]
    assert missing == [], "options missing from contrib/bash-completion/vesk"
    unknown = [o for o in offered
               if not any(o == w or (attached and o.startswith(w)) for w, attached in table)]
    assert unknown == [], "words of the completion that the option table does not have"
    assert len(offered) == len(set(offered))
    # The words whose value it skips when it looks for the class name.
    r = subprocess.run(["bash", "--norc", "-c", f"source {shlex.quote(str(COMPLETION))}; "
                        "printf '%s\\n' $_vesk_valued"], capture_output=True, text=True)
    assert set(r.stdout.split()) == table_valued()


def test_completion_by_position(tmp_path):
    (tmp_path / "svc.jar").write_text("")
    (tmp_path / "svc.err").write_text("")
    (tmp_path / "logs").mkdir()
    d = str(tmp_path)
    jdk_dirs = [p for p in Path("/usr/lib/jvm").glob("*") if (p / "bin/java").exists()]
    cases = [
        (["-pid"], ["-pidfile"]),
        (["-st"], ["-stop", "-status"]),
        (["-pidfile", f"{d}/svc."], [f"{d}/svc.err", f"{d}/svc.jar"]),
        (["-outfile", f"{d}/l"], [f"{d}/logs/"]),
        (["-errfile", f"{d}/svc.e"], [f"{d}/svc.err"]),
        (["-cp", f"/x.jar:{d}/svc.j"], [f"/x.jar:{d}/svc.jar"]),
        (["-cache", f"{d}/"], [f"{d}/logs/"]),
        (["-user", "roo"], ["root"]),
        (["-ready", "li"], ["listen", "listen="]),
        (["-wait", "-nod"], ["-nodetach"]),
        (["-watchdog", ""], []),
        # Past the class name the words are the service's: no options.
        (["-cp", "svc.jar", "Svc", "-pid"], []),
        (["-jar", f"{d}/svc.jar", "-pid"], []),
        (["-jar", f"{d}/svc.j"], [f"{d}/svc.jar"]),
        (["-wait", "10", "-cp", "svc.jar", "-nod"], ["-nodetach"]),
    ]
    got = [(words, sorted(complete(*words, cwd=d))) for words, _ in cases]
    assert got == [(words, sorted(want)) for words, want in cases]
    homes = complete("-home", "/usr/lib/jvm/")
    assert homes and set(homes) == {str(p) for p in jdk_dirs}
