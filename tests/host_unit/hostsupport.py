"""What both host tiers share: the package from the tree, tessarinctl run as a program, a
private runtime folder per test module, and the words of tessarinctl's --help."""
import argparse
import json
import os
import subprocess
import sys
from typing import Set

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
HOST = os.path.join(ROOT, "host")
sys.path.insert(0, HOST)
TESSARINCTL = os.path.join(HOST, "tessarinctl")


@pytest.fixture(scope="module")
def monkeypatch_module():
    mp = pytest.MonkeyPatch()
    yield mp
    mp.undo()


@pytest.fixture(scope="module")
def runtime(tmp_path_factory, monkeypatch_module):
    """A private runtime folder for the module, seen by the library, tessarinctl and the
    simulators alike."""
    base = tmp_path_factory.mktemp("runtime")
    os.chmod(base, 0o700)
    monkeypatch_module.setenv("XDG_RUNTIME_DIR", str(base))
    monkeypatch_module.setenv("TESSARIN_SYSFS", str(base / "no-sysfs"))
    monkeypatch_module.delenv("TESSARIN_DEVICE", raising=False)
    os.makedirs(base / "tessarin", mode=0o700, exist_ok=True)
    return base / "tessarin"


def run(*args, timeout=60, env=None):
    """tessarinctl with arguments; (exit status, standard output, standard error)."""
    proc = subprocess.run([sys.executable, TESSARINCTL] + [str(a) for a in args],
                          capture_output=True, text=True, timeout=timeout, env=env)
    return proc.returncode, proc.stdout, proc.stderr


def run_json(*args, **kwargs):
    rc, out, err = run("--json", *args, **kwargs)
    assert rc == 0, (args, rc, out, err)
    return json.loads(out)


def help_words() -> Set[str]:
    """Every verb and option of tessarinctl's --help, at any depth."""
    from tessarin.cli import build_parser

    words, parsers = set(), [build_parser()]
    while parsers:
        parser = parsers.pop()
        for action in parser._actions:  # argparse keeps no public list of them
            words.update(action.option_strings)
            if isinstance(action, argparse._SubParsersAction):
                words.update(action.choices)
                parsers.extend(action.choices.values())
    return words
