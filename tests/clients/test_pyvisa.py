"""pyvisa with pyvisa-py against the raw SCPI socket and the CDC pseudo-terminal."""

import pytest
import pyvisa

from simulator import NO_ERROR, drain_errors, error_code

FLASH_BASE = 134217728  # 0x08000000, start of the internal flash


@pytest.fixture(params=["socket", "asrl"])
def inst(request, sim):
    rm = pyvisa.ResourceManager("@py")
    if request.param == "socket":
        name = "TCPIP::127.0.0.1::%d::SOCKET" % sim.scpi_port
    else:
        name = "ASRL%s::INSTR" % sim.pty
    res = rm.open_resource(name, read_termination="\n", write_termination="\n", timeout=10000)
    res.sim = sim
    yield res
    res.close()
    rm.close()


def errors(inst):
    return drain_errors(inst.query)


def test_idn_carries_the_serial(inst, idn):
    for _ in range(2):
        m = idn.match(inst.query("*IDN?"))
        assert m, "reply does not look like an identity"
        assert m.group(1) == inst.sim.serial


def test_ports_names_and_patterns(inst):
    assert inst.query("NPOR?") == "6"
    inst.write("PORT3 ON")
    assert inst.query("PORT3?") == "1"
    assert inst.query("PPAT?") == "0,0,1,0,0,0"
    inst.write("PPAT 1,X,T,0")
    assert inst.query("PPAT?") == "1,0,0,0,0,0"
    inst.write("PORT1:STAT:TOGG")
    assert inst.query("PORT1?;:PORT2?") == "0,0"
    inst.write("PORT2:NAME 'Printer 2'")
    assert inst.query("PORT2:NAME?") == '"Printer 2"'
    assert inst.query("PORT4:NAME?") == '"-"'
    inst.write("PORT2:NAME 'a.b'")
    assert inst.query("PORT2:NAME?") == '"Printer 2"'
    found = errors(inst)
    assert [error_code(e) for e in found] == [-102], found
    inst.write("PORT7:STAT ON")
    assert [error_code(e) for e in errors(inst)] == [-114]


def test_error_queue_after_a_bad_command(inst):
    assert errors(inst) == []
    inst.write("FOO")
    assert inst.query("SYST:ERR?") == '"-113,"Undefined header;FOO""'
    assert inst.query("SYST:ERR?") == NO_ERROR


def test_help_listing_as_a_binary_block(inst, idn):
    data = inst.query_binary_values("SYST:HELP:HEAD?", datatype="B", container=bytes)
    text = data.decode()
    entries = text.split("\n")
    assert "*IDN?/qonly/" in entries
    assert "PORT<idx>[:STATe]?" in entries
    assert "PORT<idx>[:STATe]:TOGGle/nquery/" in entries
    assert not any("SERVice" in e for e in entries), "undocumented commands are listed"
    # The next query is answered in step: nothing of the block is left over.
    assert idn.match(inst.query("*IDN?"))


def test_service_memory_block_after_unlocking(inst, unlock_code, idn):
    # Locked: the failed query still ends its (empty) reply, so the client reads on in step.
    assert inst.query("SERV:MEM:READ? %d,16" % FLASH_BASE) == ""
    assert [error_code(e) for e in errors(inst)] == [-203]
    inst.write("SERV:UNL %s" % unlock_code)
    small = inst.query_binary_values("SERV:MEM:READ? %d,16" % FLASH_BASE, datatype="B",
                                     container=bytes)
    assert len(small) == 16
    block = inst.query_binary_values("SERV:MEM:READ? %d,450" % FLASH_BASE, datatype="B",
                                     container=bytes)
    assert len(block) == 450
    assert block[:16] == small
    assert errors(inst) == []
    assert idn.match(inst.query("*IDN?"))


def test_service_memory_block_framing_on_the_socket(sim, unlock_code, idn):
    """The 450-byte read as bytes on the wire: one header, the data, one line feed."""
    with sim.scpi() as scpi:
        scpi.write("SERV:UNL %s" % unlock_code)
        scpi.write("SERV:MEM:READ? %d,450" % FLASH_BASE)
        assert scpi.read_exactly(5) == b"#3450"
        data = scpi.read_exactly(450)
        assert scpi.read_exactly(1) == b"\n"
        scpi.write("SERV:MEM:READ? %d,200" % FLASH_BASE)
        assert scpi.read_exactly(5) == b"#3200"
        assert scpi.read_exactly(200) == data[:200]
        assert scpi.read_exactly(1) == b"\n"
        assert idn.match(scpi.query("*IDN?"))
