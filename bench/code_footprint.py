"""The code one call of the request path executes, in cache lines and pages:
what a processor whose caches hold other work has to fetch again for it,
however busy the machine is (the times of such a call drift by 10 to 30%
from one run to the next; this count does not).

    python3 bench/code_footprint.py build/bench/bench/digest_verify_bench

runs the benchmark binary under valgrind's callgrind with its instruction
addresses, counts the instructions that ran at least once per call on
average (the path itself, not the rare branches), and prints the distinct
64-byte lines and 4 KiB pages they lie on, by file, and the functions with
the most lines. --filter picks the benchmark, --entry the function whose
calls are counted, --calls how many calls the benchmark makes.
"""

import argparse
import collections
import os
import re
import subprocess
import sys
import tempfile

LINE = 64
PAGE = 4096


def executed(profile):
    """{(file, address): (function, cost)} of every instruction in the
    callgrind profile made with --dump-instr=yes."""
    names = {}

    def name(kind, text):
        m = re.match(r"\((\d+)\)(?: (.*))?", text)
        if not m:
            return text
        key = (kind, m.group(1))
        if m.group(2):
            names[key] = m.group(2)
        return names.get(key, "?")

    instructions = {}
    obj = function = None
    address = 0
    after_calls = False
    with open(profile) as f:
        for line in f:
            line = line.rstrip("\n")
            if not line or line[0] == "#":
                continue
            if line.startswith("ob="):
                obj = name("ob", line[3:])
            elif line.startswith("fn="):
                function = name("fn", line[3:])
            elif line.startswith("cob="):
                name("ob", line[4:])
            elif line.startswith("cfn="):
                name("fn", line[4:])
            elif line.startswith("calls="):
                # The next cost line is the call's inclusive cost, at the
                # call instruction.
                after_calls = True
            elif line[0] in "+-*0123456789":
                parts = line.split()
                position = parts[0]
                if position.startswith("0x"):
                    address = int(position, 16)
                elif position[0] in "+-":
                    step = int(position[1:], 16) if position[1:].startswith("0x") else int(position[1:])
                    address += step if position[0] == "+" else -step
                cost = int(parts[2]) if len(parts) > 2 else 0
                known_function, count = instructions.get((obj, address), (function, 0))
                instructions[(obj, address)] = (known_function, count + (0 if after_calls else cost))
                after_calls = False
    return instructions


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("binary", help="a benchmark binary, e.g. build/bench/bench/digest_verify_bench")
    parser.add_argument("--filter", default="BM_request_decision_evicted/0/")
    parser.add_argument("--entry", default="http_auth_server_decide_begun")
    parser.add_argument("--calls", type=int, default=2000)
    parser.add_argument("--top", type=int, default=25)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="footprint.") as folder:
        profile = os.path.join(folder, "callgrind.out")
        run = subprocess.run(["valgrind", "--tool=callgrind", "--dump-instr=yes", "--callgrind-out-file=" + profile,
                              "--toggle-collect=" + args.entry, os.path.abspath(args.binary),
                              "--benchmark_filter=" + args.filter],
                             cwd=folder, capture_output=True, text=True)
        if run.returncode != 0 or not os.path.exists(profile):
            sys.stderr.write(run.stderr[-2000:])
            return 1
        instructions = executed(profile)

    on_path = {key: value for key, value in instructions.items() if value[1] >= 0.5 * args.calls}
    lines, pages = set(), set()
    by_file_lines, by_file_pages = collections.Counter(), collections.Counter()
    by_function = collections.defaultdict(set)
    for (obj, address), (function, _) in on_path.items():
        file = os.path.basename(obj or "?")
        if (obj, address // LINE) not in lines:
            lines.add((obj, address // LINE))
            by_file_lines[file] += 1
        if (obj, address // PAGE) not in pages:
            pages.add((obj, address // PAGE))
            by_file_pages[file] += 1
        by_function[(file, function)].add(address // LINE)
    print("%s, %s: %d instructions on the path, %d lines of %d bytes, %d pages" %
          (args.filter, args.entry, len(on_path), len(lines), LINE, len(pages)))
    for file, count in by_file_lines.most_common():
        print("  %-32s %4d lines %3d pages" % (file, count, by_file_pages[file]))
    for (file, function), spans in sorted(by_function.items(), key=lambda kv: -len(kv[1]))[:args.top]:
        print("  %4d lines  %-24s %s" % (len(spans), file, function[:100]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
