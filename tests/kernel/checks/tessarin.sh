# Checks of the TESSARIN through the kernel's usbtmc and cdc_acm drivers (busybox sh in the VM).
# Environment: EXPECT_SERIAL (six digits), UNLOCK_CODE (the build's service unlock code),
# EXPECT_VERSION (the build's firmware version).
. /lib/harness.sh

SERIAL=${EXPECT_SERIAL:-}
UNLOCK=${UNLOCK_CODE:-7085}
IDN="\"TESSARIN-$SERIAL,${EXPECT_VERSION:-}\""
TMC=/dev/usbtmc0
ACM=/dev/ttyACM0
FLASH=134217728

# q CMD [TIMEOUT_MS]: a query over usbtmc read to its end (EOM), trailing line feed dropped
q() { tmc_tool query "$TMC" "$1" "${2:-15000}"; }
w() { tmc_tool write "$TMC" "$1"; }
expect() { # expect WHAT GOT WANT
	if [ "$2" = "$3" ]; then pass "$1: '$2'"; else fail "$1: got '$2', expected '$3'"; fi
}
# drain: reads the error queue until it is empty
drain() {
	n=0
	while [ $n -lt 20 ]; do
		e=$(q 'SYST:ERR?')
		case "$e" in '"0,'* | 0,*) return 0 ;; esac
		echo "error queue: $e"
		n=$((n + 1))
	done
	return 1
}
# block_ok FILE [COUNT]: FILE holds one definite-length block (of COUNT bytes) and a line feed
block_ok() {
	[ "$(head -c 1 "$1")" = "#" ] || return 1
	digits=$(dd if="$1" bs=1 skip=1 count=1 2>/dev/null)
	len=$(dd if="$1" bs=1 skip=2 count="$digits" 2>/dev/null)
	size=$(wc -c <"$1")
	echo "block: header #$digits$len, $size bytes in all"
	[ "$len" -eq "${2:-$len}" ] && [ "$size" -eq $((2 + digits + len + 1)) ] &&
		[ "$(tail -c 1 "$1" | hexdump -e '1/1 "%02x"')" = 0a ]
}

section "enumeration"
list_usb
dev=""
for d in /sys/bus/usb/devices/*; do
	[ "$(cat "$d/idVendor" 2>/dev/null)" = 1209 ] && [ "$(cat "$d/idProduct" 2>/dev/null)" = 0001 ] && dev=$d
done
if [ -n "$dev" ]; then
	expect "manufacturer string" "$(cat "$dev/manufacturer")" Quillmark
	expect "product string" "$(cat "$dev/product")" TESSARIN
	expect "serial-number string" "$(cat "$dev/serial")" "$SERIAL"
	expect "speed" "$(cat "$dev/speed")" 12
else
	fail "no device 1209:0001"
fi

section "drivers"
b=${dev##*/}
for i in "1.0 usbtmc" "1.1 cdc_acm" "1.2 cdc_acm"; do
	set -- $i
	drv=none
	[ -e "$dev/$b:$1/driver" ] && drv=$(basename "$(readlink "$dev/$b:$1/driver")")
	expect "interface $1 driver" "$drv" "$2"
done
[ -c $TMC ] && pass "$TMC exists" || fail "$TMC missing"
[ -c $ACM ] && pass "$ACM exists" || fail "$ACM missing"
echo "USB488 capabilities: $(tmc_tool caps $TMC)"

section "*IDN? over usbtmc and cdc_acm"
for n in 1 2; do expect "usbtmc *IDN? #$n" "$(q '*IDN?')" "$IDN"; done
expect "serial in *IDN? equals the USB serial string" \
	"$(q '*IDN?' | sed 's/^"TESSARIN-\([0-9]*\),.*/\1/')" "$(cat "$dev/serial")"
expect "ttyACM0 *IDN?" "$(acm_query $ACM '*IDN?' 15)" "$IDN"
expect "ttyACM0 PORT3 ON;*OPC?" "$(acm_query $ACM 'PORT3 ON;*OPC?' 15)" 1
expect "PORT3? over usbtmc after the serial port set it" "$(q 'PORT3?')" 1

section "replies longer than one packet"
q 'SYST:HELP:HEAD?' >/tmp/help
rc=$?
if [ $rc = 0 ] && block_ok /tmp/help &&
	grep -q '^\*IDN?/qonly/$' /tmp/help && [ "$(wc -c </tmp/help)" -gt 64 ]; then
	pass "help listing read to its end as one block ($(wc -c </tmp/help) bytes)"
else
	fail "help listing (rc $rc): $(head -c 80 /tmp/help | tr '\n' '|')"
fi
expect "*IDN? after the help listing" "$(q '*IDN?')" "$IDN"
w "SERV:UNL $UNLOCK"
# 450 bytes; 494 makes the transfer an exact multiple of the packet size (ends with a
# zero-length packet); 4077 fills the driver's first 4096-byte read exactly; 4500 needs two reads.
for count in 16 450 494 4077 4500; do
	q "SERV:MEM:READ? $FLASH,$count" >/tmp/mem
	rc=$?
	if [ $rc = 0 ] && block_ok /tmp/mem $count; then
		pass "SERV:MEM:READ? of $count bytes read as one block"
	else
		fail "SERV:MEM:READ? of $count bytes (rc $rc, $(wc -c </tmp/mem) bytes)"
	fi
	expect "NPOR? after the $count-byte block" "$(q 'NPOR?')" 6
done
drain && pass "error queue empty" || fail "error queue does not empty"

section "READ_STB"
w '*CLS'
expect "*OPC? after *CLS" "$(q '*OPC?')" 1
stb=$(tmc_tool stb $TMC)
expect "status byte with nothing pending" "$stb" 0
w 'FOO'
expect "*OPC? after a bad command" "$(q '*OPC?')" 1
stb=$(tmc_tool stb $TMC)
if [ -n "$stb" ] && [ $((stb & 4)) = 4 ]; then pass "status byte $stb has the error-queue bit"; else fail "status byte '$stb' after an error"; fi
expect "SYST:ERR?" "$(q 'SYST:ERR?')" '"-113,"Undefined header;FOO""'
stb=$(tmc_tool stb $TMC)
expect "status byte after the queue emptied" "$stb" 0

section "service request"
w '*CLS'
w '*SRE 4'
expect "*SRE?" "$(q '*SRE?')" 4
stb=$(tmc_tool srq $TMC 'FOO' 15000)
rc=$?
if [ $rc = 0 ] && [ $((stb & 0x44)) = $((0x44)) ]; then
	pass "SRQ after *SRE 4 and an error (poll POLLPRI), status byte $stb"
else
	fail "no SRQ by poll after an error (rc $rc, status byte '$stb')"
fi
w '*CLS'
if tmc_tool srq-wait $TMC 'FOO' 15000; then pass "second SRQ (WAIT_SRQ ioctl)"; else fail "no second SRQ"; fi
w '*SRE 0'
w '*CLS'
expect "*IDN? after the service requests" "$(q '*IDN?')" "$IDN"

section "a read that times out"
t1=$(cut -d' ' -f1 /proc/uptime)
if tmc_tool query $TMC '*OPC' 1000 >/tmp/timeout.out 2>/tmp/timeout.err; then
	fail "a command without reply was answered: $(cat /tmp/timeout.out)"
else
	pass "read without reply failed: $(cat /tmp/timeout.err) ($t1 -> $(cut -d' ' -f1 /proc/uptime) s)"
fi
expect "*IDN? after the timeout" "$(q '*IDN?')" "$IDN"
expect "NPOR? after the timeout" "$(q 'NPOR?')" 6
expect "PORT3? after the timeout" "$(q 'PORT3?')" 1
drain && pass "error queue empty after the timeout" || fail "error queue after the timeout"

section "clear"
if tmc_tool clear $TMC; then pass "USBTMC_IOCTL_CLEAR"; else fail "USBTMC_IOCTL_CLEAR"; fi
expect "*IDN? after clear" "$(q '*IDN?')" "$IDN"
w '*IDN?'
if tmc_tool clear $TMC; then pass "clear with a reply waiting"; else fail "clear with a reply waiting"; fi
expect "NPOR? after the cleared reply" "$(q 'NPOR?')" 6
expect "ttyACM0 *IDN? at the end" "$(acm_query $ACM '*IDN?' 15)" "$IDN"

section "a serial reply nobody reads"
# As `echo ... > /dev/ttyACM0`: the port is closed before the reply comes. USBTMC is answered
# meanwhile; once the device has given up on the reader (after a second) the next reader gets
# its own reply, no piece of the old one.
printf 'SYST:HELP:HEAD?\n' >$ACM
expect "usbtmc *IDN? while the serial reply waits" "$(q '*IDN?')" "$IDN"
sleep 2
expect "ttyACM0 *IDN? after the unread reply" "$(acm_query $ACM '*IDN?' 15)" "$IDN"

section "device restart while attached"
# The export keeps the import over a device reset and configures the restarted device itself:
# the /dev nodes stay and the drivers' pending URBs (usbtmc's interrupt URB, cdc_acm's reads)
# go on. A query sent while the device restarts may be lost, so the first answer is waited for.
w 'SYST:REST'
n=0
reply=""
while [ $n -lt 4 ] && [ "$reply" != "$IDN" ]; do
	reply=$(q '*IDN?' 5000)
	n=$((n + 1))
done
expect "*IDN? after SYST:REST ($n tries)" "$reply" "$IDN"
expect "NPOR? after the restart, in step" "$(q 'NPOR?')" 6
expect "PORT3? after the restart (not saved)" "$(q 'PORT3?')" 0
expect "*SRE? after the restart" "$(q '*SRE?')" 0
w '*SRE 4'
stb=$(tmc_tool srq $TMC 'FOO' 15000)
rc=$?
if [ $rc = 0 ]; then pass "SRQ after the restart, status byte $stb"; else fail "no SRQ after the restart (rc $rc)"; fi
w '*SRE 0'
w '*CLS'
expect "ttyACM0 *IDN? after the restart" "$(acm_query $ACM '*IDN?' 15)" "$IDN"
[ -c $TMC ] && [ -c $ACM ] && pass "/dev nodes kept over the restart" || fail "/dev nodes gone after the restart"

section "kernel log"
dmesg | grep -i -E 'usbtmc|cdc_acm|vhci|usb 1-1' | tail -30
if dmesg | grep -q -i -E 'cannot find a urb|invalid notification|USB disconnect'; then
	fail "the kernel logged a protocol fault or a disconnect"
else
	pass "no protocol fault or disconnect in the kernel log"
fi

summary
