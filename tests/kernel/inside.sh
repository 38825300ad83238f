#!/bin/bash
# Runs inside the kernel test's virtual machine, chrooted into the host's root (read-only): loads the
# USB gadget and HID modules of the booted kernel, presents tests/kernel/board.json's bridges as USB
# devices and runs the plain build's programs over every path a user has. Prints one line per check,
# "RESULT PASS|FAIL <kernel> <path> <check> [why]"; exits 1 when any check failed.
#   KERNEL_DIR  the unpacked kernel package (its lib/modules)
#   BUILD_DIR   the build whose programs run
set -u
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
bin=$BUILD_DIR/bin
scenario=$here/board.json
release=$(uname -r)
export PYTHONPATH=$BUILD_DIR/python LD_LIBRARY_PATH=$bin bin release KERNEL_DIR here
failures=0
log=/tmp/check.log

result() {  # PASS|FAIL path check [why]
  [ "$1" = FAIL ] && failures=$((failures + 1))
  echo "RESULT $1 $release $2 $3${4:+ $4}"
}

# check PATH NAME SECONDS COMMAND...: the command within its time, its output kept for a closer look.
check() {
  local path=$1 name=$2 limit=$3
  shift 3
  local t0=$SECONDS code=0
  if declare -F "$1" > /dev/null; then  # a check of several steps, written as a function here
    timeout "$limit" bash -c "$(declare -f wait_for usb_serial_of_hid hidraw_of udc_file udc_of serve_up "$1"); \"\$@\"" _ "$@" > "$log" 2>&1 || code=$?
  else
    timeout "$limit" "$@" > "$log" 2>&1 || code=$?
  fi
  if [ $code -eq 0 ]; then
    result PASS "$path" "$name" "($((SECONDS - t0)) s)"
    return 0
  fi
  result FAIL "$path" "$name" "(status $code, $((SECONDS - t0)) s) $(grep -v '^\s*$' "$log" | tail -n 2 | tr '\n' ' ' | cut -c1-300)"
  # What the bridges' drivers said meanwhile: hid-cp2112 warns when a transfer stayed busy through
  # its status requests, but not when an answer came later than its 50 ms wait.
  echo "NOTE $release drivers during the failed check: $(dmesg | tail -n 6 | grep -Ei 'cp2112|ft260|hid' | tr '\n' '|' | cut -c1-400)"
  return 1
}

# A note for the log of a known difference between our stand-in and the kernel's driver.
note() { echo "NOTE $release $*"; }

started=$(date +%s)
# serve listens on 127.0.0.1: the guest's loopback comes up with nothing else to do it.
ip link set lo up || echo "ERROR the loopback interface did not come up"
modprobe -d "$KERNEL_DIR" -a configfs libcomposite usb_f_fs hid usbhid hid-cp2112 hid-ft260 i2c-dev 2>&1 | head -5
modprobe -d "$KERNEL_DIR" dummy_hcd num=3 || { echo "ERROR dummy_hcd did not load"; exit 1; }
mountpoint -q /sys/kernel/config || mount -t configfs none /sys/kernel/config
mkdir -p /run/vantrel-gadget

"$bin/vantrel_vboard_gadget" "$scenario" > /tmp/gadget.log 2>&1 &
gadget=$!
for _ in $(seq 1 300); do grep -q '^ready' /tmp/gadget.log && break; kill -0 $gadget 2>/dev/null || break; sleep 0.1; done
grep -q '^ready' /tmp/gadget.log || { echo "ERROR the gadget did not start: $(tail -n 3 /tmp/gadget.log)"; exit 1; }

# hidraw and i2c-N by the bridge's USB serial number: their numbers may change from boot to boot.
# The HID device sits on the USB interface, whose device holds the serial number.
usb_serial_of_hid() { cat "$(dirname "$(dirname "$(readlink -f "$1")")")/serial" 2>/dev/null; }
hidraw_of() {  # SERIAL
  local h
  for h in /sys/class/hidraw/hidraw*; do
    [ "$(usb_serial_of_hid "$h/device")" = "$1" ] && { basename "$h"; return 0; }
  done
  return 1
}
i2c_of() {  # SERIAL: the adapter a kernel driver made for that bridge
  local a
  for a in /sys/bus/i2c/devices/i2c-*; do
    [ "$(usb_serial_of_hid "$(dirname "$(readlink -f "$a")")")" = "$1" ] && { basename "$a" | sed 's/^i2c-//'; return 0; }
  done
  return 1
}
wait_for() {  # SECONDS COMMAND...: by the clock, since each try costs time of its own under emulation
  local end=$((SECONDS + $1))
  shift
  while [ $SECONDS -lt $end ]; do "$@" > /dev/null 2>&1 && return 0; sleep 0.2; done
  "$@" > /dev/null 2>&1
}
# hid-ft260 gives its bridge no hidraw on newer kernels; its I2C adapter is what counts here.
for serial in FT0001 CP0001 CP0002; do
  wait_for 30 i2c_of $serial || echo "ERROR the kernel's driver made no I2C adapter for $serial: $(dmesg | tail -n 5 | tr '\n' ' ')"
done
echo "NOTE $release bridges up after $(($(date +%s) - started)) s: FT0001 $(hidraw_of FT0001) i2c-$(i2c_of FT0001), CP0001 $(hidraw_of CP0001) i2c-$(i2c_of CP0001), CP0002 (version 1) $(hidraw_of CP0002) i2c-$(i2c_of CP0002)"

# The gadget of a bridge (by serial) and its controller, from what the gadget program printed.
udc_file() { echo "/sys/kernel/config/usb_gadget/$(sed -n "s/^gadget [^ ]* $1 (\([^)]*\)).*/\1/p" /tmp/gadget.log | head -n1)/UDC"; }
udc_of() { sed -n "s/^gadget [^ ]* $1 .* bound to \(.*\)$/\1/p" /tmp/gadget.log | head -n1; }
replug() {  # SERIAL
  echo > "$(udc_file "$1")"
  sleep 0.5
  udc_of "$1" > "$(udc_file "$1")"
}

# The PDs the scenario puts on each board: port and class, powered.
expected_ft='{"2": 4, "6": 2}'
expected_cp='{"1": 3, "5": 4}'
expected_cp1='{"3": 1}'

# A full image of the chip's firmware, made fresh: an image header and 16 KiB of code bytes.
image=/tmp/full_image.c
export image
python3 - "$image" <<'EOF'
import random, sys
random.seed(8814)
# The virtual chip boots an image as the firmware revision and micro version of its last two bytes.
body = [random.randrange(256) for _ in range(16 * 1024 - 2)] + [0x1A, 0x03]
rows = ",\n".join("    " + ", ".join(f"0x{b:02X}" for b in body[i:i + 12]) for i in range(0, len(body), 12))
open(sys.argv[1], "w").write(
    "#include <stdint.h>\nconst uint8_t px881x_firmware_info[] = {0x45, 0x1A, 0x60, 0x03};\n"
    f"const uint8_t px881x_firmware_image[] = {{\n{rows}\n}};\n")
EOF

# The checks of one path: PATH (its name), EXPECTED (ports and classes), then the options that pick it.
run_path() {
  local path=$1 expected=$2
  shift 2
  local sel=("$@")
  check "$path" list 30 "$bin/vantrel" "${sel[@]}" list || true
  if timeout 30 "$bin/vantrel" "${sel[@]}" status --json > /tmp/status.json 2> "$log"; then
    if python3 - /tmp/status.json "$expected" > "$log" 2>&1 <<'EOF'
import json, sys
status = json.load(open(sys.argv[1]))
expected = {int(k): v for k, v in json.loads(sys.argv[2]).items()}
got = {p["port"]: p["class"] for p in status["ports"] if p["powered"]}
if set(got) != set(expected) or any(str(expected[n]) not in str(got[n]) for n in got):
    sys.exit(f"powered ports and classes {got}, expected {expected}")
EOF
    then result PASS "$path" "status --json"; else result FAIL "$path" "status --json" "$(tail -n 1 "$log")"; fi
  else
    result FAIL "$path" "status --json" "$(tail -n 1 "$log")"
  fi
  if check "$path" set 30 "$bin/vantrel" "${sel[@]}" set timing.tstart T_30_MS --quad 1; then
    check "$path" get 30 sh -c "\"$bin/vantrel\" $(printf '%q ' "${sel[@]}") get timing.tstart --quad 1 | grep -q T_30_MS" || true
  else
    result FAIL "$path" get "(not run: set failed)"
  fi
  check "$path" "watch --count" 60 "$bin/vantrel" "${sel[@]}" watch --count 3 --interval 0.2 --jsonl - || true
  check "$path" flash 120 "$bin/vantrel" "${sel[@]}" flash "$image" || true
  local py_sel=""
  case "$path" in
    i2c-*) py_sel="bus='${sel[1]}'" ;;
    *) py_sel="serial='${sel[1]}'" ;;
  esac
  # A CP2112 drives the chip's reset line from its GPIO, through the kernel's GPIO chip on i2c-dev.
  local reset=""
  case "$path" in *CP2112*) reset="chip.hw_reset_pse()" ;; esac
  check "$path" "import vantrel + snapshot" 60 python3 -c "
import vantrel
with vantrel.open('PX8814', 0x20, $py_sel) as chip:
    $reset
    s = chip.snapshot()
    print(len(s.ports), 'ports')
" || true
}

# i2c-dev through the kernel's drivers: hid-cp2112 (its GPIO reset line found from the adapter) and
# hid-ft260. The CP2112 of version 1 takes no write-then-read pair from its driver.
run_path i2c-dev-CP2112 "$expected_cp" --bus "/dev/i2c-$(i2c_of CP0001)"
run_path i2c-dev-CP2112v1 "$expected_cp1" --bus "/dev/i2c-$(i2c_of CP0002)"
run_path i2c-dev-FT260 "$expected_ft" --bus "/dev/i2c-$(i2c_of FT0001)"
# A firmware stream in packets longer than hid-ft260 carries as one transaction (60 bytes, the
# register included, before 6.2; 120 from 6.2) is refused before the chips are touched, never sent
# in pieces the chip would take as several writes (6.1) or that fail half-way (6.12); the largest
# packet it carries goes through.
long_packets() {  # ADAPTER
  local largest=119
  case $release in [1-5].*|6.[01].*) largest=59 ;; esac
  if "$bin/vantrel" --bus "$1" flash "$image" --packet-size 128 > /tmp/long.out 2>&1; then
    echo "a packet of 128 bytes went through $(uname -r)'s hid-ft260: $(tail -n 1 /tmp/long.out)"
    return 1
  fi
  grep -q "Packet size 128 greater than maximum $largest" /tmp/long.out || { tail -n 2 /tmp/long.out; return 1; }
  grep -q 'interrupted' /tmp/long.out && { echo "refused only after the chips were touched: $(cat /tmp/long.out)"; return 1; }
  "$bin/vantrel" --bus "$1" flash "$image" --packet-size $largest
}
check i2c-dev-FT260 "flash in the largest packets, longer ones refused" 120 long_packets "/dev/i2c-$(i2c_of FT0001)" || true
# Neither bridge's driver reads the adapter time-out (I2C_TIMEOUT): the option that would set it
# is refused on their adapters with the bound each driver keeps itself.
timeout_refused() {  # ADAPTER
  if I2CDEV_TIMEOUT_MS=200 "$bin/i2cdev_child" "$1" > /tmp/timeout.out 2>&1; then
    echo "i2c_timeout_ms was taken on $1, where it bounds nothing: $(cat /tmp/timeout.out)"
    return 1
  fi
  grep -q 'i2c_timeout_ms does not apply' /tmp/timeout.out && grep -q 'ETIMEDOUT after' /tmp/timeout.out ||
    { cat /tmp/timeout.out; return 1; }
}
check i2c-dev-CP2112 "i2c_timeout_ms refused with the driver's bound" 30 timeout_refused "/dev/i2c-$(i2c_of CP0001)" || true
check i2c-dev-FT260 "i2c_timeout_ms refused with the driver's bound" 30 timeout_refused "/dev/i2c-$(i2c_of FT0001)" || true
# A bench program finds a kernel-held bridge by itself when no USB bridge is seen through hidapi;
# it resets the chip through the CP2112's GPIO line, found from the adapter's device.
bench_i2c() {
  VANTREL_HIDAPI=$bin/libvantrel_vboard_hidapi.so VANTREL_VBOARD=$here/no_usb.json \
    timeout -s INT 6 "$bin/fourpair_watch" < /dev/null > /tmp/bench.out 2>&1
  grep -q 'Done!' /tmp/bench.out && ! grep -q 'Error' /tmp/bench.out || { tail -n 3 /tmp/bench.out; return 1; }
}
check i2c-dev bench 40 bench_i2c || true

# hidraw with Debian's libhidapi-hidraw0. The CP2112 keeps hid-cp2112 bound (input reports reach
# hidraw too).
export VANTREL_HIDAPI=libhidapi-hidraw.so.0
run_path hidraw-CP2112 "$expected_cp" --serial CP0001
# A pulled bridge: the gadget leaves the bus under a running watch, which ends with its error; serve
# reports the chip down and, once the gadget is back, up again.
pulled() {  # SERIAL
  local file udc
  file=$(udc_file "$1")
  udc=$(udc_of "$1")
  "$bin/vantrel" --serial "$1" watch --interval 0.2 --jsonl - > /tmp/watch.out 2> /tmp/watch.err &
  local w=$!
  wait_for 30 sh -c '[ $(wc -l < /tmp/watch.out) -ge 2 ]' || { echo "watch gave no records: $(cat /tmp/watch.err); list: $("$bin/vantrel" list 2>&1 | tr '\n' ' ')"; kill $w; return 1; }
  echo > "$file"
  local code=0
  for _ in $(seq 1 300); do kill -0 $w 2>/dev/null || break; sleep 0.1; done
  if kill -0 $w 2>/dev/null; then kill $w; echo "$udc" > "$file"; echo "watch kept running after the pull"; return 1; fi
  wait $w || code=$?
  echo "$udc" > "$file"
  wait_for 30 hidraw_of "$1"
  [ $code -ne 0 ] && grep -q 'Error' /tmp/watch.err || { echo "watch ended with $code: $(cat /tmp/watch.err)"; return 1; }
  echo "watch ended: $(cat /tmp/watch.err)"
}
check hidraw-CP2112 "pulled bridge ends watch" 60 pulled CP0001 || true
serve_up() { curl -s "http://127.0.0.1:$1/metrics" | grep -Eq "^vantrel_up(\{[^}]*\})? $2\$"; }
serve_down_and_back() {  # SERIAL PORT
  local file udc
  file=$(udc_file "$1")
  udc=$(udc_of "$1")
  "$bin/vantrel" --serial "$1" serve --listen "127.0.0.1:$2" --interval 0.3 > /tmp/serve.out 2>&1 &
  local s=$! ok=0
  if wait_for 40 serve_up "$2" 1; then
    echo > "$file"
    if wait_for 40 serve_up "$2" 0; then
      echo "$udc" > "$file"
      wait_for 60 serve_up "$2" 1 && ok=1 || echo "serve did not report the chip back up"
    else
      echo "$udc" > "$file"
      echo "serve did not report the chip down"
    fi
  else
    echo "serve never reported the chip up: $(tail -n 3 /tmp/serve.out | tr '\n' ' '); metrics: $(curl -s "http://127.0.0.1:$2/metrics" 2>&1 | grep -m1 '^vantrel_up'; curl -sS -o /dev/null -w '%{http_code}' "http://127.0.0.1:$2/metrics" 2>&1)"
  fi
  kill $s 2>/dev/null
  wait $s 2>/dev/null
  [ $ok -eq 1 ]
}
check hidraw-CP2112 "serve down and back" 150 serve_down_and_back CP0001 8611 || true

# libusb with Debian's libhidapi-libusb0: hidapi detaches the kernel's driver while it holds the bridge.
export VANTREL_HIDAPI=libhidapi-libusb.so.0
run_path libusb-FT260 "$expected_ft" --serial FT0001
run_path libusb-CP2112 "$expected_cp" --serial CP0001

export VANTREL_HIDAPI=libhidapi-hidraw.so.0
# A bench program for a few seconds: it configures the chip, then redraws the ports until Ctrl+C.
bench() {
  timeout -s INT 6 "$bin/fourpair_watch" < /dev/null > /tmp/bench.out 2>&1
  grep -q 'Done!' /tmp/bench.out && ! grep -q 'Error' /tmp/bench.out || { tail -n 3 /tmp/bench.out; return 1; }
}
check hidraw bench 30 bench || true


# While hid-ft260 holds the FT260, its I2C input reports do not reach hidraw (6.1) or it has no hidraw
# at all (6.12), so the FT260 is plugged in again for hid-generic, as for a user who keeps hid-ft260
# off it; the hid module's ignore_special_drivers lets hid-generic take a bridge that has a driver of
# its own.
# rmmod, not modprobe -r: that would take usbhid too, which hid-ft260 depends on, and every HID
# device with it.
rmmod hid_ft260
modprobe -d "$KERNEL_DIR" hid-generic 2>/dev/null
echo 1 > /sys/module/hid/parameters/ignore_special_drivers
replug FT0001
wait_for 20 hidraw_of FT0001 || echo "ERROR no hidraw for the FT260 under hid-generic"
echo "NOTE $release FT260 now under $(basename "$(readlink -f "/sys/class/hidraw/$(hidraw_of FT0001)/device/driver")")"
run_path hidraw-FT260 "$expected_ft" --serial FT0001
if ! hidraw_of FT0001 > /dev/null; then
  echo "NOTE $release hidraw: $(ls /sys/class/hidraw | tr '\n' ' '); HID devices: $(for d in /sys/bus/hid/devices/*; do echo -n "$(basename "$d")->$(basename "$(readlink -f "$d/driver")") "; done)"
  echo "NOTE $release dmesg: $(dmesg | tail -n 8 | tr '\n' '|')"
fi
check hidraw-FT260 "pulled bridge ends watch" 60 pulled FT0001 || true
unset VANTREL_HIDAPI

echo "NOTE $release checks took $(($(date +%s) - started)) s"
kill $gadget 2>/dev/null
[ $failures -eq 0 ]
