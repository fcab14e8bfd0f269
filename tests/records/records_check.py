"""What the records end-to-end scripts check alike: one updated record per unit, at its port,
read back with `lumo-flash records --json`; and how a script says its verdict."""
import json


def check_one_record_per_unit(tag, read, units, problems):
    """`read`: the finished `records --json --limit 0` run; `units`: {unit: port}."""
    rows = [json.loads(line) for line in read.stdout.splitlines() if line.strip()]
    for row in rows:
        print(f"{tag}: record {row['unit']} {row['outcome']} {row['started_at']} "
              f"to {row['ended_at']}")
    if read.returncode != 0:
        problems.append(f"records --json ended with {read.returncode}: {read.stderr.strip()}")
    if sorted(r["unit"] for r in rows) != sorted(units):
        problems.append(f"records of {sorted(r['unit'] for r in rows)}, expected one each of "
                        f"{sorted(units)}")
    for r in rows:
        if r["outcome"] != "updated" or r["port"] != units.get(r["unit"]):
            problems.append(f"record {r}")
    return rows


def verdict(tag, problems):
    """Prints each problem and the verdict; the script's exit status."""
    for p in problems:
        print(f"{tag}: FAIL {p}")
    print(f"{tag}: {'ok' if not problems else 'failed'}")
    return 0 if not problems else 1
