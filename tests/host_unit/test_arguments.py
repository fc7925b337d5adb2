"""tessarinctl's arguments as its parser takes them (ports 1 to 6 as a number, a list, a range
or all; times; the settings' keywords), and every usage error, as text and as JSON: exit
status 2, before any device is looked for."""
import json

import pytest

from tessarin import cli

PARSED = [
    # (arguments, what the parser makes of them)
    (["port", "3", "on"], {"command": "port", "index": [3], "action": "on"}),
    (["port", "1,3,5", "off"], {"index": [1, 3, 5], "action": "off"}),
    (["port", "2-4", "toggle"], {"index": [2, 3, 4]}),
    (["port", "1,4-6"], {"index": [1, 4, 5, 6], "action": None}),
    (["port", "5,1,5,1-2"], {"index": [1, 2, 5]}),  # ascending, each once
    (["port", "ALL", "cycle"], {"index": [1, 2, 3, 4, 5, 6], "off_time": 2.0, "on_time": 2.0,
                                "repeat": 1}),
    (["port", "2", "cycle", "--off-time", "0", "--on-time", "1e6", "--repeat", "3"],
     {"off_time": 0.0, "on_time": 1e6, "repeat": 3}),
    (["port", "3", "data", "OFF"], {"state": False}),
    (["port", "3", "data", "1"], {"state": True}),
    (["port", "6", "name", "Rig 1"], {"text": "Rig 1"}),
    (["status"], {"device": None, "timeout": 5.0, "wait_lock": 30.0}),
    (["-d", "usb:1-1.4", "--timeout", "0.5", "--wait-lock", "0", "--json", "status"],
     {"device": "usb:1-1.4", "timeout": 0.5, "wait_lock": 0.0, "json": True}),
    (["status", "--json"], {"json": True}),
    (["switching", "Exclusive"], {"value": "EXCL"}),
    (["controller", "ext"], {"value": "EXT"}),
    (["input-logic", "HIGH"], {"value": "HIGH"}),
    (["input-action", "toggle"], {"value": "TOGG"}),
    (["switching"], {"value": None}),
    (["host", "2"], {"number": 2}),
    (["pattern", "1,0,X,T"], {"entries": "1,0,X,T"}),  # the entries are judged by the library
    (["scpi", "*IDN?", "PORT1?"], {"messages": ["*IDN?", "PORT1?"]}),
    (["panel", "--http-port", "0", "--no-token"], {"http_port": 0, "no_token": True,
                                                   "token": None, "address": "127.0.0.1"}),
]


@pytest.mark.parametrize("argv,fields", PARSED, ids=[" ".join(a) for a, _ in PARSED])
def test_the_parser_takes(monkeypatch, argv, fields):
    monkeypatch.delenv("TESSARIN_DEVICE", raising=False)
    args = vars(cli.build_parser().parse_args(argv))
    assert {k: args.get(k, "<absent>") for k in fields} == fields


def test_the_device_defaults_to_the_environment(monkeypatch):
    monkeypatch.setenv("TESSARIN_DEVICE", "716184")
    assert cli.build_parser().parse_args(["status"]).device == "716184"


USAGE_ERRORS = [
    # (arguments, a part of the message)
    (["port", "0", "on"], "ports are 1 to 6, not 0"),
    (["port", "7"], "ports are 1 to 6, not 7"),
    (["port", "-1"], "ports are 1 to 6"),
    (["port", "1,7"], "ports are 1 to 6"),
    (["port", "4-2"], "a range runs upwards"),
    (["port", "1,,2"], "expected a port 1 to 6"),
    (["port", "x", "on"], "expected a port 1 to 6"),
    (["port", "3", "data", "maybe"], "expected on or off, not 'maybe'"),
    (["port", "3", "cycle", "--repeat", "0"], "expected a whole number, 1 or more"),
    (["port", "3", "cycle", "--repeat", "1.5"], "expected a whole number"),
    (["port", "3", "cycle", "--off-time", "inf"], "expected seconds from 0 to 1e+06"),
    (["port", "3", "cycle", "--off-time", "1e300"], "expected seconds from 0 to 1e+06"),
    (["port", "3", "cycle", "--on-time", "-1"], "expected seconds from 0 to 1e+06"),
    (["port", "3", "frob"], "invalid choice: 'frob'"),
    (["--timeout", "0", "status"], "expected seconds above 0 up to 1e+06"),
    (["--timeout", "nan", "status"], "expected seconds above 0"),
    (["--wait-lock", "-1", "status"], "expected seconds from 0"),
    (["--wait-lock=-inf", "status"], "expected seconds from 0"),
    (["--wait-lock", "soon", "status"], "expected seconds, not 'soon'"),
    (["host", "3"], "invalid choice: 3"),
    (["switching", "sometimes"], "expected arbitrary or exclusive, not 'sometimes'"),
    (["input-action", "flip"], "expected set or toggle"),
    (["panel", "--token", "t", "--no-token"], "not allowed with argument"),
    (["scpi"], "the following arguments are required: COMMAND"),
    (["frobnicate"], "invalid choice: 'frobnicate'"),
    (["--all", "firmware", "info", "tessarin.bin"], "--all: for watch, exporter and firmware "
                                                    "update only"),
    (["--all", "firmware", "recover", "tessarin.bin"], "--all: for watch, exporter and"),
    (["--all", "status"], "--all: for watch, exporter and firmware update only"),
    (["-d", "246802", "firmware", "recover", "tessarin.bin", "--yes"],
     "firmware recover writes only the chip at a given USB location: -d usb:PATH"),
    (["-d", "usb:3", "firmware", "recover", "tessarin.bin", "--yes"], "-d usb:PATH"),
    (["firmware", "update", "tessarin.bin", "--wait", "0"], "expected seconds above 0"),
    ([], "the following arguments are required: COMMAND"),
]


@pytest.mark.parametrize("as_json", [False, True], ids=["text", "json"])
@pytest.mark.parametrize("argv,said", USAGE_ERRORS, ids=[" ".join(a) or "-" for a, _ in
                                                         USAGE_ERRORS])
def test_a_usage_error(capsys, argv, said, as_json):
    assert cli.main((["--json"] if as_json else []) + argv) == cli.EXIT_USAGE
    out, err = capsys.readouterr()
    assert err.startswith("usage: tessarinctl") and said in err, err
    assert "Traceback" not in err
    if as_json:
        error = json.loads(out)["error"]
        assert error["kind"] == "usage" and said in error["message"], error
    else:
        assert out == ""
