"""tessarinctl's help and man page against its parser: every command has help, and the man
page names every verb and option."""
import os
import re

from hostsupport import HOST, help_words, run
from tessarin.cli import build_parser


def test_every_subcommand_has_help():
    rc, out, _ = run("--help")
    assert rc == 0
    for command in ["list", "status", "port", "pattern", "host", "save", "recall", "reset",
                    "restart", "scpi", "panel"]:
        assert command in out
        assert run(command, "--help")[0] == 0
    for action in ["on", "off", "toggle", "cycle", "data", "name", "clear"]:
        assert run("port", "1", action, "--help")[0] == 0


def test_man_page_names_every_subcommand_and_option():
    with open(os.path.join(HOST, "man", "tessarinctl.1")) as fh:
        page = fh.read().replace("\\-", "-").replace("\\fB", "").replace("\\fR", "")
    parser = build_parser()
    commands = parser._subparsers._group_actions[0].choices  # argparse keeps them here
    for name in commands:
        assert re.search(r"(\n|, )(\.B )?%s\b" % name, page), name
    for option in ["--device", "--json", "--wait-lock", "--timeout", "--off-time", "--http-port",
                   "--address", "--token", "--no-token"]:
        assert option in page, option


def test_man_page_shows_every_verb_and_option_of_help_in_bold():
    with open(os.path.join(HOST, "man", "tessarinctl.1")) as fh:
        page = fh.read().replace("\\-", "-")
    missing = sorted(w for w in help_words()
                     if not re.search(r"(\\fB|^\.B )%s(\\fR|$)" % re.escape(w), page, re.M))
    assert missing == [], "tessarinctl(1) lacks these verbs and options of --help"
