#!/usr/bin/env python3
"""Benchmark of `lumo-flash --all` with 1, 8, 16 and 32 emulated units on one PC.

Each run puts N units of one product (each on its own USB port, with its own serial) under
orvel-emulator and updates them all at once with one lumo-flash process. Per N it prints:
- the wall time of the process (from its start to its exit, the 2.5 s pause after the units
  are found included), and that time against the wall time with one unit;
- each unit's update time, from its start report to its finish report as the emulated device
  took them (from the emulator's transcript), the mean and the slowest against one unit's;
- the tick p99 of every unit (the intervals between the data reports it took; the worst
  unit's figure is shown);
- the CPU time (user + system, from wait4) of lumo-flash, in all and per unit, and of the
  emulated devices' side (the emulator process and what it ran, less lumo-flash).
Every unit must be delivered byte for byte, or the run counts as failed.

    python3 bench/units_bench.py BUILD_DIR [--units 1,8,16,32] [--product 7b16|c3d1] [--runs N]
                                           [--apart]

With --apart the emulator runs on the last CPU and lumo-flash on the others, so that the
emulated devices' side (about 5 CPU s at 32 units) and the program do not take each other's
time: on a 2-CPU machine the figures then show what the program does with one CPU of its own.

Targets: every unit's update time <= 1.02 x one unit's; every unit's tick p99 <= 12 ms; CPU
time grows at most linearly with the units (CPU per unit no more than with one unit).
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

from figures import cli_programs, percentile, transcript_units

TICK_P99_TARGET_MS = 12.0
UPDATE_TARGET = 1.02
SERIAL_PREFIX = {"7b16": "M8V-09", "c3d1": "M8P-09"}


def child(command):
    """Inside the emulator: runs lumo-flash and prints its wall time and CPU time."""
    began = time.monotonic()
    proc = subprocess.Popen(command, stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.monotonic() - began
    print(f"exit={os.waitstatus_to_exitcode(status)}")
    print(f"wall_s={wall:.3f}")
    print(f"user_s={usage.ru_utime:.3f}")
    print(f"sys_s={usage.ru_stime:.3f}")
    return 0


def scenario(units, product):
    """Device 1 on port 1-1 and N-1 more units of the same product on ports 1-4 on (1-2 and
    1-3 are the emulator's second and unrelated devices)."""
    statements = ["device at 1-1"]
    for k in range(1, units):
        name = f"u{k + 1}"
        statements += [f"unit {name} {product} at 1-{k + 3} serial {SERIAL_PREFIX[product]}{k:04d}",
                       f"expect unit {name} delivered"]
    return statements


def cpus_apart():
    """The CPUs for the emulator (the last one) and for lumo-flash (the others)."""
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < 2:
        raise SystemExit("--apart needs at least 2 CPUs")
    return [str(cpus[-1])], [str(c) for c in cpus[:-1]]


def run(emulator, program, units, product, workdir, apart=False):
    transcript = os.path.join(workdir, f"units-{units}.transcript")
    cmd = [emulator, "--product", product, "--expect", "delivered", "--timeout", "180",
           "--transcript", transcript]
    for statement in scenario(units, product):
        cmd += ["--scenario", statement]
    program_cmd = [program]
    if apart:
        emulator_cpus, program_cpus = cpus_apart()
        cmd = ["taskset", "-c", ",".join(emulator_cpus)] + cmd
        program_cmd = ["taskset", "-c", ",".join(program_cpus), program]
    cmd += ["--", sys.executable, os.path.abspath(__file__), "--child", *program_cmd, "--all",
            "--allow-stand-in", "--json"]
    env = dict(os.environ, LUMO_LOCK_DIR=workdir)  # claims apart from any other run's
    output = os.path.join(workdir, f"units-{units}.out")
    with open(output, "w+") as out:
        proc = subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT, text=True, env=env)
        _, status, usage = os.wait4(proc.pid, 0)
        out.seek(0)
        text = out.read()
    figures = dict(l.split("=", 1) for l in text.splitlines()
                   if "=" in l and not l.startswith("emulator"))
    if os.waitstatus_to_exitcode(status) != 0 or figures.get("exit") != "0":
        sys.stderr.write(text)
        raise SystemExit(f"--all with {units} units did not deliver every unit byte for byte")
    by_unit = transcript_units(transcript)
    if len(by_unit) != units:
        raise SystemExit(f"{len(by_unit)} of {units} units took reports")
    p99 = {}
    update_ms = {}
    for device, times in by_unit.items():
        data = times["data"]
        p99[device] = percentile([b - a for a, b in zip(data, data[1:])], 99)
        update_ms[device] = times["finish"] - times["start"]
    cpu = float(figures["user_s"]) + float(figures["sys_s"])
    everything = usage.ru_utime + usage.ru_stime
    return {"units": units, "wall": float(figures["wall_s"]), "p99": max(p99.values()),
            "p99_best": min(p99.values()), "cpu": cpu, "user": float(figures["user_s"]),
            "update_mean": sum(update_ms.values()) / units / 1000.0,
            "update_max": max(update_ms.values()) / 1000.0,
            "device_cpu": max(0.0, everything - cpu)}


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--child":
        return child(sys.argv[2:])
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build_dir")
    parser.add_argument("--units", default="1,8,16,32", help="comma-separated unit counts")
    parser.add_argument("--product", choices=("7b16", "c3d1"), default="7b16")
    parser.add_argument("--runs", type=int, default=1, help="runs of each count")
    parser.add_argument("--apart", action="store_true",
                        help="the emulator on the last CPU, lumo-flash on the others")
    args = parser.parse_args()
    counts = [int(n) for n in args.units.split(",")]
    program, emulator = cli_programs(args.build_dir)
    with tempfile.TemporaryDirectory() as workdir:
        rows = [run(emulator, program, n, args.product, workdir, args.apart)
                for _ in range(args.runs) for n in counts]
    ones = [r for r in rows if r["units"] == 1]
    one = min(ones, key=lambda r: r["update_mean"]) if ones else None
    where = ", the emulator and lumo-flash on CPUs apart" if args.apart else ""
    print(f"lumo-flash --all, product {args.product}, real time, against emulated units{where}")
    print(f"{'units':>5} {'wall s':>7} {'/ wall(1)':>9} {'update s':>9} {'mean/1':>7} "
          f"{'worst/1':>7} {'tick p99 worst':>15} {'(best)':>8} {'CPU s':>6} "
          f"{'CPU/unit s':>10} {'device CPU s':>12}")
    for r in rows:
        def against(value, base):
            return f"{value / base:>7.3f}" if one else f"{'-':>7}"
        ratio = f"{r['wall'] / one['wall']:>9.3f}" if one else f"{'-':>9}"
        print(f"{r['units']:>5} {r['wall']:>7.2f} {ratio} {r['update_mean']:>9.3f} "
              f"{against(r['update_mean'], one and one['update_mean'])} "
              f"{against(r['update_max'], one and one['update_mean'])} "
              f"{r['p99']:>12.2f} ms {r['p99_best']:>5.2f} ms {r['cpu']:>6.2f} "
              f"{r['cpu'] / r['units']:>10.3f} {r['device_cpu']:>12.2f}")
    print(f"targets: every unit's update time <= {UPDATE_TARGET} x one unit's; every unit's "
          f"tick p99 <= {TICK_P99_TARGET_MS:.0f} ms; CPU per unit no more than with 1 unit")
    if one:
        for r in rows:
            met = [("update time", r["update_max"] <= UPDATE_TARGET * one["update_mean"]),
                   ("tick p99", r["p99"] <= TICK_P99_TARGET_MS),
                   ("CPU", r["cpu"] / r["units"] <= one["cpu"])]
            print(f"{r['units']:>5} units: " + ", ".join(
                f"{name} {'met' if ok else 'MISSED'}" for name, ok in met))
    return 0


if __name__ == "__main__":
    sys.exit(main())
