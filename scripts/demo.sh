#!/usr/bin/env bash
# The chassis demo: creates the modular chassis in a temporary root (modular_reboot: the default
# chassis whose line cards boot through POST-code scripts), runs it with reboots on a clock 20 times
# real time (directory daemon, chassis clock, slotwarden on every card), waits until every card is
# up, shows the chassis with swd_client_tool as an operator sees it, warm-resets a line card from
# the master route processor and shows it reboot (its daemon stopped, its boot replayed, a new
# daemon) and come back through its states to CARD_READY, shows the master's inventory and the
# card's event history as the management agent reads them (swd_mgmt), upgrades that line card's
# I/O FPGA through the card's FPD driver with its progress, shows the master's OIR history, and
# stops everything.
# BUILD names the build folder (default: build); DEMO_KEEP=1 keeps the chassis folder afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build}
bin=$build/bin
wait_s=${DEMO_WAIT:-60}

missing=()
for p in swd_sim swd_dsd swd_trace slotwarden swd_client_tool swd_mgmt swd_fpd_drv swd_fpd_image; do
  [ -x "$bin/$p" ] || missing+=("$bin/$p")
done
if [ ${#missing[@]} -ne 0 ]; then
  echo "demo: not built: ${missing[*]}"
  echo "demo: build with 'make build' (or 'scripts/build.sh sim') first."
  exit 1
fi
# Each card runs its card-type build ($build/lib/hal); the launcher falls back to the test build
# ($build/lib/hal_test) for a card whose build is not there.
if [ ! -d "$build/lib/hal" ] && [ ! -e "$build/lib/hal_test/libslotwarden_hal.so" ]; then
  echo "demo: no hardware-abstraction build in $build/lib/hal, nor the test build in $build/lib/hal_test"
  exit 1
fi

tmp=$(mktemp -d /tmp/swd_demo.XXXXXX)
root=$tmp/chassis
launcher=
cleanup() {
  if [ -n "$launcher" ] && kill -0 "$launcher" 2>/dev/null; then
    kill -TERM "$launcher" 2>/dev/null || true
    wait "$launcher" 2>/dev/null || true
  fi
  if [ "${DEMO_KEEP:-0}" = 1 ]; then echo "demo: chassis kept in $root"; else rm -rf "$tmp"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

step() { printf '\n==== %s ====\n' "$*"; }

step "create the modular chassis (line cards with boot scripts)"
"$bin/swd_sim" create "$root" --scenario modular_reboot
"$bin/swd_sim" show "$root"

step "run it: swd_sim run $root --reboot --clock-scale 20"
"$bin/swd_sim" run "$root" --reboot --clock-scale 20 >"$tmp/launcher.log" 2>&1 &
launcher=$!

slots=$("$bin/swd_sim" show "$root" | awk 'NR > 2 && $1 ~ /^[0-9]+$/ && $3 == "yes" { print $1 }')
rps=$("$bin/swd_sim" show "$root" | awk 'NR > 2 && $2 == "RP" && $3 == "yes" { print $1 }')
in_loop() { grep -q "slotwarden: slot $1: start-up complete, entering main loop" "$root/slot$1/run/slotwarden.log" 2>/dev/null; }
deadline=$((SECONDS + wait_s))
while :; do
  pending=()
  for s in $slots; do in_loop "$s" || pending+=("$s"); done
  [ ${#pending[@]} -eq 0 ] && break
  if ! kill -0 "$launcher" 2>/dev/null || [ $SECONDS -ge $deadline ]; then
    cat "$tmp/launcher.log"
    echo "demo: cards not in their main loop after ${wait_s} s: ${pending[*]}"
    exit 1
  fi
  sleep 0.2
done
cat "$tmp/launcher.log"
echo "demo: every card's slotwarden is in its main loop: $(echo $slots)"

master=
for s in $rps; do
  if SWD_RUN_DIR=$root/slot$s/run "$bin/swd_trace" swd_main 2>/dev/null | grep -q "Arbitration Result = Master Role"; then
    master=$s
    break
  fi
done
if [ -z "$master" ]; then
  echo "demo: no route processor reports the master role"
  exit 1
fi

step "master route processor: slot $master, trace ring swd_main (swd_trace swd_main)"
SWD_RUN_DIR=$root/slot$master/run "$bin/swd_trace" swd_main |
  grep -E "Version|My slot id|Arbitration|start-up complete" | cut -c28- | head -n 8

# The tool runs as an operator on the master would: its address, the chassis's directory.
tool() { SWD_DS_SOCKET=$root/run/swd_dsd.sock SWD_NODE_ADDR=127.0.0.$((master + 2)) "$bin/swd_client_tool" "$@"; }
# The states the master's machine for a card went through (its swd_sm_event ring).
states() {
  SWD_RUN_DIR=$root/slot$master/run "$bin/swd_trace" swd_sm_event 2>/dev/null |
    grep -E "\]: 0/$1 - (Received ev_|In (transient )?state|Card )" || true
}

step "every card at CARD_READY at the master (swd_sim wait $root all CARD_READY)"
"$bin/swd_sim" wait "$root" all CARD_READY --timeout "$wait_s" || { cat "$tmp/launcher.log"; exit 1; }
step "the master's own card at CARD_READY too (swd_sim wait $root $master CARD_READY)"
"$bin/swd_sim" wait "$root" "$master" CARD_READY --timeout "$wait_s" || { cat "$tmp/launcher.log"; exit 1; }

step "the chassis (swd_client_tool -r -c chassisinfo)"
tool -r -c chassisinfo

step "every card the master knows (swd_client_tool -r -c reg_oirinfo)"
out=$(tool -r -c reg_oirinfo)
grep -E "^  (Slot|Card Type|PID|Card Serial Num) " <<<"$out" | paste - - - - | sed 's/  */ /g'

step "each card's state at the master (swd_sim status $root)"
"$bin/swd_sim" status "$root"

lc=$("$bin/swd_sim" show "$root" | awk 'NR > 2 && $2 == "LC" && $3 == "yes" { print $1; exit }')
step "warm reset of line card $lc from the master (swd_client_tool -r -c reset -m warm -s $lc)"
before=$(states "$lc" | wc -l)
launched=$(wc -l <"$tmp/launcher.log")
tool -r -c reset -m warm -s "$lc"
echo "the card reboots: its boot script plays again for 4 minutes of chassis time (12 s here)..."
# Until the card is ready again: its daemon syncs after the master's 120 s warm-reset window. First
# it has to leave CARD_READY (the master takes the reset at once), then come back to it.
back=0
for _ in $(seq 1 100); do
  states "$lc" | tail -n +$((before + 1)) | grep -q "In state" && break
  sleep 0.1
done
"$bin/swd_sim" wait "$root" "$lc" CARD_READY --timeout 60 && back=1
now=$(states "$lc" | tail -n +$((before + 1)))
echo "the chassis (swd_sim run):"
tail -n +$((launched + 1)) "$tmp/launcher.log" | sed 's/^/  /'
echo "its states since the reset (master's swd_sm_event ring):"
sed -E 's/^.*\]: /  /' <<<"$now"
if [ $back -ne 1 ]; then
  echo "demo: line card $lc did not come back to CARD_READY"
  exit 1
fi
grep -q "(SC): slotwarden (32-bit ARM" "$tmp/launcher.log" ||
  echo "(the system controller runs the test build, without build-arm: it forwards no POST codes, so the master sees no boot states)"
echo "line card $lc answers on its own node-scope service (swd_client_tool -n -c cardinfo on the card):"
SWD_DS_SOCKET=$root/run/swd_dsd.sock SWD_NODE_ADDR=127.0.0.$((lc + 2)) "$bin/swd_client_tool" -n -c cardinfo | head -n 6

# The FPD driver's side of the card (the stand-in's command socket in its run directory).
drv() { "$bin/swd_fpd_drv" "$root" "$lc" "$@"; }
img=$root/slot$lc/images/iofpga_1.4.bin
step "upgrade of line card $lc's I/O FPGA through its FPD driver (swd_fpd_drv $root $lc upgrade IOFPGA ...)"
mkdir -p "$root/slot$lc/images"
echo "the image, as an FPD package carries it (swd_fpd_image):"
"$bin/swd_fpd_image" "$img" object=2 version=1.4 start=0x400000 size=0x400000 metadata=0x7E0000 \
  signature=0x7F0000 | sed 's/^/  /'
# The card registers its FPDs with the driver on its way to CARD_READY; after the reset its new
# daemon does so again.
for _ in $(seq 1 150); do
  drv list 2>/dev/null | grep -q "^IOFPGA " && break
  sleep 0.2
done
echo "the card's FPDs at the driver (swd_fpd_drv ... list):"
drv list | sed 's/^/  /'
{ drv version IOFPGA || true; } | sed 's/^/  IOFPGA before: /'
drv upgrade IOFPGA "$img" 600 1 4 || { echo "demo: the card's driver refused the upgrade request"; exit 1; }
echo "its progress as the driver asks the card (swd_fpd_drv ... status IOFPGA, every 10%):"
shown=-10
final=
for _ in $(seq 1 900); do
  if out=$(drv wait IOFPGA 0 2>/dev/null); then
    final=$out
    break
  fi
  pct=$(drv status IOFPGA 2>/dev/null | sed -n 's/.*progress=\([0-9]*\).*/\1/p')
  if [ -n "$pct" ] && [ "$pct" -ge $((shown + 10)) ]; then
    echo "  progress $pct%"
    shown=$pct
  fi
  sleep 0.2
done
if [ -z "$final" ]; then
  echo "demo: the upgrade of line card $lc's I/O FPGA did not end"
  exit 1
fi
echo "  final: $final"
echo "what the card reported to the driver (swd_fpd_drv ... downloads):"
drv downloads | sed 's/^/  /'
{ drv version IOFPGA || true; } | sed 's/^/  IOFPGA after: /'
case $final in
  *"code=5 "*) ;;
  *) echo "demo: the upgrade of line card $lc's I/O FPGA failed"; exit 1 ;;
esac

step "the master's records as the management agent reads them (swd_mgmt $root $master /controller/slotwarden/...)"
echo "inventory summary:"
"$bin/swd_mgmt" "$root" "$master" /controller/slotwarden/inventory/summary/slotwarden_inv_summary | sed 's/^/  /'
echo "line card $lc's event history, newest first (event-history/brief/location[0/$lc]):"
"$bin/swd_mgmt" "$root" "$master" "/controller/slotwarden/event-history/brief/location[0/$lc]" | head -n 16 | sed 's/^/  /'
echo "the master's OIR history, newest first (oir-history):"
"$bin/swd_mgmt" "$root" "$master" /controller/slotwarden/oir-history | sed 's/^/  /'

step "stop the chassis (SIGINT to swd_sim run)"
kill -INT "$launcher"
rc=0
wait "$launcher" || rc=$?
launcher=
tail -n 2 "$tmp/launcher.log"
if [ $rc -ne 0 ]; then
  echo "demo: a daemon failed (swd_sim run exited with $rc); see the log above"
  exit 1
fi
echo "demo: done."
