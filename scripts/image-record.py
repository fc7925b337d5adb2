#!/usr/bin/python3
"""The target image's record (host/tessarin/image.py). After the link: `finish OBJCOPY ELF`
writes the length and CRC into the .elf's .image_record section, then makes tessarin.bin and
tessarin.hex beside it from the patched .elf, so that all three carry the same record.
`show BIN VID PID` checks a raw image and prints its record."""
import importlib.util
import os
import subprocess
import sys
import tempfile

HOST = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "host", "tessarin")
found = importlib.util.spec_from_file_location("image", os.path.join(HOST, "image.py"))
assert found is not None and found.loader is not None
image = importlib.util.module_from_spec(found)
sys.modules["image"] = image  # dataclasses look their module up
found.loader.exec_module(image)


def objcopy(tool, *args):
    subprocess.run([tool, *args], check=True)


def finish(tool, elf):
    base = os.path.splitext(elf)[0]
    with tempfile.TemporaryDirectory() as work:
        linked = os.path.join(work, "linked.bin")
        objcopy(tool, "-O", "binary", elf, linked)
        with open(linked, "rb") as f:
            data = image.finish(f.read())
        record = os.path.join(work, "record.bin")
        with open(record, "wb") as f:
            f.write(image.record_bytes(data))
        objcopy(tool, "--update-section", ".image_record=" + record, elf)
    objcopy(tool, "-O", "binary", elf, base + ".bin")
    objcopy(tool, "-O", "ihex", elf, base + ".hex")
    with open(base + ".bin", "rb") as f:
        if f.read() != data:
            raise SystemExit("image-record: %s.bin differs from the patched image" % base)


def show(path, vid, pid):
    with open(path, "rb") as f:
        data = f.read()
    try:
        print("image record:", image.check(data, vid, pid).text())
    except image.BadImage as exc:
        raise SystemExit("image-record: %s: %s" % (path, exc))


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "finish":
        finish(sys.argv[2], sys.argv[3])
    elif len(sys.argv) == 5 and sys.argv[1] == "show":
        show(sys.argv[2], int(sys.argv[3], 0), int(sys.argv[4], 0))
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main()
