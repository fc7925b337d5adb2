"""The files the simulator uses: the EEPROM and flash images, the trace file, the info files. A path that
cannot be used ends the program at once with one line naming the option, the file and the
reason (exit status 1) and leaves the file as it was."""
import json
import os
import resource
import shutil
import signal
import stat
import subprocess
import time


import pytest


TIMEOUT_S = 15
IMAGE_SIZE = 32768
README = os.path.join(os.path.dirname(__file__), "..", "..", "README.md")


def run_refused(sim_exe, tmp_path, args, env=None, preexec_fn=None):
    """Runs the program with arguments it must refuse; returns its standard error."""
    cmd = [sim_exe, "--no-pty", "--scpi-port", "0", "--usbip-port", "0", "--control-port", "0",
           *args]
    done = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, timeout=TIMEOUT_S,
                          cwd=str(tmp_path), env=env, preexec_fn=preexec_fn)
    message = done.stderr.decode(errors="replace")
    assert done.returncode == 1, "status %s: %s" % (done.returncode, message[-2000:])
    return message


def one_line_naming(message, option, path):
    lines = message.splitlines()
    assert len(lines) == 1, message
    assert lines[0].startswith("tessarin-sim: %s %s: " % (option, path)), lines[0]
    assert len(lines[0]) > len("tessarin-sim: %s %s: " % (option, path)), "no reason given"


def small_file_limit():
    """A file size limit of 16 KiB: writes past it fail as on a full filesystem."""
    resource.setrlimit(resource.RLIMIT_FSIZE, (16384, 16384))
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)


def bad_image(kind, tmp_path):
    """The path of one kind of unusable EEPROM image, and a check that it is as it was."""
    if kind == "directory":
        path = tmp_path / "images"
        path.mkdir()
        return str(path), lambda: path.is_dir() and not any(path.iterdir())
    if kind == "under a file":
        (tmp_path / "plain").write_text("x")
        return str(tmp_path / "plain" / "image.bin"), lambda: (tmp_path / "plain").read_text() == "x"
    if kind in ("/dev/full", "/dev/null"):
        return kind, lambda: stat.S_ISCHR(os.stat(kind).st_mode)
    if kind == "read-only file":
        path = tmp_path / "readonly.bin"
        path.write_bytes(b"\xff" * IMAGE_SIZE)
        path.chmod(0o444)
        return str(path), lambda: path.read_bytes() == b"\xff" * IMAGE_SIZE
    if kind == "not an image":
        path = tmp_path / "README.md"
        shutil.copy(README, path)
        original = open(README, "rb").read()
        return str(path), lambda: path.read_bytes() == original
    if kind == "folder missing":
        return str(tmp_path / "no" / "such" / "image.bin"), lambda: not (tmp_path / "no").exists()
    raise AssertionError(kind)


@pytest.mark.parametrize("kind", ["directory", "under a file", "/dev/full", "/dev/null",
                                  "read-only file", "not an image", "folder missing"])
def test_unusable_eeprom_image_is_refused_and_left_alone(sim_exe, tmp_path, kind):
    if kind == "read-only file" and os.geteuid() == 0:
        pytest.skip("root writes a read-only file")
    path, unchanged = bad_image(kind, tmp_path)
    one_line_naming(run_refused(sim_exe, tmp_path, ["--eeprom", path]), "--eeprom", path)
    assert unchanged(), "%s changed" % path


def test_new_image_on_a_full_filesystem_is_refused_and_not_left_half_made(sim_exe, tmp_path):
    path = str(tmp_path / "new.bin")
    message = run_refused(sim_exe, tmp_path, ["--eeprom", path], preexec_fn=small_file_limit)
    one_line_naming(message, "--eeprom", path)
    assert not os.path.exists(path) or os.path.getsize(path) == 0


def test_empty_file_is_a_new_erased_chip(make_sim, tmp_path):
    path = tmp_path / "empty.bin"
    path.write_bytes(b"")
    sim = make_sim("empty", eeprom=str(path))
    with sim.scpi() as scpi:
        assert scpi.query("PORT6:NAME?").startswith('"')
    assert sim.stop() == 0
    assert path.read_bytes() == b"\xff" * IMAGE_SIZE


def test_second_simulator_on_the_same_image_is_refused(make_sim, sim_exe, tmp_path):
    path = str(tmp_path / "shared.bin")
    first = make_sim("first", eeprom=path)
    message = run_refused(sim_exe, tmp_path, ["--eeprom", path])
    one_line_naming(message, "--eeprom", path)
    assert "process %d" % first.proc.pid in message, message
    with first.scpi() as scpi:
        assert scpi.query("NPOR?") == "6"


# ---------------------------------------------------------------- flash image

FLASH_BASE = 0x08000000
FLASH_SIZE = 512 * 1024
SRAM_END = 0x20020000  # the new chip's image: its stack pointer is the top of SRAM


def read_memory(scpi, unlock_code, address, length):
    scpi.write("SERV:UNL %s" % unlock_code)
    scpi.write("SERV:MEM:READ? %d,%d" % (address, length))
    header = "#%d%d" % (len(str(length)), length)
    assert scpi.read_exactly(len(header)) == header.encode()
    data = scpi.read_exactly(length)
    assert scpi.read_exactly(1) == b"\n"
    return data


def test_new_flash_image_beside_the_eeprom_is_what_the_chip_reads(make_sim, tmp_path, unlock_code):
    sim = make_sim("board", eeprom=str(tmp_path / "board-eeprom.bin"))
    image = (tmp_path / "board-flash.bin").read_bytes()
    assert len(image) == FLASH_SIZE
    assert int.from_bytes(image[:4], "little") == SRAM_END
    # The build tree's target image when there is one, else the synthetic one: the record
    # (after the vector table) says how long it is, and the rest is erased.
    length = int.from_bytes(image[0x1C4 + 16:0x1C4 + 20], "little")
    assert 0 < length <= 128 * 1024
    assert image[length:] == b"\xff" * (FLASH_SIZE - length), "erased after the image"
    with sim.scpi() as scpi:
        assert read_memory(scpi, unlock_code, FLASH_BASE, 512) == image[:512]
        assert read_memory(scpi, unlock_code, FLASH_BASE + length - 256, 512) == \
            image[length - 256:length + 256]


def test_flash_image_is_read_across_a_power_cycle_and_kept(make_sim, tmp_path, unlock_code):
    """A flash file written elsewhere (as the bootloader will) is what the chip holds, before
    and after a power cycle, and the program leaves it as it was."""
    first = make_sim("first")
    assert first.stop() == 0
    path = tmp_path / "first-flash.bin"
    image = bytearray(path.read_bytes())
    mark = bytes(range(256)) * 2
    image[0x40000:0x40000 + len(mark)] = mark  # sector 6, outside the image
    path.write_bytes(image)
    sim = make_sim("second", extra=["--flash", str(path)])
    with sim.control() as ctl, sim.scpi() as scpi:
        assert read_memory(scpi, unlock_code, FLASH_BASE + 0x40000, len(mark)) == mark
        before = ctl.ok("show")["resets"]["starts"]
        ctl.ok("power-cycle")
        deadline = time.monotonic() + TIMEOUT_S
        while ctl.ok("show")["resets"]["starts"] <= before:
            assert time.monotonic() < deadline, "the firmware did not start again"
            time.sleep(0.02)  # polls the board's count; the deadline is the real limit
    with sim.scpi() as scpi:
        assert read_memory(scpi, unlock_code, FLASH_BASE + 0x40000, len(mark)) == mark
    assert sim.stop() == 0
    assert path.read_bytes() == image


@pytest.mark.parametrize("kind", ["not an image", "directory", "folder missing"])
def test_unusable_flash_image_is_refused_and_left_alone(sim_exe, tmp_path, kind):
    path, unchanged = bad_image(kind, tmp_path)
    message = run_refused(sim_exe, tmp_path,
                          ["--eeprom", str(tmp_path / "image.bin"), "--flash", path])
    one_line_naming(message, "--flash", path)
    assert unchanged()


def test_second_simulator_on_the_same_flash_is_refused(make_sim, sim_exe, tmp_path):
    path = str(tmp_path / "flash.bin")
    first = make_sim("first", extra=["--flash", path])
    message = run_refused(sim_exe, tmp_path, ["--eeprom", str(tmp_path / "other.bin"),
                                              "--flash", path])
    one_line_naming(message, "--flash", path)
    assert "process %d" % first.proc.pid in message, message


@pytest.mark.parametrize("option", ["--trace", "--info-file"])
@pytest.mark.parametrize("kind", ["directory", "under a file", "folder missing"])
def test_unusable_trace_or_info_file_is_refused(sim_exe, tmp_path, option, kind):
    path, unchanged = bad_image(kind, tmp_path)
    message = run_refused(sim_exe, tmp_path,
                          ["--eeprom", str(tmp_path / "image.bin"), option, path])
    one_line_naming(message, option, path)
    assert unchanged()


# ---------------------------------------------------------------- runtime info file

def runtime_env(**changes):
    env = dict(os.environ)
    env.pop("XDG_RUNTIME_DIR", None)
    env.update(changes)
    return env


def check_runtime_file(sim, folder):
    path = os.path.join(folder, "sim-%d.json" % sim.proc.pid)
    assert stat.S_IMODE(os.stat(folder).st_mode) == 0o700
    with open(path) as fh:
        info = json.load(fh)
    assert info == sim.info, "the runtime file holds what --info-file holds"
    assert list(info) == ["serial", "pid", "eeprom", "pty", "scpi", "usbip", "control", "trace"]
    assert sim.stop() == 0
    assert not os.path.exists(path), "runtime info file left behind"


def test_runtime_info_file_in_the_users_runtime_folder(make_sim, tmp_path):
    runtime = tmp_path / "run"
    runtime.mkdir(mode=0o700)
    sim = make_sim("runtime", env=runtime_env(XDG_RUNTIME_DIR=str(runtime)))
    check_runtime_file(sim, str(runtime / "tessarin"))


def test_runtime_info_file_without_a_runtime_folder(make_sim):
    sim = make_sim("fallback", env=runtime_env())
    check_runtime_file(sim, "/tmp/tessarin-%d" % os.geteuid())


def test_runtime_folder_open_to_others_is_refused(sim_exe, tmp_path):
    runtime = tmp_path / "run"
    (runtime / "tessarin").mkdir(parents=True)
    (runtime / "tessarin").chmod(0o755)
    message = run_refused(sim_exe, tmp_path, ["--eeprom", str(tmp_path / "image.bin")],
                          env=runtime_env(XDG_RUNTIME_DIR=str(runtime)))
    assert str(runtime / "tessarin") in message and "0700" in message, message
    assert os.listdir(runtime / "tessarin") == []
