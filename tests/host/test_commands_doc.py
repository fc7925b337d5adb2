"""docs/commands.md against the firmware's own help listing: a command the device lists and
the reference does not describe fails the test."""
import os
import re

from conftest import ROOT

DOC = os.path.join(ROOT, "docs", "commands.md")


def listed_headers(sim):
    with sim.scpi() as scpi:
        scpi.write("SYST:HELP:HEAD?")
        head = scpi.read_exactly(2)
        length = int(scpi.read_exactly(int(head[1:2])))
        listing = scpi.read_exactly(length).decode()
        assert scpi.read_line() == b""
    return [re.sub(r"(\?)?(/\w+/)?$", "", line) for line in listing.splitlines() if line]


def documented_headers():
    with open(DOC) as fh:
        headings = [line for line in fh if line.startswith("### ")]
    return {h for line in headings for h in re.findall(r"`([^`]+)`", line)}


def test_every_listed_command_is_documented(sim):
    listed = listed_headers(sim)
    assert len(listed) > 40 and "PORT<idx>:NAME" in listed
    documented = {re.sub(r"\?$", "", h) for h in documented_headers()}
    missing = [h for h in listed if h not in documented]
    assert missing == [], "commands missing from docs/commands.md: %s" % missing


def test_readme_pyvisa_example_stays_in_step(sim, firmware_version):
    """The README's pyvisa lines, run against a simulator: the help listing is read whole and
    the next query gets its own reply."""
    with open(os.path.join(ROOT, "README.md")) as fh:
        text = fh.read()
    code = re.search(r"```python\n(import pyvisa\n.*?)```", text, re.S).group(1)
    code = code.replace("127.0.0.1::5025", "127.0.0.1::%d" % sim.scpi_port)
    printed = []
    exec(compile(code, "README.md", "exec"), {"print": printed.append})
    assert printed[0] == '"TESSARIN-%s,%s"' % (sim.serial, firmware_version)
    assert printed[1].startswith("*CLS/nquery/\n") and "PORT<idx>:NAME?" in printed[1]
