#!/usr/bin/env python3
"""The event loop's long steps in a time window, from the file of a relay built with
-DRELAY_LOOP_STEPS=ON (bench/loop_steps/loop_steps_tracking.hpp).

Usage: loop_steps.py <steps-file> <binary> <from> <to> [<details-file>]
  <from>, <to>: Unix seconds (bash's $EPOCHREALTIME). Prints one line,
  "<longest cpu ms> <its wall ms> <steps of 20 ms of CPU or more> <steps of 5 ms or more>
  <what the longest was>", for the steps that started in the window on the thread that ran the
  most steps there (the event loop). With <details-file>, appends every step of 20 ms or more,
  longest first, with its samples named by addr2line (function, innermost first, the relay's
  own frames only), or the five longest when fewer took 20 ms.
"""
import collections
import subprocess
import sys

LONG_MS = 20.0
NOTABLE_MS = 5.0


def read_steps(path, start, end):
    steps = []
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            words = line.split()
            if not words:
                continue
            if words[0] == "step":
                at = float(words[1])
                current = None
                if start <= at <= end:
                    current = {
                        "at": at,
                        "cpu": float(words[2]),
                        "wall": float(words[3]),
                        "thread": words[4],
                        "what": " ".join(words[5:]),
                        "samples": [],
                    }
                    steps.append(current)
            elif words[0] == "sample" and steps and current is steps[-1]:
                current["samples"].append(words[1:])
    return steps


def names(binary, frames):
    """addr2line's function names for the frames in `binary`, in order; others left out."""
    ours = [f.split("+", 1)[1] for f in frames if f.split("+", 1)[0].endswith(binary.split("/")[-1])]
    if not ours:
        return []
    out = subprocess.run(["addr2line", "-f", "-C", "-e", binary, *ours], capture_output=True,
                         text=True, check=False).stdout.splitlines()
    functions = out[0::2]
    shown = []
    for name in functions:
        short = name if len(name) <= 140 else name[:137] + "..."
        if short != "??" and (not shown or shown[-1] != short):
            shown.append(short)
    return shown


def main():
    path, binary, start, end = sys.argv[1], sys.argv[2], float(sys.argv[3]), float(sys.argv[4])
    details = sys.argv[5] if len(sys.argv) > 5 else None
    try:
        steps = read_steps(path, start, end)
    except FileNotFoundError:
        print("- - - - no-steps-file")
        return
    if not steps:
        print("<2 <2 0 0 -")  # the instrument writes the steps of 2 ms or more
        return
    loop = collections.Counter(s["thread"] for s in steps).most_common(1)[0][0]
    mine = [s for s in steps if s["thread"] == loop]
    longest = max(mine, key=lambda s: s["cpu"])
    over = [s for s in mine if s["cpu"] >= LONG_MS]
    notable = [s for s in mine if s["cpu"] >= NOTABLE_MS]
    what = longest["what"].replace("|", "/")
    if len(what) > 160:
        what = what[:157] + "..."
    print(f"{longest['cpu']:.1f} {longest['wall']:.1f} {len(over)} {len(notable)} {what}")
    if details:
        with open(details, "a", encoding="utf-8") as out:
            shown = sorted(mine, key=lambda s: -s["cpu"])
            for s in shown[:max(len(over), 5)]:
                out.write(f"step at {s['at']:.3f}: {s['cpu']:.1f} ms CPU, {s['wall']:.1f} ms wall,"
                          f" {s['what']}\n")
                for sample in s["samples"]:
                    out.write("  sample: " + " <- ".join(names(binary, sample)[:12]) + "\n")


if __name__ == "__main__":
    main()
