#!/usr/bin/env python3
"""Host instructions per update cycle, split by cost, from two callgrind runs.

    bench/callgrind_split.py PANELHOST MODULE LIBRARY_DIR [OUT_DIR]

Runs `PANELHOST run MODULE --cycles N --library-dir LIBRARY_DIR` (tracing off)
under valgrind's callgrind for N = 100 and N = 1100, and prints the
difference divided by 1000: what one more update cycle costs, start-up and
shut-down cancelled out. The split is by self cost:

  emulator     Unicorn (libunicorn)
  allocation   malloc, free, operator new and delete and their helpers
  own code     panelhost itself
  other        the rest (the C and C++ libraries' other functions, fmt...)

and, inclusive, the part spent in the stubs (KERNEL32 and panel services:
the stub hook and the handlers, with everything they call, but not the
host's side of a call sequence, which the same hook runs).
"""
import os
import re
import subprocess
import sys

ALLOCATION = re.compile(r"malloc|free|realloc|calloc|operator new|operator delete|_int_|tcache|arena_|sysmalloc|"
                        r"unlink_chunk|__libc_memalign|aligned_alloc")
LINE = re.compile(r"^\s*([\d,]+)\s+(?:\([^)]*\)\s+)?(.*?)\s*(?:\[(.*)\])?\s*$")


def run(panelhost, module, libraries, cycles, out_dir):
    out = os.path.join(out_dir, f"callgrind.{cycles}.out")
    subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", panelhost, "run", module,
                    "--cycles", str(cycles), "--library-dir", libraries],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return out


def costs(out, inclusive):
    text = subprocess.run(["callgrind_annotate", "--auto=no", "--threshold=100", f"--inclusive={'yes' if inclusive else 'no'}", out],
                          check=True, capture_output=True, text=True).stdout
    rows = []
    started = False
    for line in text.splitlines():
        if "file:function" in line:
            started = True
            continue
        if not started or not line.strip() or line.startswith("-"):
            continue
        m = LINE.match(line)
        if m:
            rows.append((int(m.group(1).replace(",", "")), m.group(2), m.group(3) or ""))
    return rows


def split(out):
    total = 0
    parts = {"emulator": 0, "allocation": 0, "own code": 0, "other": 0}
    for cost, function, obj in costs(out, False):
        total += cost
        name = function.split(":", 1)[-1]
        if "libunicorn" in obj:
            parts["emulator"] += cost
        elif ALLOCATION.search(name) and ("libc" in obj or "libstdc++" in obj or "ld-linux" in obj):
            parts["allocation"] += cost
        elif "panelhost" in os.path.basename(obj):
            parts["own code"] += cost
        else:
            parts["other"] += cost
    # The stub hook also runs the host's side of a sequence (the next call's
    # set-up at kContinue, the return trap): that is not a stub's.
    inclusive = {}
    for c, f, o in costs(out, True):
        if not o:
            continue   # a source line of the annotation, not a function's total
        for key in ("Machine::stub_code(", "Machine::continue_sequence(", "Machine::return_trap("):
            if key in f:
                inclusive[key] = inclusive.get(key, 0) + c
    parts["stubs (inclusive)"] = (inclusive.get("Machine::stub_code(", 0) -
                                  inclusive.get("Machine::continue_sequence(", 0) -
                                  inclusive.get("Machine::return_trap(", 0))
    return total, parts


def main():
    panelhost, module, libraries = sys.argv[1:4]
    out_dir = sys.argv[4] if len(sys.argv) > 4 else "."
    small = split(run(panelhost, module, libraries, 100, out_dir))
    large = split(run(panelhost, module, libraries, 1100, out_dir))
    print(f"host instructions per cycle: {(large[0] - small[0]) / 1000:,.0f}")
    for key in large[1]:
        per = (large[1][key] - small[1][key]) / 1000
        print(f"  {key:28} {per:10,.0f}  {100 * per / ((large[0] - small[0]) / 1000):5.1f}%")


if __name__ == "__main__":
    main()
