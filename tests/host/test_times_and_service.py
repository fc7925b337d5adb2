"""Times that are not times (nan, inf, negative, a zero time-out) are usage errors, refused
before anything is switched; and a service unlock through `tessarinctl scpi` ends with the
invocation, its code shown nowhere."""
import json

import pytest

import tessarin
from conftest import board, run


BAD_TIMES = [
    ["--timeout", "nan", "port", "3", "off"],
    ["--timeout", "inf", "port", "3", "off"],
    ["--timeout", "0", "port", "3", "off"],
    ["--timeout", "-1", "port", "3", "off"],
    ["--wait-lock", "nan", "port", "3", "off"],
    ["--wait-lock", "-inf", "port", "3", "off"],
    ["port", "3", "cycle", "--off-time", "nan"],
    ["port", "3", "cycle", "--off-time", "inf"],
    ["port", "3", "cycle", "--off-time", "1e300"],
    ["port", "3", "cycle", "--off-time", "-0.5"],
]


@pytest.mark.parametrize("args", BAD_TIMES, ids=[" ".join(a) for a in BAD_TIMES])
def test_a_time_that_is_not_one_is_a_usage_error(sim, port3_on, args):
    rc, out, err = run("-d", sim.serial, *args)
    assert (rc, out) == (2, ""), err
    assert "usage: tessarinctl" in err and "Traceback" not in err, err
    assert board(sim)["ports"][2]["power"] is True, "nothing was switched"


@pytest.mark.parametrize("off_time", [float("nan"), float("inf"), -1, 1e300, "soon"])
def test_the_library_refuses_a_bad_off_time_before_switching(sim, port3_on, off_time):
    with tessarin.open(sim.serial) as dev:
        with pytest.raises(tessarin.BadArgument):
            dev.port(3).cycle(off_time=off_time)
    assert board(sim)["ports"][2]["power"] is True


@pytest.mark.parametrize("options", [{"timeout": 0}, {"timeout": float("nan")},
                                     {"wait_lock": float("inf")}, {"wait_lock": -1}])
def test_the_library_refuses_bad_time_outs(sim, options):
    with pytest.raises(ValueError):
        tessarin.open(sim.serial, **options)


def test_zero_is_a_time_where_a_wait_may_be_none(sim, port3_on):
    assert run("-d", sim.serial, "--wait-lock", "0", "port", "3", "cycle",
               "--off-time", "0")[0] == 0
    assert board(sim)["ports"][2]["power"] is True


@pytest.fixture
def code(request):
    return request.config.getoption("--unlock-code")


READ = "SERV:MEM:READ? 134217728,16"


def test_an_unlock_ends_with_its_invocation(sim, code):
    rc, out, err = run("-d", sim.serial, "scpi", "SERV:UNL %s" % code, READ)
    assert rc == 0, err
    assert out.startswith("#216"), "unlocked within the invocation"
    assert code not in out + err
    rc, out, err = run("-d", sim.serial, "scpi", READ)  # a later, separate process
    assert (rc, out) == (1, "") and "-203" in err, (rc, out, err)
    rc, out, err = run("-d", sim.serial, "scpi", "*IDN?;:serv:unlock %s" % code)
    assert rc == 0 and code not in out + err
    assert run("-d", sim.serial, "scpi", READ)[0] == 1, "every form of the header counts"


def test_an_unlock_ends_also_when_a_later_message_is_refused(sim, code):
    rc, _, err = run("-d", sim.serial, "scpi", "SERV:UNL %s" % code, "BOGUS")
    assert rc == 1 and code not in err
    assert run("-d", sim.serial, "scpi", READ)[0] == 1


def test_the_code_is_masked_in_json(sim, code):
    rc, out, err = run("--json", "-d", sim.serial, "scpi", "SERV:UNL %s" % code, READ)
    assert rc == 0, err
    assert code not in out + err
    results = json.loads(out)["results"]
    assert [r["command"] for r in results] == ["SERV:UNL ****", READ]
    assert results[1]["replies"][0].startswith("#216")
    rc, out, err = run("--json", "-d", sim.serial, "scpi", "SERV:UNL %s;BOGUS" % code)
    assert rc == 1 and code not in out + err, out + err


def test_the_library_locks_the_service_commands_again(sim, code):
    with tessarin.open(sim.serial, keep_open=True) as dev:
        dev.scpi("SERV:UNL %s" % code)
        assert dev.scpi(READ)[0].startswith("#216")
        dev.lock_service()
        with pytest.raises(tessarin.DeviceError) as info:
            dev.scpi(READ)
        assert info.value.number == -203
