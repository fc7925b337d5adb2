"""Examples of host/README.md run as written, against a simulator: the whole pdudaemon
configuration file, with the tessarin driver and with pdudaemon's own localcmdline driver
calling tessarinctl by its full path."""
import json
import os
import re
import shlex
import socket
import subprocess
import sys
import textwrap

import pytest

from conftest import HOST, TESSARINCTL, board

pytest.importorskip("pdudaemon")
LAUNCHER = os.path.join(HOST, "tessarin-pdudaemon")


def readme_config():
    with open(os.path.join(HOST, "README.md")) as fh:
        text = fh.read()
    block = re.search(r"pdudaemon\.conf`, with the venv at `/opt/tessarin`:\n\n((?: {4}.*\n)+)",
                      text).group(1)
    return textwrap.dedent(block)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.mark.parametrize("pdu,port", [("rig", 3), ("rig-cmd", 4)])
def test_the_readmes_pdudaemon_configuration_drives_a_port(sim, tmp_path, pdu, port):
    tessarinctl = "%s %s" % (shlex.quote(sys.executable), shlex.quote(TESSARINCTL))
    text = readme_config().replace("716184", sim.serial).replace("16421", str(free_port()))
    text = text.replace("/opt/tessarin/bin/tessarinctl", tessarinctl.replace('"', '\\"'))
    config = json.loads(text)  # a whole file, daemon section and all
    assert set(config) == {"daemon", "pdus"} and config["daemon"]["hostname"]
    (tmp_path / "pdudaemon.conf").write_text(text)
    for request, power in (("on", True), ("off", False)):
        done = subprocess.run([sys.executable, LAUNCHER, "--conf", str(tmp_path / "pdudaemon.conf"),
                               "--drive", "--hostname", pdu, "--port", str(port),
                               "--request", request], capture_output=True, text=True,
                              timeout=120)
        assert done.returncode == 0, done.stderr
        assert board(sim)["ports"][port - 1]["power"] is power, (request, done.stderr)
