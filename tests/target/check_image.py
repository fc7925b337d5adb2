#!/usr/bin/python3
"""Checks of the target image: `size` prints the flash and RAM report and fails above the
budget; `vectors` checks the vector table at the start of flash; `sources` compares the sources
of the target image with those of the simulated firmware (from both build trees' compile
commands); `formats` looks for floating-point conversions in the firmware's format strings;
`record` checks the image record in the .elf, .bin and .hex."""
import json
import os
import re
import subprocess
import sys
import tempfile
from collections import Counter

FLASH_BASE = 0x08000000
SRAM_END = 0x20000000 + 128 * 1024
FLASH_BUDGET = 128 * 1024
STATIC_RAM_BUDGET = 32 * 1024
FLASH_LIMIT = 112 * 1024  # the flash the image has to stay within (sectors 0-4 end at 128 KiB)
# The C library's floating-point formatting and parsing: the firmware formats no double with
# printf and parses none with strtod, so none of these may be linked.
FLOAT_CONVERSION = ("_printf_float", "_scanf_float", "_dtoa_r", "_strtod_r", "__b2d", "__d2b")


def run(*args):
    return subprocess.run(args, check=True, capture_output=True, text=True).stdout


def sections(elf):
    result = {}
    for line in run("arm-none-eabi-size", "-A", elf).splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[0].startswith(".") and parts[1].isdigit():
            result[parts[0]] = (int(parts[1]), int(parts[2]))
    return result


def symbols(elf):
    table = {}
    for line in run("arm-none-eabi-nm", elf).splitlines():
        parts = line.split()
        if len(parts) == 3:
            table[parts[2]] = (int(parts[0], 16), parts[1])
    return table


def map_contributors(map_file):
    """Bytes placed in flash per object file or library, from the linker's map."""
    sizes = Counter()
    pending = None
    entry = re.compile(r"^ (\.\S+)?\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S+)$")
    with open(map_file) as f:
        for line in f:
            m = entry.match(line)
            if m is None:
                pending = line.strip() if re.match(r"^ \.\S+$", line) else None
                continue
            address, size, origin = int(m.group(2), 16), int(m.group(3), 16), m.group(4)
            if not (FLASH_BASE <= address < FLASH_BASE + 512 * 1024) or size == 0:
                continue
            origin = re.sub(r"\(.*\)$", "", origin)
            sizes[origin.rsplit("/", 1)[-1]] += size
    return sizes


# An interrupt taken in the thread's stack pushes its frame there: 8 words, 26 with the FPU's
# registers (reserved as soon as the interrupted code used the FPU, ARMv7-M ARM "Exception
# entry behavior"), plus 4 bytes of alignment.
EXCEPTION_FRAME = 26 * 4 + 4
NODE = re.compile(r'node: \{ title: "([^"]+)" label: "([^"]*)"')
EDGE = re.compile(r'edge: \{ sourcename: "([^"]+)" targetname: "([^"]+)"')
FRAME = re.compile(r"\\n(\d+) bytes \(([a-z,]+)\)")


def call_graph(objects_dir):
    """Frames and calls from the compiler's -fcallgraph-info=su files (.ci), all objects."""
    frames, calls, dynamic = {}, {}, set()
    for directory, _, names in os.walk(objects_dir):
        for name in names:
            if not name.endswith(".ci"):
                continue
            with open(os.path.join(directory, name)) as f:
                text = f.read()
            for title, label in NODE.findall(text):
                m = FRAME.search(label)
                if m:
                    frames[title] = max(frames.get(title, 0), int(m.group(1)))
                    if m.group(2) != "static":
                        dynamic.add(title)
            for source, target in EDGE.findall(text):
                calls.setdefault(source, set()).add(target)
    return frames, calls, dynamic


LOCAL = re.compile(r"^.*\.(?:cpp|c|h):")


def plain(name):
    """A node of a function the object only declares or inlines carries its file as a prefix;
    its frame and calls stand under its plain name where it is compiled."""
    return LOCAL.sub("", name)


def base_object(name):
    """A complete-object constructor or destructor (C1, D1) is compiled as the base-object one
    (C2, D2), of which it is an alias."""
    return re.sub(r"([CD])1E", r"\g<1>2E", plain(name))


def deepest(root, frames, calls):
    """Worst-case stack from `root` down its call graph: (bytes, path, functions reached)."""
    memo, reached, cycles = {}, set(), set()

    def walk(name, open_path):
        if name in memo:
            return memo[name]
        if name in open_path:
            cycles.add(name)
            return (0, [])
        reached.add(name)
        open_path.add(name)
        best = (0, [])
        for callee in (calls.get(name) or calls.get(plain(name)) or
                       calls.get(base_object(name), ())):
            depth = walk(callee, open_path)
            if depth[0] > best[0]:
                best = depth
        open_path.discard(name)
        frame = frames.get(name, frames.get(plain(name), frames.get(base_object(name), 0)))
        memo[name] = (frame + best[0], [name] + best[1])
        return memo[name]

    depth, path = walk(root, set())
    return depth, path, reached, cycles


def demangle(names):
    out = subprocess.run(["arm-none-eabi-c++filt"], input="\n".join(map(plain, names)),
                         capture_output=True,
                         text=True, check=True).stdout.splitlines()
    return [re.sub(r"\(.*\)( \[clone .*\])?$", "", n.replace("(anonymous namespace)::", ""))
            for n in out]


def stack_report(elf, stack_reserved):
    """The worst-case stack depth over the call graph: the thread's deepest path from the reset
    handler, plus the deepest interrupt handler (all at one priority: they never nest) with its
    exception frame. What the graph cannot see is named: calls through pointers and functions
    without a frame figure (the C library, compiled without -fstack-usage)."""
    objects = os.path.join(os.path.dirname(elf), "CMakeFiles", "tessarin.dir")
    frames, calls, dynamic = call_graph(objects)
    if not frames:
        print("  stack: no call graph (.ci files) found next to the image")
        return True
    thread, thread_path, reached, cycles = deepest("Reset_Handler", frames, calls)
    handlers = sorted(n for n in set(frames) | set(calls)
                      if n.endswith("_Handler") and n != "Reset_Handler"
                      or n.endswith("IRQHandler"))
    worst_irq, irq_path = 0, []
    for handler in handlers:
        depth, path, seen, loops = deepest(handler, frames, calls)
        reached |= seen
        cycles |= loops
        if depth > worst_irq:
            worst_irq, irq_path = depth, path
    total = thread + worst_irq + EXCEPTION_FRAME
    show = lambda path: " > ".join(demangle(path[:8])) + (
        f" > ... ({len(path)} calls deep)" if len(path) > 8 else "")
    print(f"  stack: worst case {total} B of {stack_reserved} B reserved "
          f"(from the call graph of -fcallgraph-info):")
    print(f"         thread {thread} B: {show(thread_path)}")
    print(f"         + interrupt {worst_irq} B: {show(irq_path)}")
    print(f"         + exception frame {EXCEPTION_FRAME} B")
    indirect = sorted({plain(n) for n in reached
                       if "__indirect_call" in (calls.get(n) or calls.get(plain(n), ()))})
    unknown = sorted({plain(n) for n in reached
                      if n not in frames and plain(n) not in frames and
                      base_object(n) not in frames and n != "__indirect_call"})
    print(f"         not seen: calls through pointers in {len(indirect)} functions (their "
          f"targets' depth is not counted), e.g. {', '.join(demangle(indirect[:4]))}")
    # The C library first (plain C names), then inline functions whose every call was inlined.
    unknown.sort(key=lambda n: (n.startswith("_Z"), n))
    print(f"         not seen: {len(unknown)} functions without a frame figure (the C library, "
          f"built without -fstack-usage, or inlined everywhere), e.g. "
          f"{', '.join(demangle(unknown[:8]))}")
    if cycles:
        print(f"         recursion (counted once): {', '.join(demangle(sorted(cycles)[:4]))}")
    if dynamic & reached:
        print(f"         dynamic frames: {', '.join(demangle(sorted(dynamic & reached)[:4]))}")
    if total > stack_reserved:
        print(f"FAIL: the worst-case stack {total} B is above the {stack_reserved} B reserved")
        return False
    return True


def size_report(elf, map_file):
    s = sections(elf)
    get = lambda name: s.get(name, (0, 0))[0]
    code = sum(size for name, (size, addr) in s.items()
               if FLASH_BASE <= addr < FLASH_BASE + 512 * 1024)
    data, bss = get(".data"), get(".bss")
    flash = code + data  # .data's initial values are stored in flash too
    static_ram = data + bss
    print("Target image size (tessarin.elf)")
    print(f"  flash: {flash:7d} B ({flash / 1024:.1f} KiB): code and constants {code}, "
          f"initial data {data}; budget {FLASH_BUDGET // 1024} KiB, limit {FLASH_LIMIT // 1024} KiB")
    print(f"  RAM:   {static_ram:7d} B static ({static_ram / 1024:.1f} KiB): data {data}, "
          f"bss {bss}; budget {STATIC_RAM_BUDGET // 1024} KiB")
    print(f"         heap reserved {get('.heap')} B, stack reserved {get('.stack')} B")
    if map_file:
        print("  largest parts of the flash image (from the map file):")
        for origin, size in map_contributors(map_file).most_common(12):
            print(f"    {size:7d} B  {origin}")
    ok = stack_report(elf, get(".stack"))
    linked = sorted(set(FLOAT_CONVERSION) & symbols(elf).keys())
    if linked:
        print(f"FAIL: floating-point conversion of the C library is linked: {', '.join(linked)}")
        ok = False
    if flash > FLASH_LIMIT:
        print(f"FAIL: flash {flash} B is above the limit of {FLASH_LIMIT} B")
        ok = False
    if static_ram > STATIC_RAM_BUDGET:
        print(f"FAIL: static RAM {static_ram} B is above the budget of {STATIC_RAM_BUDGET} B")
        ok = False
    return ok


def check_vectors(elf, binary):
    problems = []
    s = sections(elf)
    size, address = s.get(".isr_vector", (0, None))
    if address != FLASH_BASE:
        problems.append(f".isr_vector is at {address}, not at 0x{FLASH_BASE:08x}")
    if size != (16 + 97) * 4:
        problems.append(f".isr_vector holds {size} bytes, not the 113 words of the F446's table")
    dump = run("arm-none-eabi-objdump", "-s", "-j", ".isr_vector", elf)
    words = []
    for line in dump.splitlines():
        m = re.match(r"^ ([0-9a-f]{7,8}) ((?:[0-9a-f]{8} ?){1,4})", line)
        if m:
            for w in m.group(2).split():
                words.append(int.from_bytes(bytes.fromhex(w), "little"))
    sym = symbols(elf)
    entry = int(re.search(r"Entry point address:\s+0x([0-9a-f]+)",
                          run("arm-none-eabi-readelf", "-h", elf)).group(1), 16)

    def expect(index, what, value):
        if index >= len(words) or words[index] != value:
            got = f"0x{words[index]:08x}" if index < len(words) else "nothing"
            problems.append(f"vector {index} ({what}) is {got}, expected 0x{value:08x}")

    expect(0, "initial stack pointer", SRAM_END)
    if sym.get("_estack", (None,))[0] != SRAM_END:
        problems.append("_estack is not the top of SRAM")
    reset = sym["Reset_Handler"][0]
    expect(1, "reset handler (thumb)", reset | 1)
    if entry & ~1 != reset:
        problems.append(f"ELF entry 0x{entry:08x} is not Reset_Handler 0x{reset:08x}")
    expect(15, "SysTick", sym["SysTick_Handler"][0] | 1)
    # The firmware's own handlers, not the start-up code's weak defaults, must be in the table.
    for name, irq in (("OTG_FS_IRQHandler", 67), ("TIM4_IRQHandler", 30)):
        address, kind = sym.get(name, (0, "U"))
        expect(16 + irq, name, address | 1)
        if kind != "T":
            problems.append(f"{name} is the start-up code's default ({kind}), not the firmware's")
    for index, word in enumerate(words):
        if word and index > 0 and not word & 1:
            problems.append(f"vector {index} 0x{word:08x} lacks the thumb bit")
    with open(binary, "rb") as f:
        head = f.read(8)
    if len(words) < 2 or head != words[0].to_bytes(4, "little") + words[1].to_bytes(4, "little"):
        problems.append("tessarin.bin does not start with the stack pointer and reset vector")
    for p in problems:
        print("FAIL:", p)
    if not problems:
        print(f"vector table at 0x{FLASH_BASE:08x}: stack 0x{words[0]:08x}, reset 0x{words[1]:08x}, "
              f"{len(words)} vectors, firmware handlers in place")
    return not problems


def check_record(elf, version, vid, pid):
    """The post-link step's record: .bin and .hex are the .elf's flash image byte for byte, and
    the record (host/tessarin/image.py) holds this build's version and USB IDs and a CRC that
    matches the image."""
    base = os.path.splitext(elf)[0]
    problems = []
    with tempfile.TemporaryDirectory() as work:
        copies = {}
        for name, args in (("elf", [elf]), ("hex", ["-I", "ihex", base + ".hex"])):
            out = os.path.join(work, name + ".bin")
            run("arm-none-eabi-objcopy", *args, "-O", "binary", out)
            with open(out, "rb") as f:
                copies[name] = f.read()
    with open(base + ".bin", "rb") as f:
        data = f.read()
    for name, copy in copies.items():
        if copy != data:
            problems.append(f"tessarin.bin differs from the flash image of tessarin.{name}")
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                          "image-record.py")
    shown = subprocess.run([sys.executable, script, "show", base + ".bin", vid, pid],
                           capture_output=True, text=True)
    line = (shown.stdout + shown.stderr).strip()
    if shown.returncode != 0:
        problems.append(line)
    elif f"TESSARIN firmware {version}," not in line:
        problems.append(f"the record is not of version {version}: {line}")
    for p in problems:
        print("FAIL:", p)
    if not problems:
        print(line)
    return not problems


def compiled_sources(compile_commands, targets):
    """Source files compiled for the given CMake targets (object paths CMakeFiles/<target>.dir)."""
    with open(compile_commands) as f:
        entries = json.load(f)
    files = set()
    for e in entries:
        out = re.search(r" -o (\S+)", e["command"])
        if out and any(f"CMakeFiles/{t}.dir/" in out.group(1) for t in targets):
            files.add(os.path.realpath(os.path.join(e["directory"], e["file"])))
    return files


def check_sources(native_commands, target_commands, root):
    """The simulated and the target firmware are built from the same sources; only the platform
    folders differ (Platform/Native for the simulated chip, Platform/Stm32f446 for the real)."""
    root = os.path.realpath(root)
    native_dir = os.path.join(root, "Platform", "Native") + os.sep
    chip_dir = os.path.join(root, "Platform", "Stm32f446") + os.sep
    # The simulated firmware: its library and its entry (main.cpp, linked as an object).
    native = compiled_sources(native_commands, ("tessarin_firmware", "tessarin_main"))
    target = compiled_sources(target_commands, ("tessarin",))
    problems = []
    if not native or not target:
        problems.append("no firmware sources found in the compile commands")
    rel = lambda files: sorted(os.path.relpath(f, root) for f in files)
    for f in rel(f for f in target if f.startswith(native_dir)):
        problems.append(f"the target image compiles the simulated chip's {f}")
    for f in rel(f for f in native if f.startswith(chip_dir)):
        problems.append(f"the simulated firmware compiles the real chip's {f}")
    shared_native = {f for f in native if not f.startswith(native_dir)}
    shared_target = {f for f in target if not f.startswith(chip_dir)}
    for f in rel(shared_target - shared_native):
        problems.append(f"only the target image compiles {f}")
    for f in rel(shared_native - shared_target):
        problems.append(f"only the simulated firmware compiles {f}")
    for p in problems:
        print("FAIL:", p)
    if not problems:
        print(f"{len(shared_target)} firmware sources shared; the target adds "
              f"{len(target - shared_target)} of Platform/Stm32f446, the simulated firmware "
              f"{len(native - shared_native)} of Platform/Native")
    return not problems


FIRMWARE_DIRS = ("Core", "USB_DEVICE", "Platform/UsbDevice", "Platform/Stm32f446")
STRING = re.compile(r'"(?:[^"\\\n]|\\.)*"')
COMMENT = re.compile(r"//[^\n]*|/\*.*?\*/", re.DOTALL)
FLOAT_CONVERSION_SPEC = re.compile(
    r"%[-+ #0]*(?:\d+|\*)?(?:\.(?:\d+|\*))?(?:hh|h|ll|l|L|q|j|z|t)?[fFeEgGaA]")


def check_formats(root):
    """newlib-nano without its floating-point part formats no %f/%e/%g/%a (it prints nothing
    there, where the simulated firmware prints the number), so no firmware string may hold one."""
    problems = []
    for folder in FIRMWARE_DIRS:
        for directory, _, names in os.walk(os.path.join(root, folder)):
            for name in sorted(names):
                if not name.endswith((".cpp", ".h")):
                    continue
                path = os.path.join(directory, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    text = f.read()
                # Comments go, strings stay: a string's "//" is kept by replacing strings first.
                strings = []
                keep = lambda m: strings.append(m.group(0)) or f"\x00{len(strings) - 1}\x00"
                code = COMMENT.sub(" ", STRING.sub(keep, text))
                for index in map(int, re.findall(r"\x00(\d+)\x00", code)):
                    literal = strings[index]
                    if literal.count("%%"):
                        literal = literal.replace("%%", "")
                    if FLOAT_CONVERSION_SPEC.search(literal):
                        problems.append(f"{os.path.relpath(path, root)}: {literal}")
    for p in problems:
        print("FAIL: floating-point conversion in a firmware string:", p)
    if not problems:
        print("no floating-point conversion in the firmware's strings")
    return not problems


def main():
    command, elf = sys.argv[1], sys.argv[2]
    if command == "size":
        ok = size_report(elf, sys.argv[3] if len(sys.argv) > 3 else None)
    elif command == "vectors":
        ok = check_vectors(elf, sys.argv[3])
    elif command == "record":
        ok = check_record(elf, *sys.argv[3:6])
    elif command == "formats":
        ok = check_formats(sys.argv[2])
    elif command == "sources":
        ok = check_sources(sys.argv[2], sys.argv[3], sys.argv[4])
    else:
        raise SystemExit(f"unknown command {command}")
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
