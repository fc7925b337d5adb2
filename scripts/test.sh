#!/usr/bin/env bash
# Builds everything and runs every test: unit tests (plain and with ASan/UBSan), the target
# cross-compile check and the fuzzers. Ends with CTest's summary.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" test
build=${BUILD_DIR:-$root/build/test}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)"

# The build settings once with values other than the defaults (README "Build settings"): the
# tests that expect them, in a tree of their own without sanitizer twins.
other=$build-other-settings
settings_tests=(app_service_test app_storage_test app_switching_test engine_reply_test
                usb_descriptors_test system_enumeration_test system_usbtmc_transport_test tessarin-sim)
cmake -S "$root" -B "$other" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSARIN_SANITIZERS=OFF \
  -DTESSARIN_BENCH=OFF -DTESSARIN_SERVICE_UNLOCK_CODE=24680 -DTESSARIN_USB_VID=0x1234 \
  -DTESSARIN_USB_PID=0xABCD >/dev/null
cmake --build "$other" -j "$(nproc)" --target "${settings_tests[@]}"
settings_status=0
ctest --test-dir "$other" -j "$(nproc)" --output-on-failure \
  -R '^(app_service_test|app_storage_test|app_switching_test|engine_reply_test|usb_descriptors_test|system\.enumeration_test|system\.usbtmc_transport_test|firmware\.cross_compile|clients\.(tools|pyvisa))\.?' \
  || { settings_status=$?; echo "tests with other build settings FAILED (tree $other)"; }

cd "$build"
ctest -j "$(nproc)" --output-on-failure --timeout 1500 "$@"
exit $settings_status
