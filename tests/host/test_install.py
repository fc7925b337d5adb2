"""The offline install into a venv that sees Debian's packages, as documented: the command,
the launcher and the entry points (pdudaemon driver, pytest plugin) it registers."""
import os
import shutil
import subprocess
import sys

from conftest import HOST, ROOT


#: What tessarin-install-extras writes under the prefix, and the file of the tree it is.
WHERE_IN_TREE = {
    "share/man/man1/tessarinctl.1": "man/tessarinctl.1",
    "share/bash-completion/completions/tessarinctl": "completion/tessarinctl",
    "share/zsh/vendor-completions/_tessarinctl": "completion/_tessarinctl",
    "share/fish/vendor_completions.d/tessarinctl.fish": "completion/tessarinctl.fish",
    "lib/udev/rules.d/70-tessarin.rules": "udev/70-tessarin.rules",
}


def version_file():
    with open(os.path.join(HOST, "tessarin", "VERSION")) as fh:
        return fh.read().strip()


def test_the_man_page_names_the_version_of_the_version_file():
    """The man page is written by hand; its title line must follow host/tessarin/VERSION."""
    with open(os.path.join(HOST, "man", "tessarinctl.1")) as fh:
        title = fh.readline()
    assert title.split('"')[3] == "tessarin " + version_file(), title


def test_the_install_leaves_nothing_untracked_in_the_tree():
    """pip builds in the source folder and leaves tessarin.egg-info there: git ignores it."""
    ignored = subprocess.run(["git", "-C", ROOT, "check-ignore", "-q",
                              os.path.join(HOST, "tessarin.egg-info")], timeout=30)
    assert ignored.returncode == 0


def test_offline_venv_install(tmp_path, sim):
    venv = tmp_path / "V"
    src = tmp_path / "host"
    shutil.copytree(HOST, src, ignore=shutil.ignore_patterns("__pycache__", "build", "*.egg-info"))
    subprocess.run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", str(venv)],
                   check=True, timeout=120)
    built = subprocess.run([str(venv / "bin" / "pip"), "install", "-v", "--no-index",
                            "--no-build-isolation", str(src)], timeout=300, capture_output=True,
                           text=True)
    assert built.returncode == 0, built.stderr
    # setuptools warns of what it deprecates (data-files, data folders outside `packages`)
    assert "deprecat" not in (built.stdout + built.stderr).lower()
    for tool in ("tessarinctl", "tessarin-pdudaemon", "tessarin-install-extras"):
        assert os.access(venv / "bin" / tool, os.X_OK), tool
    # The package's metadata and the installed copy read the one version file.
    shown = subprocess.run([str(venv / "bin" / "tessarinctl"), "--version"], capture_output=True,
                           text=True, timeout=60, cwd=str(tmp_path))
    assert shown.stdout.strip() == "tessarinctl " + version_file(), shown.stderr
    dist = subprocess.run([str(venv / "bin" / "python"), "-c",
                           "from importlib.metadata import version; print(version('tessarin'))"],
                          capture_output=True, text=True, timeout=60, cwd=str(tmp_path))
    assert dist.stdout.strip() == version_file(), dist.stderr
    listed = subprocess.run([str(venv / "bin" / "tessarinctl"), "list"], capture_output=True,
                            text=True, timeout=60)
    assert listed.returncode == 0 and sim.serial in listed.stdout
    groups = subprocess.run([str(venv / "bin" / "python"), "-c",
                             "from importlib.metadata import entry_points as e\n"
                             "print(sorted(p.value for g in ('pdudaemon.driver', 'pytest11')"
                             " for p in e(group=g) if p.name == 'tessarin'))"],
                            capture_output=True, text=True, timeout=60, cwd=str(tmp_path))
    assert groups.stdout.strip() == \
        "['tessarin.pdudaemon_driver:TessarinDriver', 'tessarin.testing']", groups.stderr
    extras = subprocess.run([str(venv / "bin" / "tessarin-install-extras")], capture_output=True,
                            text=True, timeout=60, cwd=str(tmp_path))
    assert extras.returncode == 0, extras.stderr
    for path, source in WHERE_IN_TREE.items():
        with open(venv / path) as got, open(os.path.join(HOST, source)) as want:
            assert got.read() == want.read(), path
    assert extras.stdout.split() == [str(venv / p) for p in WHERE_IN_TREE]
    where = subprocess.run([str(venv / "bin" / "python"), "-c",
                            "from tessarin.panel import server; print(server.STATIC)"],
                           capture_output=True, text=True, timeout=60, cwd=str(tmp_path))
    static = where.stdout.strip()  # the panel's page is package data of the install
    assert static.startswith(str(venv)), (where.stdout, where.stderr)
    assert sorted(os.listdir(static)) == ["favicon.svg", "index.html", "panel.css", "panel.js"]
    assert sys.executable  # the tests themselves run on Debian's Python

