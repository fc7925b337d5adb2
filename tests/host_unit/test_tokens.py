"""A server's token: an empty one would let every request through (a request that carries no
token presents ""), so it is refused where a panel or an exporter takes it, and lets nothing
through where it is compared."""
import pytest

from tessarin import cli, exporter, tokens
from tessarin.panel.guard import Guard

STARTS = [
    ("panel guard", lambda: Guard(["127.0.0.1:8080"], "")),
    ("exporter", lambda: exporter.serve(None, "127.0.0.1", 0, "")),
]


@pytest.mark.parametrize("start", [s for _, s in STARTS], ids=[n for n, _ in STARTS])
def test_an_empty_token_is_refused(start):
    with pytest.raises(ValueError, match="empty token"):
        start()


@pytest.mark.parametrize("headers,query", [({}, {}), ({"X-Panel-Token": ""}, {"token": ""})])
def test_an_empty_expected_token_lets_nothing_through(headers, query):
    assert not tokens.accepted("", headers, query)
    assert tokens.accepted(None, headers, query)


def test_an_empty_exporter_token_is_a_usage_error(capsys):
    assert cli.main(["exporter", "--token", "", "--port", "0"]) == 2
    assert "an empty token" in capsys.readouterr().err
