"""The bash completion script, sourced into bash and asked as bash would ask it."""
import os
import subprocess

import pytest

from conftest import HOST

SCRIPT = os.path.join(HOST, "completion", "tessarinctl")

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
]


@pytest.mark.parametrize("words,expected", CASES, ids=[" ".join(w) for w, _ in CASES])
def test_completes(words, expected):
    words_text = " ".join("'%s'" % w for w in words)
    script = "source %s; COMP_WORDS=(%s); COMP_CWORD=%d; _tessarinctl; echo \"${COMPREPLY[*]}\"" % (
        SCRIPT, words_text, len(words) - 1)
    out = subprocess.run(["bash", "-c", script], capture_output=True, text=True, timeout=30,
                         env={"PATH": "/usr/bin:/bin"})
    assert (out.stdout.strip(), out.stderr) == (expected, "")
