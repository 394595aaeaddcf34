#!/usr/bin/env bash
# The whole agent next to NUT's own upsmon on the same dummy-ups devices: idle CPU (utime+stime
# from /proc), wake-ups, threads and RSS over one window in which both run side by side,
# start-up to the first reading of every device against NUT's drivers + upsd start, and the
# time each takes to exit. Beside them the bare exchanges a reading must make (the poll-cycle
# benchmark's bare column) at the same poll rate.
#
# usage: bench/idle_vs_upsmon.sh [-d seconds] [-p poll seconds] [-n devices] [-b build dir] [-s settle] [-B]
#   -d  length of the measured idle window (default 120)
#   -p  poll interval of both programs (default 2)
#   -n  number of dummy-ups devices (default 16)
#   -b  build folder with vorda-agent and bench/ (default build)
#   -s  seconds between the first reading and the window (default 5)
#   -B  skip the bare-exchange reference (it starts its own engine for about half a minute)
#
# Everything runs in a fresh temporary folder on loopback, as the current user, and is stopped
# by pid. The agent starts first and alone; NUT's programs start while it idles; then the idle
# window measures both at once, so both see the same machine. Each upsd has connections to
# spare for its drivers and its reader (upsmon keeps one session per device). upsmon writes
# its pid file to /run/nut whatever it is told: it runs in a private mount namespace (unshare)
# with a fresh tmpfs over /run, so nothing outside the temporary folder is touched.
set -euo pipefail
cd "$(dirname "$0")/.."
src="$PWD"

duration=120 poll=2 devices=16 build=build settle=5 bare=1
while getopts "d:p:n:b:s:Bh" opt; do
  case "$opt" in
    d) duration="$OPTARG" ;;
    p) poll="$OPTARG" ;;
    n) devices="$OPTARG" ;;
    b) build="$OPTARG" ;;
    s) settle="$OPTARG" ;;
    B) bare=0 ;;
    *) sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'; exit 2 ;;
  esac
done
for v in "$duration" "$poll" "$devices" "$settle"; do
  [[ "$v" =~ ^[0-9]+$ ]] || { echo "idle_vs_upsmon: numbers only: $v" >&2; exit 2; }
done
((devices >= 1 && devices <= 200)) || { echo "idle_vs_upsmon: 1 to 200 devices" >&2; exit 2; }
agent_bin="$build/vorda-agent"
[ -x "$agent_bin" ] || { echo "idle_vs_upsmon: $agent_bin not built" >&2; exit 1; }
for p in /lib/nut/upsd /lib/nut/upsmon /lib/nut/dummy-ups /usr/bin/upsc /usr/bin/unshare; do
  [ -x "$p" ] || { echo "idle_vs_upsmon: $p missing (scripts/bootstrap installs NUT)" >&2; exit 1; }
done

# upsmon keeps its pid file in /run/nut whatever the environment says: it gets a private mount
# namespace with its own /run. Root may make one; anyone else makes it inside a user namespace,
# where the user is root and upsmon stays that user.
if [ "$(id -u)" = 0 ]; then
  private_run=(/usr/bin/unshare --mount --propagation private)
  upsmon_user="$(id -un)"
else
  private_run=(/usr/bin/unshare --map-root-user --mount --propagation private)
  upsmon_user=root
fi
"${private_run[@]}" /bin/sh -c 'mount -t tmpfs -o mode=0755 vidle-run /run' ||
  { echo "idle_vs_upsmon: cannot make a private mount namespace for upsmon (unshare)" >&2; exit 1; }
root="$(mktemp -d /tmp/vidle-XXXXXX)"
user="$(id -un)"
clk_tck="$(getconf CLK_TCK)"
started=()  # every pid this script started, stopped at exit

# A process that has ended but was not reaped yet (a daemon's parent here may never reap) is gone.
alive() {  # builtins only, so that waiting for an exit does not slow what it measures
  local st
  { read -r st <"/proc/$1/stat"; } 2>/dev/null || return 1
  st="${st##*) }"
  [ "${st%% *}" != Z ]
}
stop_pid() {  # TERM, up to 3 s, KILL; only our own pids
  local pid="$1" i
  alive "$pid" || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < 300; i++)); do alive "$pid" || return 0; sleep 0.01; done
  kill -KILL "$pid" 2>/dev/null || true
}
cleanup() {
  local pid
  for pid in "${started[@]}"; do stop_pid "$pid"; done
  rm -rf "$root"
}
trap cleanup EXIT

now() { echo "$EPOCHREALTIME"; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
# utime+stime of one process in clock ticks (the fields after the command name's closing parenthesis).
ticks() { [ -r "/proc/$1/stat" ] && sed 's/.*) //' "/proc/$1/stat" | awk '{ print $12 + $13 }' || echo 0; }
sum_ticks() { local t=0 p; for p in "$@"; do t=$((t + $(ticks "$p"))); done; echo "$t"; }
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }
sum_rss() { local t=0 p; for p in "$@"; do t=$((t + $(rss_kib "$p"))); done; echo "$t"; }
threads() { awk '/^Threads:/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }
# Context switches of every thread of the processes: each one is the process waking up.
switches() {
  local p t=0 n
  for p in "$@"; do
    n="$(cat /proc/"$p"/task/*/status 2>/dev/null |
      awk '/^(voluntary|nonvoluntary)_ctxt_switches:/ { s += $2 } END { print s + 0 }')"
    t=$((t + n))
  done
  echo "$t"
}
# Time on the CPU in ns of every live thread (finer than the clock ticks of utime+stime).
oncpu_ns() {
  local p
  for p in "$@"; do cat /proc/"$p"/task/*/schedstat 2>/dev/null; done | awk '{ s += $1 } END { printf "%d", s }'
}
children_of() { local p; for p in /proc/[0-9]*; do
  [ "$(sed 's/.*) //' "$p/stat" 2>/dev/null | awk '{ print $2 }')" = "$1" ] && echo "${p#/proc/}"; done; true; }
per_sec() { awk -v t="$1" -v d="$2" -v k="${3:-1}" 'BEGIN { printf "%.3f", t * k / d }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
wait_gone() {  # wait_gone <seconds> <pid>...: true when every pid is gone in time
  local limit="$1" p alive i
  shift
  for ((i = 0; i < limit * 1000; i++)); do
    alive=0
    for p in "$@"; do alive "$p" && alive=1; done
    ((alive)) || return 0
    sleep 0.001
  done
  return 1
}

# ---- the devices -----------------------------------------------------------------------------
mkdir -p "$root/devs"
for ((i = 1; i <= devices; i++)); do
  cat >"$root/devs/d$i.dev" <<EOF
ups.mfr: Maker
ups.model: Bench
ups.serial: BN$((100000 + i))
ups.status: OL
battery.charge: 100
input.voltage: 230.0
output.voltage: 230.0
ups.load: 20
EOF
done

# ---- the agent -------------------------------------------------------------------------------
echo "agent: $devices devices, poll ${poll} s, window ${duration} s (after ${settle} s settle)" >&2
aroot="$root/agent"
mkdir -p "$aroot"
"$src/scripts/engine-farm" "$aroot" >/dev/null
cp "$agent_bin" "$aroot/vorda-agent"
state="$aroot/nut-engine/var/state/ups"
mkdir -p "$state" "$aroot/run" "$aroot/config"
chmod 700 "$aroot/run"
{
  printf '['
  for ((i = 1; i <= devices; i++)); do
    ((i > 1)) && printf ','
    printf '{"ups_name": "ups%d", "source": "SIM-DUMMY", "driver": "dummy-ups", "port": "%s", "options": {"desc": "bench %d"}}' \
      "$i" "$root/devs/d$i.dev" "$i"
  done
  printf ']\n'
} >"$state/active_devices.json"
printf '{"poll_interval_sec": %d, "trap_receiver_enabled": false, "snmp_auto_lan": false}\n' "$poll" \
  >"$aroot/agent_config.json"

t0="$(now)"
(cd "$aroot" && exec env XDG_RUNTIME_DIR="$aroot/run" XDG_CONFIG_HOME="$aroot/config" DISPLAY= \
  ./vorda-agent --console </dev/null >"$aroot/stdout.txt" 2>"$aroot/stderr.txt") &
agent=$!
started+=("$agent")
ready=""
for ((i = 0; i < 9000; i++)); do  # 90 s
  if grep -q "Driver readiness check complete: [0-9]*/$devices UPS" "$aroot/usb_debug_trace.txt" 2>/dev/null; then
    ready="$(now)"
    break
  fi
  alive "$agent" || break
  sleep 0.01
done
[ -n "$ready" ] || { echo "idle_vs_upsmon: the agent did not read its devices" >&2; tail -20 "$aroot/usb_debug_trace.txt" >&2 || true; exit 1; }
online="$(grep -o "Driver readiness check complete: [0-9]*/$devices" "$aroot/usb_debug_trace.txt" | head -1 | sed 's/.*: //')"
agent_start="$(elapsed "$t0" "$ready")"
mapfile -t aeng < <(children_of "$agent")

# ---- NUT's own programs ----------------------------------------------------------------------
echo "nut: drivers + upsd + upsmon on the same devices, beside the agent" >&2
nroot="$root/nut"
mkdir -p "$nroot/etc" "$nroot/state"
chmod 700 "$nroot/etc" "$nroot/state"
port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
pass="$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')"
sed 's|^driverpath = .*|driverpath = "/lib/nut"|' "$aroot/nut-engine/etc/ups.conf" >"$nroot/etc/ups.conf"
echo "MODE=standalone" >"$nroot/etc/nut.conf"
# Every driver and every client counts against MAXCONN: the drivers, upsmon's session per
# device, and room for the readiness checks below.
printf 'MAXAGE 30\nMAXCONN %d\nLISTEN 127.0.0.1 %d\n' $((2 * devices + 64)) "$port" >"$nroot/etc/upsd.conf"
printf '[monuser]\n    password = %s\n    upsmon secondary\n' "$pass" >"$nroot/etc/upsd.users"
{
  for ((i = 1; i <= devices; i++)); do echo "MONITOR ups$i@127.0.0.1:$port 1 monuser $pass secondary"; done
  echo "MINSUPPLIES 1"
  echo 'SHUTDOWNCMD "/bin/true"'  # never the real shutdown
  echo "POLLFREQ $poll"
  echo "POLLFREQALERT $poll"
  echo "POWERDOWNFLAG $nroot/state/killpower"
} >"$nroot/etc/upsmon.conf"
chmod 600 "$nroot/etc/"*
export NUT_CONFPATH="$nroot/etc" NUT_STATEPATH="$nroot/state" NUT_ALTPIDPATH="$nroot/state"

# The drivers start side by side, each going to the background once its socket is up, the way
# upsdrvctl starts each of them (upsdrvctl itself waits for one before the next: about 1 s each).
t0="$(now)"
launchers=()
for ((i = 1; i <= devices; i++)); do
  /lib/nut/dummy-ups -a "ups$i" -u "$user" >"$nroot/driver_ups$i.log" 2>&1 &
  launchers+=($!)
done
for p in "${launchers[@]}"; do wait "$p" || { echo "idle_vs_upsmon: a NUT driver did not start" >&2; exit 1; }; done
neng=()
for ((i = 1; i <= devices; i++)); do
  f="$nroot/state/dummy-ups-ups$i.pid"
  [ -r "$f" ] && { neng+=("$(cat "$f")"); started+=("$(cat "$f")"); }
done
/lib/nut/upsd -F -u "$user" >"$nroot/upsd.log" 2>&1 &
upsd=$!
started+=("$upsd")
neng+=("$upsd")
left=$devices
declare -A answered=()
for ((k = 0; k < 9000 && left > 0; k++)); do  # 90 s
  for ((i = 1; i <= devices; i++)); do
    [ -n "${answered[$i]:-}" ] && continue
    if [ "$(upsc "ups$i@127.0.0.1:$port" ups.status 2>/dev/null)" = "OL" ]; then
      answered[$i]=1
      left=$((left - 1))
    fi
  done
  ((left > 0)) && sleep 0.01
done
((left == 0)) || { echo "idle_vs_upsmon: NUT's upsd did not serve every device" >&2; exit 1; }
nut_start="$(elapsed "$t0" "$(now)")"

# upsmon in its own mount namespace with a private /run (the shell execs it: same pid).
"${private_run[@]}" /bin/sh -c 'mount -t tmpfs -o mode=0755 vidle-run /run && mkdir -p /run/nut && exec "$@"' \
  upsmon /lib/nut/upsmon -F -u "$upsmon_user" >"$nroot/upsmon.log" 2>&1 &
upsmon=$!
started+=("$upsmon")
sleep "$settle"
mapfile -t umon < <(echo "$upsmon"; children_of "$upsmon")
started+=("${umon[@]}")
alive "$upsmon" || { echo "idle_vs_upsmon: upsmon did not stay up" >&2; cat "$nroot/upsmon.log" >&2; exit 1; }

# ---- the idle window, both sides at once --------------------------------------------------------
echo "window: ${duration} s, the agent and upsmon side by side" >&2
a_cpu0="$(ticks "$agent")" a_eng0="$(sum_ticks "${aeng[@]}")" a_sw0="$(switches "$agent")" a_ns0="$(oncpu_ns "$agent")"
u_cpu0="$(sum_ticks "${umon[@]}")" n_eng0="$(sum_ticks "${neng[@]}")" u_sw0="$(switches "${umon[@]}")"
u_ns0="$(oncpu_ns "${umon[@]}")"
sleep "$duration"
a_cpu1="$(ticks "$agent")" a_eng1="$(sum_ticks "${aeng[@]}")" a_sw1="$(switches "$agent")" a_ns1="$(oncpu_ns "$agent")"
u_cpu1="$(sum_ticks "${umon[@]}")" n_eng1="$(sum_ticks "${neng[@]}")" u_sw1="$(switches "${umon[@]}")"
u_ns1="$(oncpu_ns "${umon[@]}")"
a_rss="$(rss_kib "$agent")" a_thr="$(threads "$agent")" a_eng_rss="$(sum_rss "${aeng[@]}")"
u_rss="$(sum_rss "${umon[@]}")" n_eng_rss="$(sum_rss "${neng[@]}")"
u_thr=0
for p in "${umon[@]}"; do u_thr=$((u_thr + $(threads "$p"))); done
# upsmon must still hold a session to every device, or it did less work than the agent.
u_sessions=0
for ((i = 1; i <= devices; i++)); do
  [ -n "$(upsc -c "ups$i@127.0.0.1:$port" 2>/dev/null)" ] && u_sessions=$((u_sessions + 1))
done

te="$(now)"
kill -TERM "$agent"
a_code=0
wait "$agent" || a_code=$?
agent_exit="$(elapsed "$te" "$(now)")"
wait_gone 10 "${aeng[@]}" || echo "idle_vs_upsmon: engine processes of the agent outlived it" >&2
agent_all_gone="$(elapsed "$te" "$(now)")"
((a_code == 0)) || echo "idle_vs_upsmon: the agent exited with $a_code" >&2
# Both get TERM: the privileged parent alone would leave its monitoring child running.
te="$(now)"
for p in "${umon[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
wait "$upsmon" 2>/dev/null || true
upsmon_exit="$(elapsed "$te" "$(now)")"
wait_gone 10 "${umon[@]}" || true
upsmon_all_gone="$(elapsed "$te" "$(now)")"
te="$(now)"
for p in "${neng[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
wait_gone 10 "${neng[@]}" || true
nut_engine_exit="$(elapsed "$te" "$(now)")"
unset NUT_CONFPATH NUT_STATEPATH NUT_ALTPIDPATH

# ---- the bare exchanges ----------------------------------------------------------------------
bare_cycle="" bare_note=""
if ((bare)); then
  case "$devices" in
    1 | 16 | 64)
      bench_bin="$build/bench/bench_monitor_cycle_bench"
      if [ -x "$bench_bin" ]; then
        echo "bare exchanges: $bench_bin" >&2
        # The benchmark finds its engine-farm script relative to its build folder.
        bare_cycle="$(cd "$build" && "$PWD/bench/bench_monitor_cycle_bench" \
          --benchmark_filter="^BM_CycleVsBare/$devices/" --benchmark_format=json 2>/dev/null | python3 -c '
import json, sys
for b in json.load(sys.stdin)["benchmarks"]:
    if "bare_cpu_ms" in b: print("%.4f" % b["bare_cpu_ms"])' || true)"
        [ -n "$bare_cycle" ] || bare_note="the poll-cycle benchmark gave no figure"
      else
        bare_note="$bench_bin not built"
      fi
      ;;
    *) bare_note="the poll-cycle benchmark has no $devices-device size" ;;
  esac
else
  bare_note="skipped (-B)"
fi

# ---- figures ---------------------------------------------------------------------------------
ms_per_tick="$(awk -v t="$clk_tck" 'BEGIN { print 1000 / t }')"
a_ms="$(per_sec $((a_cpu1 - a_cpu0)) "$duration" "$ms_per_tick")"
u_ms="$(per_sec $((u_cpu1 - u_cpu0)) "$duration" "$ms_per_tick")"
ae_ms="$(per_sec $((a_eng1 - a_eng0)) "$duration" "$ms_per_tick")"
ne_ms="$(per_sec $((n_eng1 - n_eng0)) "$duration" "$ms_per_tick")"
a_ns="$(awk -v a="$a_ns0" -v b="$a_ns1" -v d="$duration" 'BEGIN { printf "%.3f", (b - a) / 1e6 / d }')"
u_ns="$(awk -v a="$u_ns0" -v b="$u_ns1" -v d="$duration" 'BEGIN { printf "%.3f", (b - a) / 1e6 / d }')"
a_wk="$(per_sec $((a_sw1 - a_sw0)) "$duration")"
u_wk="$(per_sec $((u_sw1 - u_sw0)) "$duration")"

echo
echo "Agent vs NUT upsmon: $devices dummy-ups devices, poll ${poll} s, idle window ${duration} s"
echo "(CPU from utime+stime, ${ms_per_tick} ms ticks; the engines are each side's own upsd + drivers)"
printf '%-40s %12s %12s %8s\n' "" "agent" "upsmon" "ratio"
printf '%-40s %12s %12s %8s\n' "idle CPU (ms per s)" "$a_ms" "$u_ms" "$(ratio "$a_ms" "$u_ms")"
printf '%-40s %12s %12s %8s\n' "  on the CPU by the scheduler (ms per s)" "$a_ns" "$u_ns" "$(ratio "$a_ns" "$u_ns")"
printf '%-40s %12s %12s %8s\n' "wake-ups (context switches per s)" "$a_wk" "$u_wk" "$(ratio "$a_wk" "$u_wk")"
printf '%-40s %12s %12s\n' "threads" "$a_thr" "$u_thr"
printf '%-40s %12s %12s\n' "devices read / upsmon sessions held" "$devices" "$u_sessions"
printf '%-40s %12s %12s %8s\n' "RSS (MiB)" "$(mib "$a_rss")" "$(mib "$u_rss")" "$(ratio "$a_rss" "$u_rss")"
printf '%-40s %12s %12s\n' "engine idle CPU (ms per s)" "$ae_ms" "$ne_ms"
printf '%-40s %12s %12s\n' "engine RSS (MiB)" "$(mib "$a_eng_rss")" "$(mib "$n_eng_rss")"
printf '%-40s %12s %12s %8s\n' "start-up to first reading of all (s)" "$agent_start" "$nut_start" \
  "$(ratio "$agent_start" "$nut_start")"
printf '%-40s %12s\n' "  devices online at the first reading" "$online"
printf '%-40s %12s %12s\n' "exit after TERM, main process (s)" "$agent_exit" "$upsmon_exit"
printf '%-40s %12s %12s\n' "  every process of it (s)" "$agent_all_gone" "$upsmon_all_gone"
printf '%-40s %12s %12s\n' "  engine stop (s)" "(in the above)" "$nut_engine_exit"
if [ -n "$bare_cycle" ]; then
  bare_ms="$(awk -v c="$bare_cycle" -v p="$poll" 'BEGIN { printf "%.3f", c / p }')"
  echo
  printf '%-40s %12s\n' "bare exchanges per cycle (CPU ms)" "$bare_cycle"
  printf '%-40s %12s\n' "bare exchanges at this rate (ms per s)" "$bare_ms"
  printf '%-40s %12s   (goal <= 1.3)\n' "agent idle CPU / bare" "$(ratio "$a_ms" "$bare_ms")"
else
  echo
  echo "bare exchanges: $bare_note"
fi
printf '%-40s %12s   (goal <= 1.5)\n' "agent start-up / NUT start" "$(ratio "$agent_start" "$nut_start")"
printf '%-40s %12s   (goal <= 0.2)\n' "agent exit (s)" "$agent_exit"
