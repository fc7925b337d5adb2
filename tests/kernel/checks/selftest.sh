# Self-test checks (run inside the VM by busybox sh) for fake_usbtmc_device.py.
. /lib/harness.sh

EXPECT_IDN=${EXPECT_IDN:-FAKE,USBTMC,0,1}

section "USB enumeration"
list_usb
if grep -qx 'Fake USBTMC' /sys/bus/usb/devices/*/product 2>/dev/null; then
	pass "device enumerated (product 'Fake USBTMC')"
else
	fail "no USB device with product 'Fake USBTMC'"
fi

section "usbtmc driver binding"
ls /sys/bus/usb/drivers/usbtmc
if ls /sys/bus/usb/drivers/usbtmc | grep -q ':'; then
	pass "usbtmc bound to $(ls /sys/bus/usb/drivers/usbtmc | grep ':' | tr '\n' ' ')"
else
	fail "usbtmc is bound to no interface"
fi

section "USBTMC *IDN? on /dev/usbtmc0"
if [ -c /dev/usbtmc0 ]; then
	for n in 1 2; do
		reply=$(tmc_query /dev/usbtmc0 '*IDN?')
		echo "IDN-REPLY-BEGIN"
		printf '%s\n' "$reply"
		echo "IDN-REPLY-END"
		if [ "$reply" = "$EXPECT_IDN" ]; then
			pass "*IDN? #$n answered '$reply'"
		else
			fail "*IDN? #$n answered '$reply', expected '$EXPECT_IDN'"
		fi
	done
else
	fail "/dev/usbtmc0 missing"
fi

# A query the device does not answer: the read must time out (usbtmc's 5 s),
# the host unlinks the bulk-IN URB, and the next *IDN? must still work.
if [ "${SELFTEST_TIMEOUT_CHECK:-1}" = 1 ] && [ -c /dev/usbtmc0 ]; then
	section "USBTMC read timeout and recovery"
	t1=$(cut -d' ' -f1 /proc/uptime)
	reply=$(tmc_query /dev/usbtmc0 'NOSUCH?' 10)
	rc=$?
	t2=$(cut -d' ' -f1 /proc/uptime)
	echo "unanswered query: rc=$rc reply='$reply' ($t1 -> $t2 s)"
	if [ -z "$reply" ]; then pass "unanswered query timed out"; else fail "unexpected reply '$reply'"; fi
	reply=$(tmc_query /dev/usbtmc0 '*IDN?')
	if [ "$reply" = "$EXPECT_IDN" ]; then pass "*IDN? after timeout: '$reply'"; else fail "*IDN? after timeout: '$reply'"; fi
fi

section "CDC-ACM *IDN? on /dev/ttyACM0"
if [ -c /dev/ttyACM0 ]; then
	reply=$(acm_query /dev/ttyACM0 '*IDN?' 3)
	echo "ACM-REPLY-BEGIN"
	printf '%s\n' "$reply"
	echo "ACM-REPLY-END"
	if [ -n "$reply" ]; then pass "ttyACM0 answered '$reply'"; else fail "no answer on ttyACM0"; fi
elif [ "${REQUIRE_ACM:-0}" = 1 ]; then
	fail "/dev/ttyACM0 missing"
else
	skip "/dev/ttyACM0 not present (the fake device has no CDC-ACM interface)"
fi

summary
