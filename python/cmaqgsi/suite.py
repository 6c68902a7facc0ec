"""cmaqgsi-suite: writes analysis cycles as an ecFlow suite.

    cmaqgsi-suite --config FILE FIRST LAST [--members N] [--out DIR] [--name SUITE] [--batch local|slurm]

Writes DIR/SUITE.def and the task scripts it runs: one family per cycle (and,
with --members, one family per member inside it), tasks convert, analyse,
update and, when the configuration has a forecast command, forecast; with
QUICKLOOK a quicklook task beside them that no task waits for. Each task runs
one step through cmaqgsi-cycle --step, so a step behaves as under the runner,
and a failed step aborts its task. The suite is built and checked with
ecFlow's own Python module; with --batch slurm its tasks are Slurm jobs.
"""

import os
import stat
import sys
from typing import BinaryIO, Optional

import ecflow

from . import Failure, commandline, openstdio
from .config import Settings, readconfig
from .fileio import writewhole

# The runner's own configuration reader, planner and table of steps: the suite
# plans a cycle exactly as the runner runs it.
from .plan import Plan, cyclerange, expand, membersapart, plan
from .steps import BYNAME, DRAWN, QUICKLOOK


# The job reports its start, end or failure to the server itself. Its remote
# id is the batch job's id when there is one: a job that the batch system
# starts again after a lost node then reports as the same job and is taken
# back, where a process id would differ and mark it a zombie. The attempt's
# line is made by the shell itself: no process is started for the host or the time.
HEAD = """set -eu -o pipefail
export ECF_PORT=%ECF_PORT% ECF_HOST=%ECF_HOST% ECF_NAME=%ECF_NAME% ECF_PASS=%ECF_PASS%
export ECF_TRYNO=%ECF_TRYNO% ECF_RID=${SLURM_JOB_ID:-$$}
TZ=UTC printf -v started '%%(%%Y-%%m-%%dT%%H:%%M:%%SZ)T' -1
echo "attempt: task %ECF_NAME% try %ECF_TRYNO%, job ${SLURM_JOB_ID:-$$} start ${SLURM_RESTART_COUNT:-0} on $HOSTNAME at $started"
ERROR() {
  set +e
  wait
  why=$(head -n 1 "${reason:-/dev/null}" 2>/dev/null)
  if [ -e "${killed:-}" ]; then why="killed by the kill command of the ecFlow server${why:+ - $why}"; fi
  ecflow_client --abort="${why:-the job ended before its step did; see its output %ECF_JOBOUT%}"
  trap - 0
  exit 0
}
trap ERROR 0
trap '{ echo "ended by a signal"; ERROR; }' 1 2 3 15
# A failed step leaves its first error line here; the abort reports it.
reason="%ECF_JOB%.reason"
# The kill command leaves this before it kills the job.
killed="%ECF_JOB%.killed"
rm -f "$reason" "$killed"
ecflow_client --init=$ECF_RID
"""

# Batch jobs: what the job needs is set here, nothing of the server's
# environment or folder is taken along. Output goes on after a restart by the
# batch system (append), so the lost attempt's lines are kept.
SLURM_HEAD = """#SBATCH --job-name=%SUITE%.%FAMILY%.%TASK%
#SBATCH --output=%ECF_JOBOUT%
#SBATCH --open-mode=append
#SBATCH --chdir=%CMAQGSI_WORKDIR%
#SBATCH --export=NONE
#SBATCH --requeue
"""

# A job that starts again (same try number, after a requeue) must not
# overwrite the output of the attempt before it: that output is kept as
# <task>.<try>.<n>, n counting up.
KEEP = 'f="%ECF_JOBOUT%"; if [ -e "$f" ]; then n=1; while [ -e "$f.$n" ]; do n=$((n+1)); done; ' 'mv "$f" "$f.$n"; fi; '

# Asks Slurm about a task's job; a job Slurm neither queues nor runs any more
# (cancelled while pending, failed, lost and not requeued) leaves the task
# waiting for ever, so it is aborted.
# A submission still waiting for sbatch to return (a slow controller) has no job
# id yet, or only the id of the job before it: it is left alone while the
# process that runs sbatch lives.
SLURM_STATUS = """#!/bin/sh
# slurmstatus JOBIDFILE TASK SUBMITTINGFILE: the state of the task's job; aborts the task when the job is gone.
task=$2
pid=$(cat "$3" 2>/dev/null || true)
if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
  echo "$task: Slurm job not known yet: its submission is in progress (process $pid runs sbatch): left alone"
  exit 0
fi
id=$(cat "$1" 2>/dev/null || true)
if [ -z "$id" ]; then
  state="no job id in $1"
else
  if ! out=$(squeue -h -t all -j "$id" -o %T 2>&1); then
    case $out in
      *"Invalid job id"*) out= ;;
      *) echo "$task: cannot ask Slurm about job $id: $out"; exit 1 ;;
    esac
  fi
  state=${out:-gone}
fi
echo "$task: Slurm job ${id:-?}: $state"
case $state in
  PENDING|CONFIGURING|RUNNING|COMPLETING|REQUEUED|REQUEUE_HOLD|REQUEUE_FED|RESIZING|SUSPENDED|SIGNALING|STAGE_OUT|STOPPED)
    exit 0 ;;
esac
echo "$task: its job is gone ($state): the task is aborted"
exec ecflow_client --force=aborted "$task"
"""

TASK = """%include <head.h>
# One step of one cycle, run as cmaqgsi-cycle runs it: a failed step ends with
# a non-zero status, which aborts the task.
member=%MEMBER:%
# Single quotes: the paths reach the shell as they are; the suite refuses paths holding a quote.
'%CMAQGSI_CYCLE%' --config '%CMAQGSI_CONFIG%' --step %TASK% %CYCLE% ${member:+--member "$member"} --ecflow "$reason"
%include <tail.h>
"""

TAIL = """# Reports the task's end to the server.
wait
ecflow_client --complete
trap - 0
exit 0
"""

# The job's resources: configuration key, sbatch option.
RESOURCES = (
    ("BATCH_PARTITION", "partition"),
    ("BATCH_ACCOUNT", "account"),
    ("BATCH_TIME", "time"),
    ("BATCH_TASKS", "ntasks"),
    ("BATCH_MEMORY", "mem"),
)
# Late when submitted longer than this, or active longer than this (hh:mm).
LATE = {"LATE_SUBMITTED": "00:15", "LATE_ACTIVE": "01:00"}
JOBPATH = "/usr/local/bin:/usr/bin:/bin"


def quoted(value: str) -> str:
    """A value for a suite variable: the definition holds it in single quotes
    and the commands put paths in double quotes."""
    if any(c in value for c in "'\"%$`\\"):
        raise Failure(f"a suite variable cannot hold any of ' \" % $ ` \\: {value}")
    return value


def hhmm(settings: Settings, name: str) -> ecflow.TimeSlot:
    text = settings.get(name) or LATE[name]
    try:
        hours, minutes = text.split(":")
        slot = ecflow.TimeSlot(int(hours), int(minutes))
        if int(minutes) > 59 or int(hours) < 0 or int(minutes) < 0:
            raise ValueError
    except (ValueError, RuntimeError):
        raise Failure(f"{name} must be hh:mm, not {text}")
    return slot


def resources(settings: Settings, p: Plan, step: str) -> dict[str, str]:
    """The job's resources for one task: placeholders as elsewhere in the configuration, and {STEP}."""
    values = {
        "STEP": step,
        "YYYYMMDDHH": p.cycle,
        "YYYY": p.cycle[:4],
        "MM": p.cycle[4:6],
        "DD": p.cycle[6:8],
        "HH": p.cycle[8:],
        "YYYYMMDD": p.cycle[:8],
        "YYMMDD": p.cycle[2:8],
    }
    if p.member is not None:
        values["MEMBER"] = str(p.member)
    return {
        key: quoted(expand(settings[key], values, memberoption="--members"))
        for key, _ in RESOURCES
        if "{" in settings.get(key, "")
    }


def batchcommands(batch: str, out: str, slurmconf: Optional[str]) -> dict[str, str]:
    """ECF_JOB_CMD, ECF_KILL_CMD and ECF_STATUS_CMD for the batch system."""
    if batch == "local":
        # The job leads a process group of its own (its remote id is its process id), so that the kill
        # command ends the job with the step it runs, and says it did for the job's abort.
        return {
            "ECF_JOB_CMD": KEEP + 'setsid "%ECF_JOB%" 1> "%ECF_JOBOUT%" 2>&1',
            "ECF_KILL_CMD": 'echo "%ECF_RID%" > "%ECF_JOB%.killed" && kill -15 "-%ECF_RID%"',
        }
    conf = f'SLURM_CONF="{quoted(slurmconf)}" ' if slurmconf else ""
    # The Slurm job id, kept beside the job file from the submission on: the
    # task's remote id is only known once the job runs. While sbatch runs, the
    # process that runs it is named beside the job file, for the status command.
    return {
        "ECF_JOB_CMD": KEEP + 'echo $$ > "%ECF_JOB%.submitting.new" && '
        'mv "%ECF_JOB%.submitting.new" "%ECF_JOB%.submitting" && '
        f'{{ {conf}sbatch --parsable "%ECF_JOB%" > "%ECF_JOB%.slurm.new" && '
        'mv "%ECF_JOB%.slurm.new" "%ECF_JOB%.slurm"; s=$?; rm -f "%ECF_JOB%.submitting"; exit $s; }',
        "ECF_KILL_CMD": f'{conf}scancel "$(cut -d";" -f1 "%ECF_JOB%.slurm")"',
        "ECF_STATUS_CMD": f'{conf}ECF_HOST=%ECF_HOST% ECF_PORT=%ECF_PORT% sh "{out}/slurmstatus" '
        '"%ECF_JOB%.slurm" %ECF_NAME% "%ECF_JOB%.submitting" > "%ECF_JOB%.stat" 2>&1',
    }


def tasknames(settings: Settings, steps: list[str]) -> list[str]:
    """The tasks of a chain: the configured steps, and the quick look beside them with QUICKLOOK."""
    return steps + ([QUICKLOOK] if settings["QUICKLOOK"] else [])


def definition(
    name: str,
    out: str,
    config: str,
    runner: str,
    settings: Settings,
    plans: list[Plan],
    steps: list[str],
    batch: str,
    slurmconf: Optional[str],
) -> ecflow.Defs:
    """The suite as an ecFlow definition, checked."""
    defs = ecflow.Defs()
    suite = defs.add_suite(name)
    first, last = plans[0].cycle, plans[-1].cycle
    suite.add_variable("CMAQGSI_SUITE", f"analysis cycles {first} to {last}, written by cmaqgsi-suite")
    suite.add_variable("ECF_HOME", quoted(out))
    suite.add_variable("ECF_FILES", quoted(out))
    suite.add_variable("ECF_INCLUDE", quoted(os.path.join(out, "include")))
    # A failed step fails again when resubmitted unchanged: no automatic retry.
    suite.add_variable("ECF_TRIES", "1")
    suite.add_variable("CMAQGSI_CYCLE", quoted(runner))
    suite.add_variable("CMAQGSI_CONFIG", quoted(config))
    suite.add_variable("CMAQGSI_WORKDIR", quoted(os.path.dirname(config)))
    suite.add_variable("JOBPATH", JOBPATH)
    for key, value in batchcommands(batch, out, slurmconf).items():
        suite.add_variable(key, value)
    if batch == "slurm":
        # Resources without placeholders are the suite's; the others each task's.
        for key, _ in RESOURCES:
            if settings.get(key) and "{" not in settings[key]:
                suite.add_variable(key, quoted(settings[key]))
    submitted, active = hhmm(settings, "LATE_SUBMITTED"), hhmm(settings, "LATE_ACTIVE")
    families: dict[str, ecflow.Family] = {}
    tasks: dict[Optional[int], str] = {}
    for p in plans:
        family = families.get(p.cycle)
        if family is None:
            family = families[p.cycle] = suite.add_family("c" + p.cycle)
            family.add_variable("CYCLE", p.cycle)
        if p.member is not None:
            family = family.add_family(f"m{p.member}")
            family.add_variable("MEMBER", str(p.member))
        # The family that holds a chain of steps shows the last one completed.
        family.add_label("completed", "")
        for i, step in enumerate(tasknames(settings, steps)):
            task = family.add_task(step)
            label = BYNAME[step].label if step in BYNAME else None
            if label:
                task.add_label(label, "")
            # A job that vanished leaves its task submitted or active: late shows it.
            late = ecflow.Late()
            late.submitted(submitted)
            late.complete(active, True)
            task.add_late(late)
            if batch == "slurm":
                for key, value in resources(settings, p, step).items():
                    task.add_variable(key, value)
            if step == QUICKLOOK:
                # No task waits for the picture.
                task.add_trigger(f"{DRAWN} == complete")
            elif i > 0:
                task.add_trigger(f"{steps[i - 1]} == complete")
            else:
                # Each member's chain goes on from its own previous cycle.
                before = tasks.get(p.member)
                if before is not None:
                    task.add_trigger(f"{before} == complete")
            if step == steps[-1]:
                tasks[p.member] = task.get_abs_node_path()
    problems = defs.check()
    if problems:
        raise Failure("the suite does not check: " + problems)
    return defs


def header(settings: Settings, batch: str) -> str:
    if batch == "local":
        return "#!/bin/bash\n" + HEAD
    lines = [f"#SBATCH --{option}=%{key}%\n" for key, option in RESOURCES if settings.get(key)]
    # Nothing of the server's environment goes along: the job starts from this.
    return "#!/bin/bash\n" + SLURM_HEAD + "".join(lines) + "export PATH=%JOBPATH%\n" + HEAD


def write(path: str, text: str) -> None:
    """A file of the suite, whole or not at all; one written before keeps its mode."""
    try:
        mode: Optional[int] = stat.S_IMODE(os.stat(path).st_mode)
    except FileNotFoundError:
        mode = None

    def content(out: BinaryIO) -> None:
        if mode is not None:
            os.fchmod(out.fileno(), mode)
        out.write(text.encode())

    writewhole(path, content)


def main(argv: list[str], here: str) -> int:
    """The suite writer; here is the folder of cmaqgsi-suite, where cmaqgsi-cycle lies."""
    openstdio()
    parser = commandline(
        "cmaqgsi-suite",
        "Writes analysis cycles as an ecFlow suite.",
        "environment:\n"
        "  SLURM_CONF  with --batch slurm, the Slurm configuration the suite's commands use\n\n"
        "Exit status 0 when the suite is written; 2 for an error in the command line or the\n"
        "configuration (nothing written).\n\n"
        "Example:\n"
        "  cmaqgsi-suite --config cycle.conf 2020070112 2020070212 --members 2 --out /data/suite",
    )
    parser.add_argument("--config", required=True, help="the configuration cmaqgsi-cycle reads")
    parser.add_argument("first", metavar="FIRST", help="first cycle, YYYYMMDDHH")
    parser.add_argument("last", metavar="LAST", help="last cycle, YYYYMMDDHH")
    parser.add_argument("--members", type=int, help="ensemble members, side by side in each cycle")
    parser.add_argument("--out", default="cmaqgsi-suite", help="folder of the definition and task scripts")
    parser.add_argument("--name", default="cmaqgsi", help="suite name (default cmaqgsi)")
    parser.add_argument(
        "--batch",
        choices=("local", "slurm"),
        default="local",
        help="how tasks are run: on the server's host (local, the default) or as Slurm jobs",
    )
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
        steps = list(plans[0].commands)
        os.makedirs(os.path.join(out, "include"), exist_ok=True)
        defpath = os.path.join(out, args.name + ".def")
        runner = os.path.join(here, "cmaqgsi-cycle")
        slurmconf = os.environ.get("SLURM_CONF")
        defs = definition(args.name, out, config, runner, settings, plans, steps, args.batch, slurmconf)
        defs.save_as_defs(defpath)
        write(os.path.join(out, "include", "head.h"), header(settings, args.batch))
        write(os.path.join(out, "include", "tail.h"), TAIL)
        if args.batch == "slurm":
            write(os.path.join(out, "slurmstatus"), SLURM_STATUS)
        for step in tasknames(settings, steps):
            write(os.path.join(out, step + ".ecf"), TASK)
    except Failure as e:
        print(f"cmaqgsi-suite: {e}", file=sys.stderr)
        return 2
    print(f"suite {args.name}: {len(cycles)} cycles x {len(members)} member(s), tasks {' '.join(steps)}")
    print(f"definition {defpath}")
    print(f"load and begin: ecflow_client --load={defpath} && ecflow_client --begin={args.name}")
    return 0
