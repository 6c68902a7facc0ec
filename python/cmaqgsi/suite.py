"""cmaqgsi-suite: writes analysis cycles as an ecFlow suite.

    cmaqgsi-suite --config FILE FIRST LAST [--members N] [--out DIR] [--name SUITE]

Writes DIR/SUITE.def and the task scripts it runs: one family per cycle (and,
with --members, one family per member inside it), tasks convert, analyse,
update and, when the configuration has a forecast command, forecast. Each task
runs one step through cmaqgsi-cycle --step, so a step behaves as under the
runner, and a failed step aborts its task.
"""

import argparse
import os
import sys

from . import Failure, openstdio
from .config import readconfig
# The runner's own configuration reader and planner: the suite plans a cycle
# exactly as the runner runs it.
from .plan import cyclerange, membersapart, plan


HEAD = """#!/bin/bash
# Reports the task's start to the server; an error or a signal aborts the task.
set -eu -o pipefail
export ECF_PORT=%ECF_PORT% ECF_HOST=%ECF_HOST% ECF_NAME=%ECF_NAME% ECF_PASS=%ECF_PASS%
export ECF_TRYNO=%ECF_TRYNO% ECF_RID=$$
ERROR() {
  set +e
  wait
  ecflow_client --abort=trap
  trap - 0
  exit 0
}
trap ERROR 0
trap '{ echo "ended by a signal"; ERROR; }' 1 2 3 15
ecflow_client --init=$$
"""

TAIL = """# Reports the task's end to the server.
wait
ecflow_client --complete
trap - 0
exit 0
"""

TASK = """%include <head.h>
# One step of one cycle, run as cmaqgsi-cycle runs it: a failed step ends with
# a non-zero status, which aborts the task.
member=%MEMBER:%
# Single quotes: the paths reach the shell as they are; the suite refuses paths holding a quote.
'%CMAQGSI_CYCLE%' --config '%CMAQGSI_CONFIG%' --step %TASK% %CYCLE% ${member:+--member "$member"}
%include <tail.h>
"""


def quoted(value):
    if "'" in value or "%" in value:
        raise Failure(f"a suite variable cannot hold ' or %: {value}")
    return "'" + value + "'"


def definition(name, out, config, runner, cycles, members, steps):
    lines = [
        f"# Analysis cycles {cycles[0]:%Y%m%d%H} to {cycles[-1]:%Y%m%d%H}, written by cmaqgsi-suite.",
        f"suite {name}",
        f"  edit ECF_HOME {quoted(out)}",
        f"  edit ECF_FILES {quoted(out)}",
        f"  edit ECF_INCLUDE {quoted(os.path.join(out, 'include'))}",
        "  # A failed step fails again when resubmitted unchanged: no automatic retry.",
        "  edit ECF_TRIES '1'",
        f"  edit CMAQGSI_CYCLE {quoted(runner)}",
        f"  edit CMAQGSI_CONFIG {quoted(config)}",
    ]
    previous = None
    for cycle in cycles:
        family = f"c{cycle:%Y%m%d%H}"
        lines += [f"  family {family}", f"    edit CYCLE '{cycle:%Y%m%d%H}'"]
        for member in members:
            indent = "    " if member is None else "      "
            path = f"/{name}/{family}" + ("" if member is None else f"/m{member}")
            if member is not None:
                lines += [f"    family m{member}", f"      edit MEMBER '{member}'"]
            for i, step in enumerate(steps):
                lines.append(f"{indent}task {step}")
                if i > 0:
                    lines.append(f"{indent}  trigger {steps[i - 1]} == complete")
                elif previous is not None:
                    # Each member's chain goes on from its own previous cycle.
                    before = previous + ("" if member is None else f"/m{member}")
                    lines.append(f"{indent}  trigger {before}/{steps[-1]} == complete")
            if member is not None:
                lines.append("    endfamily")
        lines.append("  endfamily")
        previous = f"/{name}/{family}"
    lines.append("endsuite")
    return "\n".join(lines) + "\n"


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def main(argv, here):
    """The suite writer; here is the folder of cmaqgsi-suite, where cmaqgsi-cycle lies."""
    openstdio()
    parser = argparse.ArgumentParser(prog="cmaqgsi-suite",
                                     description="Writes analysis cycles as an ecFlow suite.")
    parser.add_argument("--config", required=True, help="the configuration cmaqgsi-cycle reads")
    parser.add_argument("first", metavar="FIRST", help="first cycle, YYYYMMDDHH")
    parser.add_argument("last", metavar="LAST", help="last cycle, YYYYMMDDHH")
    parser.add_argument("--members", type=int, help="ensemble members, side by side in each cycle")
    parser.add_argument("--out", default="cmaqgsi-suite", help="folder of the definition and task scripts")
    parser.add_argument("--name", default="cmaqgsi", help="suite name (default cmaqgsi)")
    args = parser.parse_args(argv)
    try:
        config = os.path.abspath(args.config)
        out = os.path.abspath(args.out)
        settings = readconfig(config, here)
        cycles = cyclerange(settings, args.first, args.last)
        if args.members is not None and args.members < 1:
            raise Failure("--members needs at least 1")
        members = [None] if args.members is None else list(range(1, args.members + 1))
        # The plans show configuration errors now rather than in a task.
        if len(members) > 1:
            membersapart(settings, cycles[0], 1, "--members")
        plans = [plan(settings, cycle, member, "--members") for cycle in cycles for member in members]
        steps = list(plans[0]["commands"])
        os.makedirs(os.path.join(out, "include"), exist_ok=True)
        defpath = os.path.join(out, args.name + ".def")
        runner = os.path.join(here, "cmaqgsi-cycle")
        write(defpath, definition(args.name, out, config, runner, cycles, members, steps))
        write(os.path.join(out, "include", "head.h"), HEAD)
        write(os.path.join(out, "include", "tail.h"), TAIL)
        for step in steps:
            write(os.path.join(out, step + ".ecf"), TASK)
    except Failure as e:
        print(f"cmaqgsi-suite: {e}", file=sys.stderr)
        return 2
    print(f"suite {args.name}: {len(cycles)} cycles x {len(members)} member(s), tasks {' '.join(steps)}")
    print(f"definition {defpath}")
    print(f"load and begin: ecflow_client --load={defpath} && ecflow_client --begin={args.name}")
    return 0

