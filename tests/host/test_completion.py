"""The completion scripts of bash, zsh and fish, each loaded into its shell and asked as the
shell asks it when Tab is pressed; and each knows every verb and option of --help."""
import os
import re
import shlex
import shutil
import subprocess

import pytest

from conftest import HOST, help_words

SCRIPT = os.path.join(HOST, "completion", "tessarinctl")
FISH = os.path.join(HOST, "completion", "tessarinctl.fish")
ZSH = os.path.join(HOST, "completion", "_tessarinctl")

CASES = [
    (["tessarinctl", "po"], "port"),
    (["tessarinctl", "-d", "512345", "h"], "host"),
    (["tessarinctl", "port", ""], "1 2 3 4 5 6 all"),
    (["tessarinctl", "port", "3", "c"], "cycle clear"),
    (["tessarinctl", "port", "3", "data", ""], "on off"),
    (["tessarinctl", "host", ""], "1 2"),
    (["tessarinctl", "--wait-lock", ""], ""),
    (["tessarinctl", "pa"], "pattern panel"),
    (["tessarinctl", "panel", "--"], "--http-port --address --token --no-token --help"),
    (["tessarinctl", "panel", "--http-port", ""], ""),
    (["tessarinctl", "fi"], "firmware"),
    (["tessarinctl", "firmware", ""], "info update recover"),
    (["tessarinctl", "firmware", "update", "tessarin.bin", "--"], "--yes --wait --json --help"),
    (["tessarinctl", "--all", "firmware", "recover", "--w"], "--wait"),
]


@pytest.mark.parametrize("words,expected", CASES, ids=[" ".join(w) for w, _ in CASES])
def test_completes(words, expected):
    words_text = " ".join("'%s'" % w for w in words)
    script = "source %s; COMP_WORDS=(%s); COMP_CWORD=%d; _tessarinctl; echo \"${COMPREPLY[*]}\"" % (
        SCRIPT, words_text, len(words) - 1)
    out = subprocess.run(["bash", "-c", script], capture_output=True, text=True, timeout=30,
                         env={"PATH": "/usr/bin:/bin"})
    assert (out.stdout.strip(), out.stderr) == (expected, "")


ZSH_FISH_CASES = [
    ("tessarinctl po", {"port"}),
    ("tessarinctl -d 512345 h", {"host"}),
    ("tessarinctl port ", {"1", "2", "3", "4", "5", "6", "all"}),
    ("tessarinctl port 1,3 c", {"cycle", "clear"}),
    ("tessarinctl port 3 data ", {"on", "off"}),
    ("tessarinctl port 2-4 cycle --o", {"--off-time", "--on-time"}),
    ("tessarinctl port all cycle --off-time 2 --r", {"--repeat"}),
    ("tessarinctl sw", {"switching"}),
    ("tessarinctl switching ", {"arbitrary", "exclusive"}),
    ("tessarinctl controller ", {"command", "external"}),
    ("tessarinctl input-", {"input-logic", "input-action"}),
    ("tessarinctl input-logic ", {"low", "high"}),
    ("tessarinctl input-action ", {"set", "toggle"}),
    ("tessarinctl host ", {"1", "2"}),
    ("tessarinctl panel --", {"--http-port", "--address", "--token", "--no-token", "--help"}),
    ("tessarinctl fi", {"firmware"}),
    ("tessarinctl firmware ", {"info", "update", "recover"}),
    ("tessarinctl firmware update tessarin.bin --y", {"--yes"}),
]


def zsh_offers(line):
    out = subprocess.run(["zsh", "-f", os.path.join(os.path.dirname(__file__), "zsh_complete.zsh"),
                          os.path.dirname(SCRIPT), line], capture_output=True, timeout=30,
                         env={"PATH": "/usr/bin:/bin", "HOME": "/nonexistent"})
    found = re.findall(rb"<m>([^<$]*)</m>", out.stdout)
    return {m for group in found for m in group.decode().split("|") if m}


def fish_offers(line):
    script = "source %s; complete -C %s" % (FISH, shlex.quote(line))
    out = subprocess.run(["fish", "--no-config", "-c", script], capture_output=True, text=True,
                         timeout=30, env={"PATH": "/usr/bin:/bin", "HOME": "/nonexistent"})
    assert out.stderr == ""
    return {row.split("\t")[0] for row in out.stdout.splitlines()}


@pytest.mark.parametrize("shell", ["zsh", "fish"])
@pytest.mark.parametrize("line,expected", ZSH_FISH_CASES, ids=[c for c, _ in ZSH_FISH_CASES])
def test_zsh_and_fish_complete(shell, line, expected):
    if not shutil.which(shell):
        pytest.skip("no %s (scripts/install-deps.sh installs it)" % shell)
    offers = zsh_offers(line) if shell == "zsh" else fish_offers(line)
    if line.endswith(" ") and not line.endswith("-- "):
        assert offers >= expected and not {o for o in offers if not o.startswith("-")} - expected
    else:
        word = line.split(" ")[-1]
        assert {o for o in offers if o.startswith(word)} == expected


@pytest.mark.parametrize("script", [SCRIPT, FISH, ZSH], ids=os.path.basename)
def test_every_verb_and_option_is_in_each_completion(script):
    with open(script) as fh:
        text = fh.read()
    missing = sorted(w for w in help_words()
                     if not re.search(r"(?<!\w)%s(?![\w-])" % re.escape(w.lstrip("-")), text))
    assert missing == []
