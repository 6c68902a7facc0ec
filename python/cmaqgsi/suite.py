"""cmaqgsi-suite: writes analysis cycles as an ecFlow suite.

    cmaqgsi-suite --config FILE FIRST LAST|--forever [--realtime] [--members N] [--out DIR] [--name SUITE]
                  [--batch local|slurm]
    cmaqgsi-suite --config FILE --inputs CYCLE [--member M] [--ecflow REASONFILE]

Writes DIR/SUITE.def and the task scripts it runs: one family per cycle (and,
with --members, one family per member inside it), tasks convert, analyse,
update and, when the configuration has a forecast command, forecast; with
QUICKLOOK a quicklook task beside them that no task waits for. With
ENSEMBLE_ANALYSIS, each cycle's family also holds the tasks of the whole
ensemble: ensemble_analysis, after every member's convert and before every
member's update, and ensemble (its statistics and map), after every member's
update, that no task waits for. Each task runs one step through cmaqgsi-cycle
--step, so a step behaves as under the runner, and a failed step aborts its
task. The suite is built and checked with ecFlow's own Python module; with
--batch slurm its tasks are Slurm jobs.

With --forever the cycles do not end: a family of the cycle hours of one day
repeats over the days (ecFlow's repeat date), so the definition does not grow.
With --realtime each chain begins with a task, on the server's host, that waits
for the cycle's time and inputs (the second form, which the task runs).
"""

import os
import re
import stat
import sys
from dataclasses import dataclass
from typing import BinaryIO, Optional

import ecflow

from . import Failure, commandline, openstdio
from .config import STEPBATCH, Settings, readconfig
from .ecflowtask import Task as EcflowTask
from .fileio import writewhole
from .inputwait import hours, waitfor

# The runner's own configuration reader, planner and table of steps: the suite
# plans a cycle exactly as the runner runs it.
from .plan import Plan, cycleplan, cyclerange, cycletime, expand, membersapart, plan
from .steps import BYNAME, DRAWN, QUICKLOOK, waitsfor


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
  status=$?
  set +e
  wait
  why=$(head -n 1 "${reason:-/dev/null}" 2>/dev/null)
  if [ -e "${killed:-}" ]; then why="killed by the kill command of the ecFlow server${why:+ - $why}"; fi
  if [ -z "$why" ]; then
    # The step said nothing (it died before its first line, or never started):
    # the last line of the job's output tells why, its colons made dashes as a reason's are.
    last=$(tail -n 1 "%ECF_JOBOUT%" 2>/dev/null | cut -c 1-200 | sed 's/\\([A-Za-z]\\): */\\1 - /g')
    why="the job ended before its step did (status $status)${last:+ - $last} (see its output %ECF_JOBOUT%)"
  fi
  ecflow_client --abort="$why"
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
# batch system (append), so the lost attempt's lines are kept. The job's name
# leads with what a default squeue shows of it (8 characters): cycle hour,
# step and member, as 12an2; the suite and the cycle (or day) follow.
SLURM_HEAD = """#SBATCH --job-name=%CMAQGSI_JOBNAME%
#SBATCH --output=%ECF_JOBOUT%
#SBATCH --open-mode=append
#SBATCH --chdir=%CMAQGSI_WORKDIR%
#SBATCH --export=NONE
#SBATCH --requeue
"""
# What the suite's own header lines set: BATCH_DIRECTIVES may not set them again.
OWNOPTIONS = ("job-name", "output", "open-mode", "chdir", "export", "requeue", "error", "parsable")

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

# A task's job: its header (the step's batch lines), the head, the command, the tail.
TASK = """%include <@HEADER@.h>
%include <head.h>
@CYCLE@
@COMMAND@
%include <tail.h>
"""
# The cycle: the family's own, or (a suite for ever) composed from the repeat's
# day and the cycle hour's family, whose hours past midnight belong to the next day.
CYCLE = {
    False: "cycle=%CYCLE%",
    True: 'cycle=$(TZ=UTC date -d "%YMD% + %CYCLEDAYS% day" +%%Y%%m%%d)%CYCLEHOUR%',
}
# One step of one cycle, run as cmaqgsi-cycle runs it: a failed step ends with
# a non-zero status, which aborts the task. Single quotes: the paths reach the
# shell as they are; the suite refuses paths holding a quote.
STEPCOMMAND = (
    "member=%MEMBER:%\n"
    "'%CMAQGSI_CYCLE%' --config '%CMAQGSI_CONFIG%' --step %TASK% $cycle ${member:+--member \"$member\"} "
    '--ecflow "$reason"'
)
# A step of the cycle for every member at once (the ensemble analysis, the ensemble's statistics).
CYCLESTEPCOMMAND = (
    "'%CMAQGSI_CYCLE%' --config '%CMAQGSI_CONFIG%' --step %TASK% $cycle --members %CMAQGSI_MEMBERS% "
    '--ecflow "$reason"'
)
# The wait of a real-time cycle for its time and inputs, on the server's host.
INPUTSCOMMAND = (
    "member=%MEMBER:%\n"
    "'%CMAQGSI_SUITEWRITER%' --config '%CMAQGSI_CONFIG%' --inputs $cycle ${member:+--member \"$member\"} "
    '--ecflow "$reason"'
)
INPUTS = "inputs"
# The short step names of the job names.
SHORT = {
    "convert": "cv",
    "analyse": "an",
    "update": "up",
    "forecast": "fc",
    QUICKLOOK: "ql",
    "ensemble_analysis": "ea",
    "ensemble": "en",
}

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
# The folders a Slurm job's PATH ends with.
SYSTEMPATH = "/usr/local/bin:/usr/bin:/bin"
# Late when submitted longer than this, or active longer than this (hh:mm).
LATE = {"LATE_SUBMITTED": "00:15", "LATE_ACTIVE": "01:00"}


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


def stepvalue(settings: Settings, step: str, key: str) -> str:
    """A batch setting for one step: BATCH_<STEP>_<RESOURCE> over BATCH_<RESOURCE>."""
    own = "BATCH_" + step.upper() + key[len("BATCH") :]
    return settings.get(own) or settings.get(key, "")


def placeholders(p: Optional[Plan], member: Optional[int], step: str) -> dict[str, str]:
    """The values a batch setting's placeholders take for one task: {STEP}, {MEMBER} and, when the
    cycle is known as the suite is written (not under --forever), the cycle's."""
    values = {"STEP": step}
    if p is not None:
        c = p.cycle
        values.update(YYYYMMDDHH=c, YYYY=c[:4], MM=c[4:6], DD=c[6:8], HH=c[8:], YYYYMMDD=c[:8], YYMMDD=c[2:8])
    if member is not None:
        values["MEMBER"] = str(member)
    return values


def resources(settings: Settings, values: dict[str, str], step: str) -> dict[str, str]:
    """The job's resources for one task that are not the suite's: the step's own
    (BATCH_<STEP>_<RESOURCE>), and those with placeholders, expanded."""
    out = {}
    for key, _ in RESOURCES:
        value = stepvalue(settings, step, key)
        if value and (value != settings.get(key, "") or "{" in value):
            out[key] = quoted(expand(value, values, memberoption="--members"))
    return out


# One line of a Slurm job header: an option and its value, nothing the shell or sbatch would split.
DIRECTIVE = re.compile(r"--([a-z][a-z-]*)(=[A-Za-z0-9_.,:/+@=-]+)?")


def directives(settings: Settings, step: str) -> list[str]:
    """The extra header lines of a step's jobs: BATCH_DIRECTIVES, then BATCH_<STEP>_DIRECTIVES,
    each a list of --option[=value] words; a word that would break the header is refused."""
    lines = []
    for key in ("BATCH_DIRECTIVES", "BATCH_" + step.upper() + "_DIRECTIVES"):
        for word in settings.get(key, "").split():
            m = DIRECTIVE.fullmatch(word)
            if not m:
                raise Failure(
                    f"{key}: {word} is not an sbatch option --name or --name=value (letters, digits and "
                    "_ . , : / + @ = - in the value; no quotes, blanks or %)"
                )
            if m[1] in OWNOPTIONS:
                raise Failure(f"{key}: {word}: the suite sets --{m[1]} itself")
            setting = next((k for k, option in RESOURCES if option == m[1]), None)
            if setting:
                raise Failure(f"{key}: {word}: set {setting} (or BATCH_<STEP>_{setting[6:]}) instead")
            lines.append(f"#SBATCH {word}\n")
    return lines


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


@dataclass(frozen=True)
class Layout:
    """What the suite is made of: its cycles, or (for ever) its first cycle, and how its tasks run."""

    name: str
    out: str
    config: str
    here: str  # the folder of the installed tools: cmaqgsi-cycle and cmaqgsi-suite lie there
    settings: Settings
    plans: list[Plan]  # each cycle's, by member; for ever, the first cycle's
    steps: list[str]  # each member's
    cyclesteps: list[str]  # the cycle's for every member at once (with ENSEMBLE_ANALYSIS), else none
    batch: str
    slurmconf: Optional[str]
    forever: bool
    realtime: bool


@dataclass(frozen=True)
class Chain:
    """One member's tasks of one cycle: where they go, and what the first one waits for."""

    family: ecflow.Family
    cycle: ecflow.Family  # the cycle's family (for ever, the hour's), holding the tasks of every member at once
    plan: Optional[Plan]  # None for ever: the task composes its cycle from the repeat's day
    hour: str
    member: Optional[int]
    before: Optional[str]  # the last step task of the member's previous cycle, if it must wait for it


def maxactive(settings: Settings, chains: int) -> int:
    """MAX_ACTIVE, the tasks submitted or active at once; unset, one per chain that may run at once."""
    text = settings.get("MAX_ACTIVE", "")
    if not text:
        return chains
    if not text.isdigit() or int(text) < 1:
        raise Failure(f"MAX_ACTIVE must be a whole number of tasks, at least 1, not {text}")
    return int(text)


def jobpath(layout: Layout) -> str:
    """The folders a job looks for commands in before the system's: the installed tools, BINDIR, JOBPATH."""
    folder = os.path.dirname(layout.config)
    parts = [layout.here, layout.settings["BINDIR"]] + layout.settings.get("JOBPATH", "").split(":")
    seen: list[str] = []
    for part in parts:
        path = os.path.normpath(os.path.join(folder, part)) if part else ""
        if path and path not in seen:
            seen.append(quoted(path))
    return ":".join(seen)


def chains(layout: Layout, suite: ecflow.Suite) -> list[Chain]:
    """The families of the suite, and in them the place of each member's chain of one cycle."""
    members = sorted({p.member for p in layout.plans}, key=lambda m: m or 0)
    out = []
    if not layout.forever:
        families: dict[str, ecflow.Family] = {}
        last: dict[Optional[int], str] = {}
        for p in layout.plans:
            family = families.get(p.cycle)
            if family is None:
                family = families[p.cycle] = suite.add_family("c" + p.cycle)
                family.add_variable("CYCLE", p.cycle)
            cycle = family
            if p.member is not None:
                family = family.add_family(f"m{p.member}")
                family.add_variable("MEMBER", str(p.member))
            out.append(Chain(family, cycle, p, p.cycle[8:], p.member, last.get(p.member)))
            last[p.member] = family.get_abs_node_path() + "/" + layout.steps[-1]
        return out
    step = layout.settings["STEP"]
    if 24 % step:
        raise Failure(f"--forever repeats the cycle hours of a day: STEP must divide 24 hours, not {step}")
    first = layout.plans[0].time
    # The repeat's day is the day of FIRST; a cycle hour that comes before FIRST's
    # in the clock's day comes after it in the repeat's, on the next day.
    days = suite.add_family("days")
    days.add_repeat(ecflow.RepeatDate("YMD", int(first.strftime("%Y%m%d")), 99991231, 1))
    before: dict[Optional[int], Optional[str]] = {m: None for m in members}
    for k in range(24 // step):
        at = first.hour + k * step
        hour = days.add_family(f"h{at % 24:02d}")
        hour.add_variable("CYCLEHOUR", f"{at % 24:02d}")
        hour.add_variable("CYCLEDAYS", str(at // 24))
        for m in members:
            family = hour
            if m is not None:
                family = hour.add_family(f"m{m}")
                family.add_variable("MEMBER", str(m))
            # The first hour of a day waits for no task: the repeat begins a day once the day before is complete.
            out.append(Chain(family, hour, None, f"{at % 24:02d}", m, before[m]))
            before[m] = family.get_abs_node_path() + "/" + layout.steps[-1]
    return out


def jobtask(
    layout: Layout, family: ecflow.Family, step: str, chain: Chain, late: ecflow.Late, member: Optional[int]
) -> ecflow.Task:
    """A task that runs a step as a job: within the limit, late when it takes too long, and under
    Slurm with the step's resources and a short job name (cycle hour, step, member)."""
    task = family.add_task(step)
    task.add_inlimit("tasks")
    # A job that vanished leaves its task submitted or active: late shows it.
    task.add_late(late)
    if layout.batch != "slurm":
        return task
    settings = layout.settings
    if member is None and chain.member is not None:
        # A step of the cycle for every member: a member's value is none of its own.
        for key, _ in RESOURCES:
            if "{MEMBER}" in stepvalue(settings, step, key):
                own = "BATCH_" + step.upper() + key[len("BATCH") :]
                raise Failure(f"{key} holds {{MEMBER}} and the {step} task runs for every member: set {own}")
    values = placeholders(chain.plan, member, step)
    try:
        batch = resources(settings, values, step)
    except Failure as e:
        if chain.plan is not None:
            raise
        # A job of a suite for ever is written once for all its days.
        raise Failure(f"{e}: with --forever a batch setting may hold only {{STEP}} and {{MEMBER}}")
    for key, value in batch.items():
        task.add_variable(key, value)
    short = f"{chain.hour}{SHORT.get(step, step[:2])}{'' if member is None else member}"
    at = "" if chain.plan is None else ".c" + chain.plan.cycle
    task.add_variable("CMAQGSI_JOBNAME", f"{short}.{layout.name}{at}")
    return task


def addchain(layout: Layout, chain: Chain, late: ecflow.Late) -> None:
    """The tasks of one chain: the inputs wait in real time, the steps, the quick look. Each step
    waits for what the runner runs before it (steps.waitsfor): its member's step before it, and the
    cycle's steps for every member between the two."""
    settings, steps = layout.settings, layout.steps
    configured = steps + layout.cyclesteps
    # The family that holds a chain of steps shows the last one completed.
    chain.family.add_label("completed", "")
    names = ([INPUTS] if layout.realtime else []) + tasknames(settings, steps)
    for step in names:
        if step == INPUTS:
            task = chain.family.add_task(step)
            # It waits on the server's host, holding no batch slot and no place in the limit.
            task.add_label("waiting", "")
            if layout.batch != "local":
                for key, value in batchcommands("local", layout.out, None).items():
                    task.add_variable(key, value)
                task.add_variable("ECF_STATUS_CMD", 'ps -o pid=,args= -s "%ECF_RID%" > "%ECF_JOB%.stat" 2>&1')
        else:
            task = jobtask(layout, chain.family, step, chain, late, chain.member)
        label = BYNAME[step].label if step in BYNAME else None
        if label:
            task.add_label(label, "")
        if step == QUICKLOOK:
            # No task waits for the picture.
            task.add_trigger(f"{DRAWN} == complete")
            continue
        waits = waitsfor(step, configured) if step in BYNAME else None
        if waits is not None and waits.member is not None:
            parts = [f"{waits.member} == complete"]
        elif step != INPUTS and layout.realtime:
            parts = [f"{INPUTS} == complete"]
        elif chain.before is not None:
            # Each member's chain goes on from its own previous cycle.
            parts = [f"{chain.before} == complete"]
        else:
            parts = []
        cycle = chain.cycle.get_abs_node_path()
        parts += [f"{cycle}/{name} == complete" for name in (waits.cycle if waits else ())]
        if parts:
            task.add_trigger(" and ".join(parts))


def addcycle(layout: Layout, members: list[Chain], late: ecflow.Late) -> None:
    """The tasks of one cycle for every member at once, in the cycle's family beside the members':
    each waits for its step `after` (steps.Step) in every member. No member's step waits for a drawing one."""
    configured = layout.steps + layout.cyclesteps
    for step in layout.cyclesteps:
        task = jobtask(layout, members[0].cycle, step, members[0], late, None)
        after = waitsfor(step, configured).member
        if after is not None:
            task.add_trigger(" and ".join(f"{c.family.get_abs_node_path()}/{after} == complete" for c in members))


def definition(layout: Layout) -> ecflow.Defs:
    """The suite as an ecFlow definition, checked."""
    settings = layout.settings
    defs = ecflow.Defs()
    suite = defs.add_suite(layout.name)
    first, last = layout.plans[0].cycle, layout.plans[-1].cycle
    span = f"from {first} on, for ever" if layout.forever else f"{first} to {last}"
    suite.add_variable("CMAQGSI_SUITE", f"analysis cycles {span}, written by cmaqgsi-suite")
    suite.add_variable("ECF_HOME", quoted(layout.out))
    suite.add_variable("ECF_FILES", quoted(layout.out))
    suite.add_variable("ECF_INCLUDE", quoted(os.path.join(layout.out, "include")))
    # A failed step fails again when resubmitted unchanged: no automatic retry.
    suite.add_variable("ECF_TRIES", "1")
    suite.add_variable("CMAQGSI_CYCLE", quoted(os.path.join(layout.here, "cmaqgsi-cycle")))
    suite.add_variable("CMAQGSI_SUITEWRITER", quoted(os.path.join(layout.here, "cmaqgsi-suite")))
    suite.add_variable("CMAQGSI_CONFIG", quoted(layout.config))
    suite.add_variable("CMAQGSI_WORKDIR", quoted(os.path.dirname(layout.config)))
    suite.add_variable("CMAQGSI_PATH", jobpath(layout))
    for key, value in batchcommands(layout.batch, layout.out, layout.slurmconf).items():
        suite.add_variable(key, value)
    if layout.batch == "slurm":
        # Resources without placeholders are the suite's; a step's own and the others each task's.
        for key, _ in RESOURCES:
            if settings.get(key) and "{" not in settings[key]:
                suite.add_variable(key, quoted(settings[key]))
    late = ecflow.Late()
    late.submitted(hhmm(settings, "LATE_SUBMITTED"))
    late.complete(hhmm(settings, "LATE_ACTIVE"), True)
    members = len({p.member for p in layout.plans})
    if layout.cyclesteps:
        suite.add_variable("CMAQGSI_MEMBERS", str(members))
    # Unset, one place per chain, and one for the ensemble's picture, which runs beside the next cycle.
    chainsatonce = members * (2 if settings["QUICKLOOK"] else 1) + (1 if layout.cyclesteps else 0)
    suite.add_limit("tasks", maxactive(settings, chainsatonce))
    bycycle: dict[str, list[Chain]] = {}
    for chain in chains(layout, suite):
        addchain(layout, chain, late)
        bycycle.setdefault(chain.cycle.get_abs_node_path(), []).append(chain)
    for group in bycycle.values():
        addcycle(layout, group, late)
    problems = defs.check()
    if problems:
        raise Failure("the suite does not check: " + problems)
    return defs


def header(settings: Settings, batch: str, step: str) -> str:
    """The first lines of a task's job: under Slurm its header, the step's resources and its PATH."""
    if batch == "local" or step == INPUTS:
        return "#!/bin/bash\nexport PATH=%CMAQGSI_PATH%:$PATH\n"
    lines = [f"#SBATCH --{option}=%{key}%\n" for key, option in RESOURCES if stepvalue(settings, step, key)]
    # Nothing of the server's environment goes along: the job starts from this.
    return (
        "#!/bin/bash\n"
        + SLURM_HEAD
        + "".join(lines + directives(settings, step))
        + f"export PATH=%CMAQGSI_PATH%:{SYSTEMPATH}\n"
    )


def taskscript(step: str, forever: bool) -> str:
    command = INPUTSCOMMAND if step == INPUTS else STEPCOMMAND
    if step in BYNAME and BYNAME[step].percycle:
        command = CYCLESTEPCOMMAND
    return TASK.replace("@HEADER@", step).replace("@CYCLE@", CYCLE[forever]).replace("@COMMAND@", command)


def checkstepbatch(settings: Settings, names: list[str]) -> None:
    """Refuses a step's batch setting that names no task the suite runs as a job."""
    for key in settings:
        m = STEPBATCH.fullmatch(key)
        if m and m[1].lower() not in names:
            raise Failure(f"{key} names no step the suite runs as a job: the steps are {' '.join(names)}")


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


def waitinputs(argv: list[str], here: str) -> int:
    """The inputs task of a real-time cycle: waits for its time and inputs."""
    parser = commandline(
        "cmaqgsi-suite --inputs",
        "Waits until a cycle's time plus REALTIME_DELAY has come and its inputs are there, for at most "
        "INPUT_WAIT (the inputs task of a suite written with --realtime).",
        "Exit status 0 when the inputs are there; 1 when they are not after INPUT_WAIT; 2 for an error in\n"
        "the command line or the configuration.",
    )
    parser.add_argument("--config", required=True, help="the configuration cmaqgsi-cycle reads")
    parser.add_argument("--inputs", required=True, metavar="CYCLE", help="the cycle, YYYYMMDDHH")
    parser.add_argument("--member", type=int, help="ensemble member")
    parser.add_argument("--ecflow", metavar="REASONFILE", help="as an ecFlow task: the abort's reason goes here")
    args = parser.parse_args(argv)
    try:
        config = os.path.abspath(args.config)
        settings = readconfig(config, here)
        os.chdir(os.path.dirname(config))
        p = plan(settings, cycletime(args.inputs), args.member)
        hours(settings, "INPUT_WAIT", "01:00")
        hours(settings, "REALTIME_DELAY", "00:00")
    except Failure as e:
        print(f"cmaqgsi-suite: {e}", file=sys.stderr)
        return 2
    return 0 if waitfor(settings, p, EcflowTask(args.ecflow)) else 1


def main(argv: list[str], here: str) -> int:
    """The suite writer; here is the folder of cmaqgsi-suite, where cmaqgsi-cycle lies."""
    openstdio()
    if any(a == "--inputs" or a.startswith("--inputs=") for a in argv):
        return waitinputs(argv, here)
    parser = commandline(
        "cmaqgsi-suite",
        "Writes analysis cycles as an ecFlow suite.",
        "environment:\n"
        "  SLURM_CONF  with --batch slurm, the Slurm configuration the suite's commands use\n\n"
        "Exit status 0 when the suite is written; 2 for an error in the command line or the\n"
        "configuration (nothing written).\n\n"
        "cmaqgsi-suite --config FILE --inputs CYCLE [--member M] is the real-time wait of a cycle that the\n"
        "inputs task of a suite written with --realtime runs (with --help after it, its help).\n\n"
        "Example:\n"
        "  cmaqgsi-suite --config cycle.conf 2020070112 2020070212 --members 2 --out /data/suite\n"
        "  cmaqgsi-suite --config cycle.conf 2020070112 --forever --realtime --members 20 --out /data/suite",
    )
    parser.add_argument("--config", required=True, help="the configuration cmaqgsi-cycle reads")
    parser.add_argument("first", metavar="FIRST", help="first cycle, YYYYMMDDHH")
    parser.add_argument("last", metavar="LAST", nargs="?", help="last cycle, YYYYMMDDHH (not with --forever)")
    parser.add_argument(
        "--forever", action="store_true", help="cycle from FIRST on until stopped (a repeat over the days)"
    )
    parser.add_argument(
        "--realtime",
        action="store_true",
        help="each cycle waits for its time plus REALTIME_DELAY and for its inputs, at most INPUT_WAIT",
    )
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
        if (args.last is None) == (not args.forever):
            raise Failure("give LAST, or --forever for a suite without end (not both)")
        config = os.path.abspath(args.config)
        out = os.path.abspath(args.out)
        settings = readconfig(config, here)
        cycles = [cycletime(args.first)] if args.forever else cyclerange(settings, args.first, args.last)
        if args.members is not None and args.members < 1:
            raise Failure("--members needs at least 1")
        members = [None] if args.members is None else list(range(1, args.members + 1))
        # The plans show configuration errors now rather than in a task.
        if len(members) > 1:
            membersapart(settings, cycles[0], 1, "--members")
        plans = [plan(settings, cycle, member, "--members") for cycle in cycles for member in members]
        steps = list(plans[0].commands)
        cyclesteps: list[str] = []
        if settings.get("ENSEMBLE_ANALYSIS"):
            if len(members) < 2:
                raise Failure("ENSEMBLE_ANALYSIS analyses every member at once: give --members N (at least 2)")
            cyclesteps = list(cycleplan(settings, plans[: len(members)]).commands)
        if args.realtime:
            hours(settings, "INPUT_WAIT", "01:00")
            hours(settings, "REALTIME_DELAY", "00:00")
        names = tasknames(settings, steps) + cyclesteps
        checkstepbatch(settings, names)
        if args.batch == "slurm":
            for step in names:
                directives(settings, step)
        layout = Layout(
            args.name,
            out,
            config,
            here,
            settings,
            plans,
            steps,
            cyclesteps,
            args.batch,
            os.environ.get("SLURM_CONF"),
            args.forever,
            args.realtime,
        )
        defs = definition(layout)
        os.makedirs(os.path.join(out, "include"), exist_ok=True)
        defpath = os.path.join(out, args.name + ".def")
        defs.save_as_defs(defpath)
        write(os.path.join(out, "include", "head.h"), HEAD)
        write(os.path.join(out, "include", "tail.h"), TAIL)
        if args.batch == "slurm":
            write(os.path.join(out, "slurmstatus"), SLURM_STATUS)
        for step in ([INPUTS] if args.realtime else []) + names:
            write(os.path.join(out, "include", step + ".h"), header(settings, args.batch, step))
            write(os.path.join(out, step + ".ecf"), taskscript(step, args.forever))
    except Failure as e:
        print(f"cmaqgsi-suite: {e}", file=sys.stderr)
        return 2
    told = "for ever from " + args.first if args.forever else f"{len(cycles)} cycles"
    ensemble = f", and for every member at once {' '.join(cyclesteps)}" if cyclesteps else ""
    print(f"suite {args.name}: {told} x {len(members)} member(s), tasks {' '.join(steps)}{ensemble}")
    print(f"definition {defpath}")
    print(f"load and begin: ecflow_client --load={defpath} && ecflow_client --begin={args.name}")
    return 0
