"""Two simulators side by side: distinct ports, each with its own serial number."""
import pyvisa


def test_each_answers_with_its_own_serial(make_sim, firmware_version):
    a = make_sim("a", serial="100001")
    b = make_sim("b", serial="100002")
    assert len({a.scpi_port, b.scpi_port, a.usbip_port, b.usbip_port,
                a.control_port, b.control_port}) == 6
    assert a.pty != b.pty
    rm = pyvisa.ResourceManager("@py")
    try:
        for sim in (a, b):
            assert sim.serial == sim.serial_arg
            for name in ("TCPIP::127.0.0.1::%d::SOCKET" % sim.scpi_port, "ASRL%s::INSTR" % sim.pty):
                inst = rm.open_resource(name, read_termination="\n", write_termination="\n",
                                        timeout=10000)
                try:
                    assert inst.query("*IDN?") == \
                        '"TESSARIN-%s,%s"' % (sim.serial_arg, firmware_version)
                finally:
                    inst.close()
            with sim.usbip() as client:
                assert client.import_device(sim.busid) is not None
                assert client.serial_number() == sim.serial_arg
    finally:
        rm.close()


def test_settings_of_one_do_not_reach_the_other(make_sim):
    a = make_sim("a", serial="100003")
    b = make_sim("b", serial="100004")
    with a.scpi() as sa, b.scpi() as sb:
        sa.write("PORT1 ON")
        assert sa.query("PORT1?") == "1"
        assert sb.query("PORT1?") == "0"
        with a.control() as ca:
            ca.ok("host", host=2, present=False)
        sb.write("USB:HOST:CONN HST2")
        assert sb.query("USB:HOST:CONN?") == "HST2"
        assert sb.drain_errors() == []
