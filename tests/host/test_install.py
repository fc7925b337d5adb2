"""The offline install into a venv that sees Debian's packages, as documented: the command,
the launcher and the entry points (pdudaemon driver, pytest plugin) it registers."""
import os
import shutil
import subprocess
import sys

from conftest import HOST


def test_offline_venv_install(tmp_path, sim):
    venv = tmp_path / "V"
    src = tmp_path / "host"
    shutil.copytree(HOST, src, ignore=shutil.ignore_patterns("__pycache__", "build", "*.egg-info"))
    subprocess.run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", str(venv)],
                   check=True, timeout=120)
    subprocess.run([str(venv / "bin" / "pip"), "install", "--no-index", "--no-build-isolation",
                    str(src)], check=True, timeout=300, capture_output=True)
    for tool in ("tessarinctl", "tessarin-pdudaemon"):
        assert os.access(venv / "bin" / tool, os.X_OK), tool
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
    assert (venv / "share" / "man" / "man1" / "tessarinctl.1").exists()
    where = subprocess.run([str(venv / "bin" / "python"), "-c",
                            "from tessarin.panel import server; print(server.STATIC)"],
                           capture_output=True, text=True, timeout=60, cwd=str(tmp_path))
    static = where.stdout.strip()  # the panel's page is package data of the install
    assert static.startswith(str(venv)), (where.stdout, where.stderr)
    assert sorted(os.listdir(static)) == ["favicon.svg", "index.html", "panel.css", "panel.js"]
    assert sys.executable  # the tests themselves run on Debian's Python

