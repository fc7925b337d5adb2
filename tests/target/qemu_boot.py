#!/usr/bin/python3
"""Boots tessarin.elf on qemu's netduinoplus2 (an STM32F405: the same Cortex-M4F core and USART
blocks, but no model of the clock controller) under qemu's gdb stub, and checks with
gdb-multiarch that the reset handler copies .data, clears .bss (RAM is filled with a pattern
first), runs the static constructors, enters main and reaches the clock set-up, whose oscillator
start then fails because no ready flag ever comes; the firmware stops there silently with
interrupts masked (the tick stands still while the core waits)."""
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile

TIMEOUT_S = 120


def tool(name, package):
    path = shutil.which(name)
    if path is None:
        print(f"missing {name}: apt-get install {package} (scripts/install-deps.sh test)")
        sys.exit(1)
    return path


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def section_bytes(elf, name, workdir):
    out = os.path.join(workdir, name.strip(".") + ".bin")
    subprocess.run(["arm-none-eabi-objcopy", "-O", "binary", "-j", name, elf, out], check=True)
    with open(out, "rb") as f:
        return f.read()


def symbol(elf, name):
    for line in subprocess.run(["arm-none-eabi-nm", elf], check=True, capture_output=True,
                               text=True).stdout.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[2] == name:
            return int(parts[0], 16)
    raise SystemExit(f"no symbol {name} in {elf}")


GDB_SCRIPT = """
set pagination off
set confirm off
set print pretty off
target remote 127.0.0.1:{port}
printf "RESET pc=0x%08x sp=0x%08x\\n", $pc, $sp
restore {poison} binary {sdata:#x}
printf "POISONED 0x%08x\\n", *(unsigned int*){sdata:#x}
break *{ctors:#x}
break main
break HAL_RCC_OscConfig
continue
printf "CTORS pc=0x%08x\\n", $pc
dump binary memory {workdir}/ram_data.bin {sdata:#x} {edata:#x}
dump binary memory {workdir}/ram_bss.bin {sbss:#x} {ebss:#x}
continue
printf "MAIN pc=0x%08x\\n", $pc
printf "CLOCK SystemCoreClock=%u\\n", SystemCoreClock
dump binary memory {workdir}/ram_bss_main.bin {sbss:#x} {ebss:#x}
continue
printf "OSCCONFIG pc=0x%08x\\n", $pc
finish
printf "OSCRESULT %u\\n", $r0
break Error_Handler
break HAL_WaitForInterrupt
continue
printf "STOPPING pc=0x%08x\\n", $pc
continue
printf "WAITING tick=%u\\n", *(unsigned int*){tick:#x}
continue
continue
continue
printf "WAITING tick=%u\\n", *(unsigned int*){tick:#x}
kill
quit
"""


def main():
    elf = os.path.abspath(sys.argv[1])
    qemu = tool("qemu-system-arm", "qemu-system-arm")
    gdb = tool("gdb-multiarch", "gdb-multiarch")
    work = tempfile.mkdtemp(prefix="tessarin-qemu-")
    sdata, edata = symbol(elf, "_sdata"), symbol(elf, "_edata")
    sbss, ebss = symbol(elf, "_sbss"), symbol(elf, "_ebss")
    ctors = symbol(elf, "_ZN12_GLOBAL__N_115runConstructorsEv")
    data_image = section_bytes(elf, ".data", work)
    poison = os.path.join(work, "poison.bin")
    with open(poison, "wb") as f:
        f.write(b"\xa5" * (ebss - sdata))

    port = free_port()
    usart3 = os.path.join(work, "usart3.log")
    qemu_log = os.path.join(work, "qemu.log")
    # USART3 is the board's third serial port; the gdb stub listens on loopback only.
    q = subprocess.Popen([qemu, "-M", "netduinoplus2", "-display", "none", "-monitor", "none",
                          "-serial", "null", "-serial", "null", "-serial", f"file:{usart3}",
                          "-S", "-gdb", f"tcp:127.0.0.1:{port}", "-d", "unimp", "-D", qemu_log,
                          "-kernel", elf], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    script = os.path.join(work, "boot.gdb")
    with open(script, "w") as f:
        f.write(GDB_SCRIPT.format(port=port, poison=poison, sdata=sdata, edata=edata, sbss=sbss,
                                  ebss=ebss, ctors=ctors, workdir=work,
                                  tick=symbol(elf, "_ZN12_GLOBAL__N_19m_nTickMsE")))
    try:
        try:
            out = subprocess.run([gdb, "-nx", "-batch", "-x", script, elf], capture_output=True,
                                 text=True, timeout=TIMEOUT_S).stdout
        except subprocess.TimeoutExpired as e:
            out = e.stdout.decode() if isinstance(e.stdout, bytes) else (e.stdout or "")
    finally:
        q.kill()
        q.wait()
    print(out)
    problems = []

    def found(pattern):
        m = re.search(pattern, out)
        if m is None:
            problems.append(f"gdb never printed {pattern!r}")
        return m

    reset = found(r"RESET pc=0x([0-9a-f]+) sp=0x([0-9a-f]+)")
    if reset:
        if int(reset.group(1), 16) != symbol(elf, "Reset_Handler") & ~1:
            problems.append("the core did not start at Reset_Handler")
        if int(reset.group(2), 16) != symbol(elf, "_estack"):
            problems.append("the initial stack pointer is not _estack")
    found(r"POISONED 0xa5a5a5a5")
    if found(r"CTORS pc="):
        with open(os.path.join(work, "ram_data.bin"), "rb") as f:
            if f.read() != data_image:
                problems.append(".data in RAM differs from its image in flash")
        with open(os.path.join(work, "ram_bss.bin"), "rb") as f:
            if any(f.read()):
                problems.append(".bss is not all zero before the constructors")
    if found(r"MAIN pc=0x([0-9a-f]+)"):
        with open(os.path.join(work, "ram_bss_main.bin"), "rb") as f:
            if not any(f.read()):
                problems.append("no static constructor wrote anything before main")
    clock = found(r"CLOCK SystemCoreClock=(\d+)")
    if clock and clock.group(1) != "16000000":
        problems.append("SystemCoreClock does not hold its initial value (HSI, 16 MHz)")
    found(r"OSCCONFIG pc=")
    result = found(r"OSCRESULT (\d+)")
    if result and result.group(1) != "3":
        problems.append("the oscillator start did not time out (HAL_TIMEOUT)")
    if found(r"STOPPING pc=0x([0-9a-f]+)"):
        if int(re.search(r"STOPPING pc=0x([0-9a-f]+)", out).group(1), 16) != \
                symbol(elf, "_Z13Error_Handlerv") & ~1:
            problems.append("the failed clock set-up did not stop in Error_Handler")
    # The SysTick runs and wakes every wait, but with interrupts masked its handler never
    # counts: the tick stands still across the waits.
    ticks = re.findall(r"WAITING tick=(\d+)", out)
    if len(ticks) != 2:
        problems.append("the stop loop did not wait for interrupts")
    elif ticks[0] != ticks[1]:
        problems.append("the firmware stops with interrupts unmasked (the tick kept counting)")
    with open(usart3, "rb") if os.path.exists(usart3) else open(os.devnull, "rb") as f:
        if f.read():
            problems.append("USART3 printed something although the clock set-up failed")
    if os.path.exists(qemu_log):
        with open(qemu_log) as f:
            rcc = [line.strip() for line in f if "RCC" in line]
        print(f"qemu saw {len(rcc)} accesses to the unmodelled RCC, first: {rcc[:3]}")
    for p in problems:
        print("FAIL:", p)
    shutil.rmtree(work, ignore_errors=True)
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
