#!/usr/bin/python3
"""Boots tessarin.elf on qemu's netduinoplus2 (an STM32F405: the same Cortex-M4F core and USART
blocks, but no model of the clock controller) under qemu's gdb stub, and checks with
gdb-multiarch that the reset handler copies .data, clears .bss (RAM is filled with a pattern
first), runs the static constructors, enters main, starts the watchdog and reaches the clock
set-up, whose crystal start then fails because no ready flag ever comes: the firmware must say
so on USART3 (on the internal oscillator's clock), naming the step, and keep running with the
tick going (flashing the LED) until the watchdog restarts it. qemu models no independent
watchdog, so the restart itself is shown on the simulated board (tests/system).

With `--trace`, gdb stands in for what qemu does not model (the clock controller's ready
flags, the RTC's init mode, the unique ID in system memory) and lets the firmware run on: the
trace log must come out of USART3 (qemu's third serial port) with the start-up banner, the
identity line and time-stamped lines, up to the start-up timer test, which fails there because
qemu's TIM5 does not count at the core clock.

With `--stack-guard`, gdb moves the stack pointer to just above the stack's guard region at
main's entry: main's first push must fault in the MPU region, and the fault handler must run
(on a stack of its own), report a stack overflow to HAL_FatalFault and reset the chip.

With `--damaged`, gdb flips one byte of the image in flash before the core starts: the
firmware's check of its image record must stop it in Error_Handler before HAL_Init, before the
watchdog and the clock set-up, and stay there."""
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile

TIMEOUT_S = 120
DAMAGED_WAIT_S = 5
DAMAGED_AT = 0x08004000  # a byte of the code, well inside the image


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


# HAL_RCC_OscConfig's breakpoint is a temporary one: it runs with the tick going, and a second
# stop there would end `finish` early and leave its argument in r0 instead of the result.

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
tbreak HAL_RCC_OscConfig
continue
printf "CTORS pc=0x%08x\\n", $pc
dump binary memory {workdir}/ram_data.bin {sdata:#x} {edata:#x}
dump binary memory {workdir}/ram_bss.bin {sbss:#x} {ebss:#x}
continue
printf "MAIN pc=0x%08x\\n", $pc
printf "VTOR 0x%08x\\n", *(unsigned int*)0xE000ED08
printf "CLOCK SystemCoreClock=%u\\n", SystemCoreClock
dump binary memory {workdir}/ram_bss_main.bin {sbss:#x} {ebss:#x}
tbreak HAL_IWDG_Init
continue
printf "WATCHDOG pc=0x%08x\\n", $pc
continue
printf "OSCCONFIG pc=0x%08x\\n", $pc
finish
printf "OSCRESULT %u\\n", $r0
tbreak Error_Handler
tbreak *{failure:#x}
continue
printf "FAILURE pc=0x%08x step=%u\\n", $pc, $r0
break HAL_Delay
continue
printf "FLASHING tick=%u\\n", *(unsigned int*){tick:#x}
continue
continue
continue
printf "FLASHING tick=%u\\n", *(unsigned int*){tick:#x}
kill
quit
"""


# What qemu lacks, answered at the function boundary: (function, value it returns).
TRACE_STUBS = [("HAL_RCC_OscConfig", "0"), ("HAL_PWR_WaitVoltageScaling", "0"),
               ("HAL_RCCEx_PeriphCLKConfig", "0"),
               ("HAL_RTC_Init", "0"), ("HAL_GetUIDw0", "0x00390041"),
               ("HAL_GetUIDw1", "0x3438510F"), ("HAL_GetUIDw2", "0x20313756")]


def trace_script(port):
    lines = ["set pagination off", "set confirm off", f"target remote 127.0.0.1:{port}"]
    for function, value in TRACE_STUBS:
        lines += [f"break {function}", "commands", "  silent", f"  return {value}", "  continue",
                  "end"]
    # The clock configuration would have set the core clock the rest of the firmware divides.
    lines += ["break HAL_RCC_ClockConfig", "commands", "  silent",
              "  set var SystemCoreClock = 144000000", "  return 0", "  continue", "end",
              "break Error_Handler", "break _Error_Handler", "break HardFault_Handler",
              "break Default_Handler", "continue", "printf \"STOPPED\\n\"", "bt 4", "kill",
              "quit"]
    return "\n".join(lines) + "\n"


GUARD_SCRIPT = """
set pagination off
set confirm off
target remote 127.0.0.1:{port}
break main
continue
set var $sp = {guard_end:#x} + 8
printf "GUARDED sp=0x%08x\\n", $sp
delete
break HAL_FatalFault
break HAL_NVIC_SystemReset
continue
printf "FATAL kind=%u sp=0x%08x\\n", $r0, $sp
continue
printf "RESETTING\\n"
break Reset_Handler
continue
printf "RESTARTED pc=0x%08x\\n", $pc
kill
quit
"""


DAMAGED_SCRIPT = """
set pagination off
set confirm off
target remote 127.0.0.1:{port}
printf "BEFORE 0x%02x\\n", *(unsigned char*){at:#x}
set var *(unsigned char*){at:#x} = *(unsigned char*){at:#x} ^ 0xff
printf "AFTER 0x%02x\\n", *(unsigned char*){at:#x}
break Error_Handler
break HAL_Init
break HAL_IWDG_Init
continue
printf "STOPPED\\n"
bt 2
printf "SLEEPING\\n"
continue
printf "WOKE\\n"
kill
quit
"""


def check_damaged(out):
    problems = []
    before = re.search(r"BEFORE 0x([0-9a-f]+)", out)
    after = re.search(r"AFTER 0x([0-9a-f]+)", out)
    if not before or not after or int(before.group(1), 16) ^ int(after.group(1), 16) != 0xFF:
        problems.append("gdb could not damage the image in flash")
    stop = re.search(r"STOPPED\n#0\s+(?:0x[0-9a-f]+ in )?(\S+)", out)
    if stop is None or stop.group(1) != "Error_Handler":
        problems.append("the damaged image did not stop in Error_Handler first: "
                        + (stop.group(1) if stop else "no stop at all"))
    if "WOKE" in out:
        problems.append("the damaged image went on past Error_Handler")
    return problems


def check_guard(out, elf):
    problems = []
    if re.search(r"GUARDED sp=", out) is None:
        problems.append("gdb never reached main")
    fatal = re.search(r"FATAL kind=(\d+) sp=0x([0-9a-f]+)", out)
    if fatal is None:
        problems.append("the push into the guard did not reach HAL_FatalFault")
    else:
        if fatal.group(1) != "1":
            problems.append(f"the fault was reported as kind {fatal.group(1)}, not a stack overflow")
        if int(fatal.group(2), 16) <= symbol(elf, "__stack_guard_end"):
            problems.append("the fault handler ran on the overflowed stack")
    if re.search(r"RESETTING", out) is None:
        problems.append("the fault did not request a system reset")
    restarted = re.search(r"RESTARTED pc=0x([0-9a-f]+)", out)
    if restarted is None or int(restarted.group(1), 16) != symbol(elf, "Reset_Handler") & ~1:
        problems.append("the chip did not start again at Reset_Handler")
    return problems


def check_trace(out, usart3, version):
    problems = []
    with open(usart3, "rb") if os.path.exists(usart3) else open(os.devnull, "rb") as f:
        text = f.read().decode("latin-1")
    print("USART3:\n" + text)
    expected = [(r"\|_   _\|", "the start-up banner"),
                (r"TESSARIN-\d{6}, FW-Version: %s, Restart:  0  \r\n" % re.escape(version),
                 "the identity line"),
                (r"^ +\d+\.\d\d ms \( +\d+\.\d\d ms\)  \S", "a time-stamped line")]
    for pattern, what in expected:
        if re.search(pattern, text, re.MULTILINE) is None:
            problems.append(f"USART3 lacks {what}")
    # Where it stops depends on qemu's timer rates: the timer test's assertion, or the USB
    # controller's reset, which qemu does not model either. Both are the firmware's fatal stops.
    stop = re.search(r"STOPPED\n#0\s+(?:0x[0-9a-f]+ in )?(\S+)", out)
    if stop is None or stop.group(1) not in ("Error_Handler", "_Error_Handler"):
        problems.append("the firmware did not end in one of its fatal stops: "
                        + (stop.group(1) if stop else "no stop at all"))
    return problems


def verdict(problems, work):
    for p in problems:
        print("FAIL:", p)
    shutil.rmtree(work, ignore_errors=True)
    sys.exit(1 if problems else 0)


def main():
    trace = "--trace" in sys.argv[1:]
    guard = "--stack-guard" in sys.argv[1:]
    damaged = "--damaged" in sys.argv[1:]
    # The version the image was built with (its identity line shows it).
    version = next((a.split("=", 1)[1] for a in sys.argv[1:] if a.startswith("--version=")), None)
    elf = os.path.abspath([a for a in sys.argv[1:] if not a.startswith("--")][0])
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
        if trace:
            f.write(trace_script(port))
        elif damaged:
            f.write(DAMAGED_SCRIPT.format(port=port, at=DAMAGED_AT))
        elif guard:
            f.write(GUARD_SCRIPT.format(port=port, guard_end=symbol(elf, "__stack_guard_end")))
        else:
            f.write(GDB_SCRIPT.format(port=port, poison=poison, sdata=sdata, edata=edata, sbss=sbss,
                                      ebss=ebss, ctors=ctors, workdir=work,
                                      failure=symbol(elf, "_Z12clockFailure9ClockStep") & ~1,
                                      tick=symbol(elf, "_ZN12_GLOBAL__N_19m_nTickMsE")))
    # A damaged image sleeps for good: a few seconds show it does not go on.
    timeout = DAMAGED_WAIT_S if damaged else TIMEOUT_S
    try:
        try:
            out = subprocess.run([gdb, "-nx", "-batch", "-x", script, elf], capture_output=True,
                                 text=True, timeout=timeout).stdout
        except subprocess.TimeoutExpired as e:
            out = e.stdout.decode() if isinstance(e.stdout, bytes) else (e.stdout or "")
    finally:
        q.kill()
        q.wait()
    print(out)
    if damaged:
        verdict(check_damaged(out), work)
    if guard:
        verdict(check_guard(out, elf), work)
    if trace:
        verdict(check_trace(out, usart3, version), work)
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
    # Entered from a bootloader, address 0 may alias system memory: the table is set by address.
    vtor = found(r"VTOR 0x([0-9a-f]+)")
    if vtor and int(vtor.group(1), 16) != symbol(elf, "g_vectorTable"):
        problems.append("VTOR does not hold the vector table's address")
    clock = found(r"CLOCK SystemCoreClock=(\d+)")
    if clock and clock.group(1) != "16000000":
        problems.append("SystemCoreClock does not hold its initial value (HSI, 16 MHz)")
    # The watchdog runs before the clock tree, so a clock failure ends in a restart.
    watchdog = found(r"WATCHDOG pc=")
    oscconfig = found(r"OSCCONFIG pc=")
    if watchdog and oscconfig and watchdog.start() > oscconfig.start():
        problems.append("the watchdog was not started before the clock set-up")
    result = found(r"OSCRESULT (\d+)")
    if result and result.group(1) != "3":
        problems.append("the oscillator start did not time out (HAL_TIMEOUT)")
    failure = found(r"FAILURE pc=0x([0-9a-f]+) step=(\d+)")
    if failure:
        if int(failure.group(1), 16) != symbol(elf, "_Z12clockFailure9ClockStep") & ~1:
            problems.append("the failed clock set-up did not go to clockFailure")
        elif failure.group(2) != "1":
            problems.append(f"clockFailure named step {failure.group(2)}, not the crystal (1)")
    # The failure path keeps the core running with interrupts on: the tick counts across the
    # LED's flashes (which only the watchdog ends).
    ticks = re.findall(r"FLASHING tick=(\d+)", out)
    if len(ticks) != 2:
        problems.append("the failure path did not flash the LED")
    elif int(ticks[1]) <= int(ticks[0]):
        problems.append("the tick stood still in the failure path (interrupts masked)")
    with open(usart3, "rb") if os.path.exists(usart3) else open(os.devnull, "rb") as f:
        text = f.read().decode("latin-1")
    print("USART3:\n" + text)
    if re.search(r"^Clock failure \(0x001a\): HSE crystal not ready; on HSI 16 MHz, the "
                 r"watchdog restarts\r$", text, re.MULTILINE) is None:
        problems.append("USART3 lacks the line naming the failed crystal start")
    if os.path.exists(qemu_log):
        with open(qemu_log) as f:
            rcc = [line.strip() for line in f if "RCC" in line]
        print(f"qemu saw {len(rcc)} accesses to the unmodelled RCC, first: {rcc[:3]}")
    verdict(problems, work)


if __name__ == "__main__":
    main()
