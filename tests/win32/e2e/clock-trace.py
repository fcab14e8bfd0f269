#!/usr/bin/env python3
"""Runs a Windows program under Wine with the relay trace of the update clock's calls, and
checks what the real program asked of Windows:

    clock-trace.py update|idle [--exit N] -- COMMAND ARGS...

COMMAND is wine.sh or scripts/wine-prefix.sh run (both put WINE_RUN_RELAY into the prefix's
RelayInclude); it runs with WINEDEBUG=+pid,+relay. Its standard output passes through; its
standard error is read for the trace, and what is not trace passes through.

Both: the program makes its update timer with SetTimer (timer 5, 10 ms, no TIMERPROC); that
call names the program's process and thread among the others Wine runs.
update: on the thread that owns the timer, the program asks for exactly one timeBeginPeriod(1),
then makes the timer again with SetCoalescableTimer (TIMERV_NO_COALESCING) once, then asks for
exactly one timeEndPeriod(1), and then makes the timer a plain one again unless its window has
gone: the timer asks not to be coalesced for the update's duration only.
idle: the program asks for none of that.

(The opt-out of Windows 11's throttling is not in the trace: kernel32 hands SetProcessInformation
to kernelbase, which the relay trace does not show. The in-process tests cover it.)

Exit status 0 when every check holds and COMMAND ended with N (default 0).
"""
import argparse
import os
import re
import subprocess
import sys

CALLS = ["winmm.timeBeginPeriod", "winmm.timeEndPeriod", "user32.SetCoalescableTimer",
         "user32.SetTimer"]
# The arguments after the window: id 5, 10 ms, no TIMERPROC (and TIMERV_NO_COALESCING).
PLAIN_TIMER = ["00000005", "0000000a", "00000000"]
EXACT_TIMER = ["00000005", "0000000a", "00000000", "ffffffff"]
# "0020:0024:Call winmm.timeBeginPeriod(00000001) ret=..." (process:thread with +pid)
CALL = re.compile(r"^([0-9a-f]+:[0-9a-f]+):Call (" + "|".join(map(re.escape, CALLS)) +
                  r")\(([^)]*)\)")
TRACE = re.compile(r"^[0-9a-f]+:[0-9a-f]+:(Call|Ret |trace:relay|Starting)")


def main():
    argv = sys.argv[1:]
    split = argv.index("--") if "--" in argv else len(argv)
    ap = argparse.ArgumentParser()
    ap.add_argument("expect", choices=["update", "idle"])
    ap.add_argument("--exit", type=int, default=0, help="COMMAND's expected exit status")
    args = ap.parse_args(argv[:split])
    command = argv[split + 1:]
    if not command:
        ap.error("no COMMAND after --")
    env = dict(os.environ, WINEDEBUG="+pid,+relay", WINE_RUN_RELAY=";".join(CALLS))
    proc = subprocess.run(command, env=env, stderr=subprocess.PIPE, text=True,
                          errors="replace")

    calls = []  # (thread, name, arguments), in order
    for line in proc.stderr.splitlines():
        m = CALL.match(line)
        if m:
            calls.append((m.group(1), m.group(2).split(".")[1], m.group(3).split(",")))
        elif not TRACE.match(line):
            print(line, file=sys.stderr)
    for thread, name, arguments in calls:
        print(f"clock-trace: {thread} {name}({','.join(arguments)})")

    failures = []
    # The update timer's calls and the clock's, in order: the first timer call names the
    # program's process and the thread that owns the timer.
    timer_calls = [(t, "plain" if n == "SetTimer" else "exact") for t, n, a in calls
                   if (n == "SetTimer" and a[1:] == PLAIN_TIMER) or
                   (n == "SetCoalescableTimer" and a[1:] == EXACT_TIMER)]
    owner = timer_calls[0][0] if timer_calls else "none"
    process = owner.split(":")[0] + ":"
    steps = []
    for t, n, a in calls:
        if not t.startswith(process):
            continue
        if n == "SetTimer" and a[1:] == PLAIN_TIMER:
            steps.append((t, "plain"))
        elif n == "SetCoalescableTimer" and a[1:] == EXACT_TIMER:
            steps.append((t, "exact"))
        elif n in ("timeBeginPeriod", "timeEndPeriod") and a == ["00000001"]:
            steps.append((t, n))
        elif n in ("timeBeginPeriod", "timeEndPeriod"):
            steps.append((t, f"{n}({','.join(a)})"))
    names = [n for _, n in steps]
    if not timer_calls:
        failures.append("the update timer was never made at 10 ms")
    elif any(t != owner for t, _ in steps):
        failures.append("the clock or the timer was asked for on another thread than the timer's")
    elif args.expect == "update":
        # Plain before the update (when the timer was made before it), exact (once, or again
        # as the timer is made) from the 1 ms clock's start to its end, plain after it.
        begins = [i for i, n in enumerate(names) if n == "timeBeginPeriod"]
        ends = [i for i, n in enumerate(names) if n == "timeEndPeriod"]
        if len(begins) != 1 or len(ends) != 1 or begins[0] > ends[0]:
            failures.append("not one 1 ms clock asked for and then given back")
        else:
            before, during, after = (names[:begins[0]], names[begins[0] + 1:ends[0]],
                                     names[ends[0] + 1:])
            # Nothing after when the window, and its timer, went before the update's end.
            if set(before) - {"plain"} or not during or set(during) != {"exact"} or \
                    after not in (["plain"], []):
                failures.append(f"the timer was not exact for the update's duration only: {names}")
    elif names != ["plain"]:
        failures.append(f"a 1 ms clock or an exact timer was asked for though no update ran: "
                        f"{names}")
    if proc.returncode != args.exit:
        failures.append(f"the program ended with {proc.returncode}, not {args.exit}")
    for f in failures:
        print(f"clock-trace: FAILED: {f}")
    if not failures:
        print(f"clock-trace: {args.expect}: passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
