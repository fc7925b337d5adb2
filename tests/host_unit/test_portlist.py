"""Port lists as people write them (3, 1,3,5, 2-4, 1,4-6, all): the ports in ascending order,
each once; ValueError for anything else; and how messages name them."""
import pytest

from tessarin.portlist import describe, parse_ports

LISTS = [
    # (text, the ports, or None: refused)
    ("3", [3]), ("1,3,5", [1, 3, 5]), ("2-4", [2, 3, 4]), ("1,4-6", [1, 4, 5, 6]),
    ("all", [1, 2, 3, 4, 5, 6]), (" ALL ", [1, 2, 3, 4, 5, 6]), ("6,1,6", [1, 6]),
    ("1-6", [1, 2, 3, 4, 5, 6]), ("3-3", [3]), (" 2 , 4 ", [2, 4]),
    ("0", None), ("7", None), ("1-7", None), ("4-2", None), ("", None), ("1,,2", None),
    ("1;2", None), ("one", None), ("-1", None), ("1-", None), ("all,1", None), ("+1", None),
]


@pytest.mark.parametrize("text,ports", LISTS, ids=[repr(t) for t, _ in LISTS])
def test_a_port_list(text, ports):
    if ports is None:
        with pytest.raises(ValueError):
            parse_ports(text)
    else:
        assert parse_ports(text) == ports


@pytest.mark.parametrize("ports,said", [([2], "port 2"), ([1, 3, 5], "ports 1,3,5"),
                                        ([1, 2, 3, 4, 5, 6], "all ports")])
def test_how_messages_name_ports(ports, said):
    assert describe(ports) == said
