"""cmaqgsi-cycle: runs analysis cycles on one machine.

    cmaqgsi-cycle --config FILE FIRST [LAST] [--member M] [--redo] [--restart-is new|FIRST] [--dry-run]
    cmaqgsi-cycle --config FILE --step convert|analyse|update|forecast CYCLE [--member M] [--redo]
                  [--restart-is new|CYCLE] [--ecflow REASONFILE]
    cmaqgsi-cycle --config FILE FIRST [LAST] --members N [--redo] [--restart-is new|FIRST]
    cmaqgsi-cycle --config FILE --step ensemble_analysis|ensemble CYCLE --members N [--redo] [--ecflow REASONFILE]

Each cycle runs the converter, the analysis command, the restart updater and,
when configured, the forecast command. With --members N each cycle runs every
member's step before the next step: all converts, the ensemble analysis
(ENSEMBLE_ANALYSIS, once for every member) or each member's analysis, all
updates, all forecasts; then, with an ensemble analysis, the ensemble step
(its statistics and map). The programs run in strict mode and
their outputs are checked as well, so a failed step stops the run even under a
program that ends with status 0 after a failure. The second form runs one step
of one cycle, exactly as the first form runs it (the ecFlow task scripts call it,
with --ecflow: the step then sets the labels of its task and family, and a failed
step's first error line goes into REASONFILE, which the task's abort reports).
"""

import argparse
import datetime
import fcntl
import os
import stat
import sys
import time
from dataclasses import dataclass
from typing import Optional, Sequence, TextIO, Union

from . import Failure, commandline, lineage, openstdio, record, runpage, surface
from .analysisfile import beforepath
from .config import EXAMPLE, Settings, absolute, example, readconfig
from .dryrun import showplan
from .ecflowtask import Task
from .fileio import writewhole
from .logfolder import Unwritable, attemptlog, makefolder, markpath, openinfolder, removefile, setmark
from .marks import cycledone, markholds, sameasconvert, seen, seenpath, updatenothing
from .plan import CyclePlan, Plan, cycleplan, cycletime, cyclerange, membersapart, plan
from .restartrule import Refused
from .steplog import firsterror, programlines
from .steps import BYNAME, CYCLESTEPS, NAMES, QUICKLOOK, TABLE, Step, waitsfor
from .story import say
from .supervisor import Stopped, Supervisor

TAIL_LINES = 20
# One thread per numerical library in the runner and in what it starts, unless the
# caller's environment or the configuration says otherwise: on a shared node a thread
# per core for every member's step costs CPU that no step gains from.
ONETHREAD = ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS")


def onethread() -> None:
    """Sets the one-thread settings the caller's environment does not give (before numpy is loaded)."""
    for name in ONETHREAD:
        os.environ.setdefault(name, "1")


@dataclass(frozen=True)
class Run:
    """What every step of one run of the runner shares."""

    settings: Settings
    redo: bool
    restartis: Optional[str]  # what the operator declared the restart holds (--restart-is)
    here: str  # the folder of cmaqgsi-cycle, where the quick look lies
    supervisor: Supervisor
    task: Task  # the ecFlow task the run is, if any


def report(p: Union[Plan, CyclePlan], step: str, started: float, outcome: str) -> None:
    say(f"{p.label} {step:<9} {time.monotonic() - started:7.1f} s  {outcome}")
    # The cell of the run's page: what came of the step.
    if step != QUICKLOOK:
        word = "ok" if outcome.startswith("ok") else "failed"
        runpage.setstatus(p.logs, f"{word} {step}: {outcome}")


def tellexcerpt(name: str, logpath: str, failure: str, task: Task) -> None:
    """The excerpt of a failed step's log goes where a failure is looked for,
    its first error first: the last lines often hold only what followed from it."""
    lines = programlines(logpath)
    first = firsterror(lines)
    task.failed(f"{name}: {first or failure}")
    runpage.setstatus(os.path.dirname(logpath), f"failed {name}: {first or failure}")
    if first:
        print(f"first error: {first}", file=sys.stderr)
    print(f"last lines of the {name} step:", file=sys.stderr)
    for line in lines[-TAIL_LINES:]:
        print("  " + line, file=sys.stderr)
    print("log: " + os.path.abspath(logpath), file=sys.stderr, flush=True)


def samefile(p: Plan) -> None:
    """Refuses an update of a restart that is not the file, in the state, the first guess was made from."""
    why = sameasconvert(p)
    if why is not None:
        raise Refused(
            f"the restart {lineage.restartfile(p.restart)} is not the one the first guess of cycle "
            f"{p.cycle} was made from ({why}): point CMAQRESTART back to that restart, or run the "
            f"cycle again from its convert (cmaqgsi-cycle --config FILE --redo {p.cycle})"
        )


def judge(p: Plan) -> lineage.State:
    try:
        return lineage.state(p.restart)
    except Failure as e:
        r = lineage.restartfile(p.restart)
        raise Refused(f"{e}; put back the restart with its lineage files from one backup (copy {r}* back)")


def recover(run: Run, p: Plan, s: lineage.State) -> lineage.State:
    """A forecast cut short, with FORECAST_RECOVER set: its command puts the
    restart back, and the forecast runs again once the restart holds the state
    the forecast was begun on."""
    if s.kind != "begun-changed" or p.recover is None:
        return s
    started = time.monotonic()
    logpath = attemptlog(p.logs, "recover")
    failure = run.supervisor.execute(p.recover, p.env, logpath)
    after = judge(p)
    if failure is None and after.kind == "ready" and after.cycle == s.cycle:
        report(p, "recover", started, "ok: the restart holds the state its forecast was begun on")
        return after
    report(
        p,
        "recover",
        started,
        f"FAILED: {failure or 'the restart does not hold the state its forecast was begun on'}; "
        f"log: {os.path.abspath(logpath)}",
    )
    return after


def refuse(run: Run, p: Union[Plan, CyclePlan], name: str, started: float, why: str) -> None:
    """A step refused before it ran: on the runner's story and as the task's abort reason."""
    report(p, name, started, f"REFUSED: {why}")
    run.task.failed(f"{name} refused: {why}")


def beginstep(p: Union[Plan, CyclePlan], step: Step) -> str:
    """The log of this attempt at the step, the page's cell told, the step's outputs prepared."""
    logpath = attemptlog(p.logs, step.name)
    runpage.setstatus(p.logs, f"running {step.name}")
    step.prepare(p)
    return logpath


def runcommand(
    run: Run, p: Union[Plan, CyclePlan], name: str, started: float, logpath: str, head: Sequence[str] = ()
) -> Optional[str]:
    """Runs a step's command under the supervisor, its output into logpath after the head lines:
    why it failed, or None. A stop by a signal is reported and goes on up."""
    try:
        return run.supervisor.execute(p.commands[name], p.env, logpath, head)
    except Stopped as e:
        report(
            p,
            name,
            started,
            f"STOPPED by {e}: the step and everything it started were ended; " "the next run redoes this step",
        )
        raise
    except Failure as e:
        return str(e)


def runstep(
    run: Run, p: Plan, step: Step, ordered: bool = False, judged: Optional[lineage.State] = None
) -> Optional[str]:
    """Runs one step of one cycle and checks what it leaves: "ok",
    "increment" (an update that wrote one), "done" (the restart's lineage
    shows it done: nothing ran) or None when it failed. ordered: the step runs
    alone, and the cycle's earlier steps must be done. judged: the restart's
    state, when the caller has just read it under the same lock."""
    name = step.name
    started = time.monotonic()
    try:
        s = judged if judged is not None else judge(p)
        if name == "forecast":
            s = recover(run, p, s)
        if step.restart.check(run.settings, p, s, updatenothing(p)) == "done":
            if name == "forecast":
                held = f"the restart's lineage shows this cycle's forecast ({lineage.lineagepath(p.restart)})"
            else:
                held = f"the restart holds this cycle's analysis ({record.recordpath(lineage.restartfile(p.restart))})"
            say(f"{p.label} {name:<9} done before: {held}, skipped")
            return "done"
        # A first guess made from another restart, or another state, is named as such,
        # before the order of the steps is.
        checkedsame = name == "update" and os.path.isfile(seenpath(p))
        if checkedsame:
            samefile(p)
        if ordered:
            for earlier in list(p.commands)[: list(p.commands).index(name)]:
                if not markholds(p, earlier, s):
                    raise Refused(
                        f"the {earlier} step of cycle {p.cycle} is not done (no mark, or one the restart's "
                        f"lineage contradicts): run it first (cmaqgsi-cycle --config FILE --step {earlier} {p.cycle})"
                    )
        if ordered:
            held = cyclestepsbefore(run.settings, p, name)
            if held:
                raise Refused(
                    f"the {held} step of cycle {p.cycle} is not done: run it first "
                    f"(cmaqgsi-cycle --config FILE --step {held} {p.cycle} --members N)"
                )
        if name == "update" and not checkedsame:
            samefile(p)
        note = seen(p) if name == "convert" else None
    except (Refused, Failure) as e:
        refuse(run, p, name, started, str(e))
        return None
    logpath = beginstep(p, step)
    startedwall = time.time()
    argv = p.commands[name]
    failure: Optional[str] = None
    try:
        # A forecast begun on this very state before (and cut short before it changed it) is begun still.
        if step.restart.forecast and s.kind != "ready":
            lineage.forecastline(p.restart, "begun", p.cycle)
    except Failure as e:
        failure = str(e)
    if failure is None:
        head = [run.supervisor.version(argv[0])] if step.version else []
        try:
            failure = runcommand(run, p, name, started, logpath, head)
        finally:
            step.finish(p)
    outcome = "ok"
    if failure is None:
        failure, outcome = step.verify(p, logpath, startedwall)
    if failure is None:
        try:
            if note is not None:
                writewhole(seenpath(p), note + "\n")
            if step.restart.forecast:
                lineage.forecastline(p.restart, "done", p.cycle)
        except (Failure, OSError) as e:
            failure = str(e)
    if failure is not None:
        report(p, name, started, "FAILED: " + failure)
        tellexcerpt(name, logpath, failure, run.task)
        return None
    report(p, name, started, outcome)
    if step.label and outcome == "ok":
        # What the analysis did, at a glance: on the runner's story and the task's label.
        summary = surface.surfacesummary(p.increment)
        say(f"{p.label} {name:<9} {summary}")
        runpage.setsummary(p.logs, summary)
        run.task.label(step.label, summary)
        return "increment"
    return "ok"


def statspath(p: Plan) -> str:
    """The statistics file of the member's increments, in its log folder."""
    name = "increments.stats.csv" if p.member is None else f"increments.m{p.member}.stats.csv"
    return os.path.join(p.logroot, name)


def drawincrement(run: Run, p: Plan) -> None:
    """A picture of the increment, for a glance; a missing or failing tool does
    not stop the cycle. It runs once the cycle's other steps are done, so that
    no step waits for a picture."""
    started = time.monotonic()
    tool = os.path.join(run.here, "cmaqgsi-quicklook")
    if not os.access(tool, os.X_OK):
        report(p, QUICKLOOK, started, "skipped: no cmaqgsi-quicklook next to cmaqgsi-cycle")
        return
    if not os.path.isfile(p.increment):
        report(p, QUICKLOOK, started, "skipped: no increment file " + p.increment)
        return
    png = os.path.join(p.logs, "incno2." + p.env["GSIDATE"] + ".png")
    logpath = attemptlog(p.logs, QUICKLOOK)
    # Each cycle's statistics go on one file per member, for --history.
    argv = [
        tool,
        p.increment,
        "--out",
        png,
        "--stats",
        statspath(p),
        "--append",
        "--member",
        "" if p.member is None else str(p.member),
    ]
    if run.settings["QUICKLOOK_RANGE"]:
        argv += ["--range", *run.settings["QUICKLOOK_RANGE"]]
    # The cycle's grid file draws the maps in the domain's projection, its 3-D met file names the layer's height.
    (met3d, _), (grid, _) = p.metfiles[1], p.metfiles[2]
    argv += ["--grid", grid] if os.path.isfile(grid) else []
    argv += ["--levels", met3d] if os.path.isfile(met3d) else []
    failure = run.supervisor.execute(argv, {}, logpath)
    if failure is None and os.path.isfile(png):
        report(p, QUICKLOOK, started, "ok " + os.path.abspath(png))
    else:
        report(
            p,
            QUICKLOOK,
            started,
            f"failed ({failure or 'no picture'}), the cycle goes on; log: {os.path.abspath(logpath)}",
        )


def drawhistory(run: Run, logroot: str) -> None:
    """The history of the increments on top of the run's page, with QUICKLOOK: every member's
    statistics and the ensemble's, drawn once a run (or a quick-look task) has added to them.
    A failure stops nothing; its log is history.log."""
    tool = os.path.join(run.here, "cmaqgsi-quicklook")
    if not run.settings["QUICKLOOK"] or not os.access(tool, os.X_OK):
        return
    try:
        names = sorted(os.listdir(logroot))
    except OSError:
        return
    stats = [os.path.join(logroot, n) for n in names if n.endswith(".stats.csv") and n.startswith("increments")]
    stats += [os.path.join(logroot, n) for n in names if n == "ensemble.stats.csv"]
    if stats:
        argv = [tool, "--history", *stats, "--out", os.path.join(logroot, "history.png")]
        run.supervisor.execute(argv, {}, os.path.join(logroot, "history.log"))


def waitingmembers(cp: CyclePlan, step: Step) -> list[int]:
    """The members whose step `step.after` of the cycle is not done (no mark, or one the restart's lineage
    contradicts)."""
    waiting = []
    for p in cp.members:
        try:
            holds = markholds(p, step.after or "", judge(p))
        except (Refused, Failure):
            holds = False
        if not holds:
            waiting.append(p.member)
    return waiting


def memberlist(members: list) -> str:
    return ("member " if len(members) == 1 else "members ") + ", ".join(str(m) for m in members)


def analysedbefore(cp: CyclePlan) -> list[int]:
    """The members whose restart holds the cycle's analysis already."""
    held = []
    for p in cp.members:
        try:
            if judge(p).has("update", p.cycle):
                held.append(p.member)
        except (Refused, Failure):
            pass
    return held


def runcyclestep(run: Run, cp: CyclePlan, name: str) -> Optional[str]:
    """Runs a cycle's step for every member, once each member's step before it is done: "ok", "done"
    (its mark stands, or every member's restart took the analysis it made: nothing ran) or None when it
    failed or was refused. The analysis of every member is checked as a member's own analysis is."""
    step = BYNAME[name]
    started = time.monotonic()
    mark = cyclemarkpath(cp.logroot, cp.cycle, name)
    if not step.draws:
        analysed = analysedbefore(cp)
        if analysed:
            # Analysing again would give the members still to update analyses that the others never took.
            setmark(mark)
            say(f"{cp.label} {name:<9} done before: the restarts of {memberlist(analysed)} hold its analysis, skipped")
            return "done"
        if os.path.isfile(mark) and not waitingmembers(cp, step):
            say(f"{cp.label} {name:<9} done before, skipped")
            return "done"
        removefile(mark)
        waiting = waitingmembers(cp, step)
        if waiting:
            why = (
                f"it waits for the {step.after} of {memberlist(waiting)} of cycle {cp.cycle} (not done, or made "
                f"from a restart that has changed since): run it first (cmaqgsi-cycle --config FILE --step "
                f"{step.after} {cp.cycle} --member {waiting[0]})"
            )
            refuse(run, cp, name, started, why)
            return None
    logpath = beginstep(cp, step)
    startedwall = time.time()
    failure = runcommand(run, cp, name, started, logpath)
    outcome = "ok"
    if failure is None:
        failure, outcome = step.verify(cp, logpath, startedwall)
    if failure is None and step.draws:
        missing = [path for path in step.outputs(cp) if not os.path.isfile(path)]
        failure = f"no {missing[0]}" if missing else None
    if failure is not None:
        if step.draws:
            report(cp, name, started, f"failed ({failure}), the cycle goes on; log: {os.path.abspath(logpath)}")
            run.task.failed(f"{name}: {failure}")
            return None
        report(cp, name, started, "FAILED: " + failure)
        tellexcerpt(name, logpath, failure, run.task)
        return None
    if not step.draws:
        setmark(mark)
    if step.draws:
        outcome = "ok " + " ".join(os.path.abspath(path) for path in step.outputs(cp))
    report(cp, name, started, outcome)
    return "ok"


def folderlock(logroot: str, name: str, busy: str) -> Optional[TextIO]:
    """The lock `name` in the log folder, or None (and `busy` said) when another runner holds it."""
    makefolder(logroot)
    lock = openinfolder(os.path.join(logroot, name))
    try:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        lock.close()
        print(busy, flush=True)
        return None
    return lock


def takecyclelock(logroot: str) -> Optional[TextIO]:
    """The lock of the cycles' steps for every member (they write every member's analysis)."""
    return folderlock(
        logroot, "runner.lock.cycle", f"another cmaqgsi-cycle runs the ensemble's steps with the log folder {logroot}"
    )


def takelock(p: Plan) -> Optional[TextIO]:
    """The lock of one runner per log folder and member, or None when another holds it."""
    # Two runners, or a step run beside a whole run, would convert into the
    # same files and update the restart twice.
    name = "runner.lock" + ("" if p.member is None else f".m{p.member}")
    return folderlock(p.logroot, name, f"another cmaqgsi-cycle runs with the log folder {p.logroot}")


def tidy(settings: Settings, p: Plan) -> None:
    """With KEEP_CYCLES=N, a completed cycle removes the first guess and the
    analysis of the cycle N cycles before it. Restarts, increments and logs are
    never removed."""
    keep = settings["KEEP_CYCLES"]
    if not keep:
        return
    old = plan(settings, p.time - datetime.timedelta(hours=settings["STEP"] * keep), p.member)
    removed = []
    # A name the configuration gives every cycle alike (a fixed GSIDATE) is this cycle's too.
    kept = {absolute(p.firstguess), absolute(p.sigf00), absolute(beforepath(p.sigf00))}
    for what, path in (
        ("first guess", old.firstguess),
        ("analysis", old.sigf00),
        ("earlier analysis", beforepath(old.sigf00)),
    ):
        try:
            # Only a file of its own: never what a link points to, never the restart.
            if (
                absolute(path) in kept
                or not stat.S_ISREG(os.lstat(path).st_mode)
                or (os.path.exists(p.restart) and os.path.samefile(path, p.restart))
            ):
                continue
            os.remove(path)
            removed.append(f"{what} {path}")
        except FileNotFoundError:
            continue
        except OSError as e:
            say(f"{p.label} tidy      cannot remove the {what} {path}: {e.strerror}", sys.stderr)
    # The analysis's folder named by its cycle goes with it once empty.
    folder = os.path.dirname(old.sigf00)
    if os.path.basename(folder) == old.cycle:
        try:
            os.rmdir(folder)
        except OSError:
            pass
    if removed:
        say(
            f"{p.label} tidy      removed the {' and the '.join(removed)} of cycle {old.cycle} " f"(KEEP_CYCLES={keep})"
        )


def cyclemarkpath(logroot: str, cycle: str, name: str) -> str:
    """The mark of a cycle's step for every member, in the cycle's log folder beside the members'."""
    return os.path.join(logroot, cycle, name + ".done")


def cyclestepsbefore(settings: Settings, p: Plan, name: str) -> Optional[str]:
    """The first of the cycle's steps for every member that the member's step `name` waits for and that
    is not marked done; None when there is none."""
    configured = list(p.commands) + (["ensemble_analysis"] if settings.get("ENSEMBLE_ANALYSIS") else [])
    for step in waitsfor(name, configured).cycle:
        if not os.path.isfile(cyclemarkpath(p.logroot, p.cycle, step)):
            return step
    return None


def laterthan(p: Plan, name: str) -> list[str]:
    """The marks a step's new run makes stale: its own, the later steps' and the cycle's, and those of
    the cycle's steps for every member that take what this step makes."""
    names = list(p.commands)
    cyclemarks = [
        cyclemarkpath(p.logroot, p.cycle, step.name)
        for step in TABLE
        if step.percycle and step.after is not None and NAMES.index(name) <= NAMES.index(step.after)
    ]
    return [markpath(p)] + [markpath(p, n) for n in names[names.index(name) :]] + cyclemarks


def runsteps(
    run: Run, p: Plan, names: list[str], draw: bool = False, ordered: bool = False, wrote: Optional[set] = None
) -> bool:
    """Runs the steps of one cycle whose marks do not stand; False when one
    failed. With draw and QUICKLOOK, an increment written by these steps is
    drawn after the last of them; the member's label goes into wrote when one was written."""
    drawn = False
    for name in names:
        s: Optional[lineage.State] = None
        try:
            s = judge(p)
            if markholds(p, name, s):
                say(f"{p.label} {name:<9} done before, skipped")
                continue
        except Refused:
            pass  # said by the step's own check
        for mark in laterthan(p, name):
            removefile(mark)
        outcome = runstep(run, p, BYNAME[name], ordered, s)
        if outcome is None:
            return False
        setmark(markpath(p, name))
        run.task.completed(name)
        drawn = drawn or outcome == "increment"
        if wrote is not None and outcome == "increment":
            wrote.add(p.label)
    if draw and drawn and run.settings["QUICKLOOK"]:
        drawincrement(run, p)
    return True


def takerestartlock(run: Run, p: Plan) -> Optional[int]:
    """The lock of one runner per restart (the file its path resolves to), or
    None when another runner holds it. It is a file beside the restart, never
    the restart itself, which the programs lock."""
    r = lineage.restartfile(p.restart)
    path = r + ".lock"
    try:
        fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
    except OSError as e:
        print(f"cannot lock the restart {r}: {path}: {e.strerror}", flush=True)
        run.task.failed(f"cannot lock the restart {r}: {e.strerror}")
        return None
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        holder = os.pread(fd, 4096, 0).decode(errors="replace").rstrip("\n").split(" ", 1)
        os.close(fd)
        pid, folder = (holder + ["?", "?"])[:2]
        message = f"another cmaqgsi-cycle runs cycles of the restart {r} (pid {pid}, log folder {folder})"
        print(message, flush=True)
        run.task.failed(message)
        return None
    os.ftruncate(fd, 0)
    os.pwrite(fd, f"{os.getpid()} {os.path.abspath(p.logroot)}\n".encode(), 0)
    return fd


def declared(run: Run, p: Plan) -> bool:
    """Writes the state the operator declared (--restart-is) into the restart's lineage."""
    if run.restartis is None:
        return True
    try:
        lineage.declare(p.restart, run.restartis)
    except Failure as e:
        print(f"cmaqgsi-cycle: {e}", flush=True)
        return False
    say(
        f"{p.label} declared: the restart {lineage.restartfile(p.restart)} holds "
        + ("a new lineage" if run.restartis == "new" else f"the start of cycle {run.restartis}")
        + f" ({lineage.lineagepath(p.restart)})"
    )
    return True


def locked(run: Run, p: Plan) -> tuple[Optional[TextIO], Optional[int]]:
    """The restart's lock, then the log folder's: a runner refused on the restart has made nothing."""
    restartlock = takerestartlock(run, p)
    if restartlock is None:
        return None, None
    lock = takelock(p)
    if lock is None:
        os.close(restartlock)
        return None, None
    return lock, restartlock


def runcycles(run: Run, plans: list[Plan]) -> int:
    lock, restartlock = locked(run, plans[0])
    if lock is None or restartlock is None:
        return 1
    started = time.monotonic()
    done = skipped = failed = 0
    try:
        with lock:
            if not declared(run, plans[0]):
                failed += 1
                return 1
            for p in plans:
                if run.redo:
                    for m in [markpath(p)] + [markpath(p, name) for name in p.commands]:
                        removefile(m)
                if cycledone(p):
                    say(f"{p.label} done before, skipped (--redo redoes it)")
                    skipped += 1
                    continue
                # An interrupted cycle goes on from its first unfinished step: once
                # the restart holds the analysis, converting and analysing again
                # would assimilate the same observations twice.
                if not runsteps(run, p, list(p.commands), draw=True):
                    failed += 1
                    return 1
                setmark(markpath(p))
                done += 1
                tidy(run.settings, p)
                runpage.writepage(p.logroot, [q.cycle for q in plans], [p.member])
        return 0
    except Failure as e:
        print(f"cmaqgsi-cycle: {e}", file=sys.stderr, flush=True)
        failed += 1
        return 1
    finally:
        os.close(restartlock)
        if done:
            drawhistory(run, plans[0].logroot)
        runpage.writepage(plans[0].logroot, [q.cycle for q in plans], [plans[0].member])
        # One line that tells the whole run, whatever ended it.
        left = len(plans) - done - skipped - failed
        say(
            f"summary: {done} cycle(s) run, {skipped} skipped, {failed} failed"
            + (f", {left} not reached" if left else "")
            + f", {time.monotonic() - started:.1f} s"
        )


def membersorder(cp: CyclePlan) -> list[str]:
    """The steps of an ensemble's cycle in the order the runner takes them, the drawing step left out."""
    return [n for n in NAMES if n in cp.members[0].commands or (n in cp.commands and not BYNAME[n].draws)]


def runensemblecycle(run: Run, cp: CyclePlan) -> bool:
    """One cycle of every member, step by step: each member's step before the next step; a cycle's
    step for every member once each member's step before it is done. False when a step failed."""
    wrote: set = set()
    for name in membersorder(cp):
        if BYNAME[name].percycle:
            if runcyclestep(run, cp, name) is None:
                return False
            continue
        started = time.monotonic()
        failed = [p.member for p in cp.members if not runsteps(run, p, [name], wrote=wrote)]
        if failed:
            for later in CYCLESTEPS:
                step = BYNAME[later]
                if later in cp.commands and not step.draws and step.after == name:
                    why = f"it waits for the {name} of {memberlist(failed)}, which did not complete"
                    report(cp, later, started, f"HELD: {why}")
                    run.task.failed(f"{later} held: {why}")
            return False
    for p in cp.members:
        setmark(markpath(p))
    if run.settings["QUICKLOOK"]:
        for p in cp.members:
            if p.label in wrote:
                drawincrement(run, p)
    for name in cp.commands:
        if BYNAME[name].draws:
            runcyclestep(run, cp, name)
    for p in cp.members:
        tidy(run.settings, p)
    return True


def ensembledone(cp: CyclePlan) -> bool:
    return all(cycledone(p) for p in cp.members) and all(
        os.path.isfile(cyclemarkpath(cp.logroot, cp.cycle, n)) for n in cp.commands if not BYNAME[n].draws
    )


def lockmembers(run: Run, cp: CyclePlan) -> Optional[list]:
    """Every member's locks and the lock of the cycles' steps, or None (nothing held) when one is taken."""
    held: list = []
    for p in cp.members:
        lock, restartlock = locked(run, p)
        if lock is None or restartlock is None:
            release(held)
            return None
        held += [lock, restartlock]
    cyclelock = takecyclelock(cp.logroot)
    if cyclelock is None:
        release(held)
        return None
    return held + [cyclelock]


def release(held: list) -> None:
    for lock in held:
        if isinstance(lock, int):
            os.close(lock)
        else:
            lock.close()


def runmembers(run: Run, cycles: list[CyclePlan]) -> int:
    """The cycles of every member (--members N), each cycle whole before the next."""
    held = lockmembers(run, cycles[0])
    if held is None:
        return 1
    started = time.monotonic()
    done = skipped = failed = 0
    try:
        if not all(declared(run, p) for p in cycles[0].members):
            failed += 1
            return 1
        for cp in cycles:
            if run.redo:
                for p in cp.members:
                    for m in [markpath(p)] + [markpath(p, name) for name in p.commands]:
                        removefile(m)
                for name in cp.commands:
                    removefile(cyclemarkpath(cp.logroot, cp.cycle, name))
            if ensembledone(cp):
                say(f"{cp.label} done before, skipped (--redo redoes it)")
                skipped += 1
                continue
            if not runensemblecycle(run, cp):
                failed += 1
                return 1
            done += 1
            runpage.writepage(cp.logroot, [c.cycle for c in cycles], [q.member for q in cp.members])
        return 0
    except Failure as e:
        print(f"cmaqgsi-cycle: {e}", file=sys.stderr, flush=True)
        failed += 1
        return 1
    finally:
        release(held)
        if done:
            drawhistory(run, cycles[0].logroot)
        runpage.writepage(cycles[0].logroot, [c.cycle for c in cycles], [q.member for q in cycles[0].members])
        left = len(cycles) - done - skipped - failed
        say(
            f"summary: {done} cycle(s) of {len(cycles[0].members)} members run, {skipped} skipped, {failed} failed"
            + (f", {left} not reached" if left else "")
            + f", {time.monotonic() - started:.1f} s"
        )


def runcycleonestep(run: Run, cp: CyclePlan, name: str) -> int:
    """A cycle's step for every member, as a whole run of the members runs it. The drawing step only
    reads: it takes no lock and leaves no mark."""
    members = [p.member for p in cp.members]
    if BYNAME[name].draws:
        ran = runcyclestep(run, cp, name)
        runpage.writepage(cp.logroot, [cp.cycle], members)
        return 0 if ran else 1
    lock = takecyclelock(cp.logroot)
    if lock is None:
        return 1
    before = runpage.stamp(cp.logs)
    try:
        with lock:
            if run.redo:
                removefile(cyclemarkpath(cp.logroot, cp.cycle, name))
            return 0 if runcyclestep(run, cp, name) else 1
    except Failure as e:
        print(f"cmaqgsi-cycle: {e}", file=sys.stderr, flush=True)
        return 1
    finally:
        if runpage.stamp(cp.logs) != before:
            runpage.writepage(cp.logroot, [cp.cycle], members)


def runonestep(run: Run, p: Plan, name: str) -> int:
    """One step of one cycle, under the locks and with the marks a whole run
    uses, after the cycle's earlier steps. The quick look only reads the
    increment: it takes no lock and leaves no mark, so that it never holds up
    the member's next step."""
    if name == QUICKLOOK:
        drawincrement(run, p)
        drawhistory(run, p.logroot)
        runpage.writepage(p.logroot, [p.cycle], [p.member])
        return 0
    lock, restartlock = locked(run, p)
    if lock is None or restartlock is None:
        return 1
    # The run's page is written again when the step ran: a step done before changes nothing on it.
    before = runpage.stamp(p.logs)
    try:
        with lock:
            if not declared(run, p):
                return 1
            if run.redo:
                for mark in laterthan(p, name):
                    removefile(mark)
            if not runsteps(run, p, [name], ordered=True):
                return 1
            if name == list(p.commands)[-1]:
                setmark(markpath(p))
                tidy(run.settings, p)
        return 0
    except Failure as e:
        print(f"cmaqgsi-cycle: {e}", file=sys.stderr, flush=True)
        return 1
    finally:
        os.close(restartlock)
        if runpage.stamp(p.logs) != before:
            runpage.writepage(p.logroot, [p.cycle], [p.member])


def ensembleplans(
    settings: Settings, cycles: list[datetime.datetime], members: int, step: Optional[str]
) -> list[CyclePlan]:
    """The plans of every member's cycles, one CyclePlan per cycle, for --members N."""
    if members < 2:
        raise Failure("--members needs at least 2 (one member: --member 1)")
    if step is not None and step not in CYCLESTEPS:
        raise Failure(f"--step {step} is a member's step: give --member M, not --members")
    membersapart(settings, cycles[0], 1, "--members")
    return [cycleplan(settings, [plan(settings, c, m, "--members") for m in range(1, members + 1)]) for c in cycles]


def main(argv: list[str], here: str) -> int:
    """The runner; here is the folder of cmaqgsi-cycle, where the programs and the quick look lie."""
    # The configuration's settings go over these in the programs' environment.
    onethread()
    openstdio()
    parser = commandline(
        "cmaqgsi-cycle",
        "Runs analysis cycles on one machine.",
        "environment: the programs get the configuration's settings; under --ecflow, the ECF_*\n"
        "variables of the task's job reach ecflow_client.\n\n"
        "Exit status 0 when every cycle or step ran or was done before; 1 when a step failed or was\n"
        "refused, another runner holds the log folder or the restart, or a dry run found problems; 2 for an error\n"
        "in the command line or the configuration (nothing ran); 128+N when stopped by signal N.\n\n"
        "Example:\n"
        "  cmaqgsi-cycle --example-config > cycle.conf\n"
        "  cmaqgsi-cycle --config cycle.conf 2020070112 2020070114",
    )
    if argv == ["--example-config"]:
        print(EXAMPLE, end="")
        return 0
    if len(argv) == 3 and argv[0] == "--example-config" and argv[1] == "--members" and argv[2].isdigit():
        print(example(int(argv[2])), end="")
        return 0
    parser.add_argument(
        "--example-config",
        action="store_true",
        help="print a commented example configuration and stop (given alone, or with --members N: for the "
        "case of cmaqgsi-case --members N)",
    )
    parser.add_argument("--config", required=True, help="file of NAME=value lines")
    parser.add_argument("first", metavar="FIRST", help="first cycle, YYYYMMDDHH (with --step: the cycle)")
    parser.add_argument("last", metavar="LAST", nargs="?", help="last cycle, YYYYMMDDHH (default FIRST)")
    members = parser.add_mutually_exclusive_group()
    members.add_argument("--member", type=int, help="ensemble member, for {MEMBER} in the configuration")
    members.add_argument(
        "--members",
        type=int,
        metavar="N",
        help="run members 1 to N side by side, each cycle's step for every member before the next "
        "(and a cycle's step for every member, --step " + "|".join(CYCLESTEPS) + ")",
    )
    parser.add_argument("--step", choices=NAMES + (QUICKLOOK,), help="run only this step of the cycle FIRST")
    parser.add_argument(
        "--redo", action="store_true", help="redo the steps marked done, with every check on the restart"
    )
    parser.add_argument(
        "--restart-is",
        metavar="new|CYCLE",
        help="declare what the restart holds, into its lineage: a new lineage, or the start of the cycle "
        "it was restored to (the run's first cycle, with a whole run or --step convert)",
    )
    parser.add_argument("--force", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--dry-run", action="store_true", help="print the plan and check its inputs, run nothing")
    parser.add_argument(
        "--ecflow",
        metavar="REASONFILE",
        help="with --step, as an ecFlow task: set its labels, and write a failure's first "
        "error line to REASONFILE for the task's abort",
    )
    args = parser.parse_args(argv)
    if args.force:
        print(
            "cmaqgsi-cycle: --force is retired: --redo redoes steps marked done, with every check on; "
            "--restart-is new|CYCLE declares what a restored restart holds",
            file=sys.stderr,
        )
        return 2
    supervisor = Supervisor()
    supervisor.install()
    task = Task()
    try:
        try:
            config = os.path.abspath(args.config)
            settings = readconfig(config, here)
            # Relative paths in the configuration are taken from its folder.
            os.chdir(os.path.dirname(config))
            first = cycletime(args.first)
            if args.step and (args.last or args.dry_run):
                raise Failure("--step runs one step of one cycle: no LAST or --dry-run")
            if args.ecflow and not args.step:
                raise Failure("--ecflow goes with --step: an ecFlow task runs one step")
            cycles = [first] if args.step else cyclerange(settings, args.first, args.last or args.first)
            if args.member is not None:
                membersapart(settings, first, args.member, "--member")
            ensemble: list[CyclePlan] = []
            if args.members is not None:
                ensemble = ensembleplans(settings, cycles, args.members, args.step)
                plans = [p for cp in ensemble for p in cp.members]
            elif settings.get("ENSEMBLE_ANALYSIS") and args.step in (None, *CYCLESTEPS):
                raise Failure("ENSEMBLE_ANALYSIS analyses every member at once: give --members N")
            elif args.step in CYCLESTEPS:
                raise Failure(f"--step {args.step} runs once for every member: give --members N")
            else:
                plans = [plan(settings, c, args.member) for c in cycles]
            configured = ensemble[0].commands if args.step in CYCLESTEPS else plans[0].commands
            if args.step and args.step not in configured and args.step != QUICKLOOK:
                raise Failure(f"no {args.step} command in the configuration")
            if args.restart_is is not None:
                if args.restart_is not in ("new", plans[0].cycle):
                    raise Failure(f"--restart-is names new or the run's first cycle {plans[0].cycle}")
                if args.step not in (None, list(plans[0].commands)[0]) or args.dry_run:
                    raise Failure("--restart-is goes with a whole run or the cycle's first step, not --dry-run")
        except Failure as e:
            print(f"cmaqgsi-cycle: {e}", file=sys.stderr)
            return 2
        if args.dry_run:
            # The analyses the ensemble analysis writes are made by a step the run plans.
            planned = {absolute(p.sigf00) for cp in ensemble if "ensemble_analysis" in cp.commands for p in cp.members}
            return showplan(settings, plans, args.redo, planned)
        task = Task(args.ecflow)
        run = Run(settings, args.redo, args.restart_is, here, supervisor, task)
        if args.members is not None:
            if args.step:
                return runcycleonestep(run, ensemble[0], args.step)
            return runmembers(run, ensemble)
        if args.step:
            return runonestep(run, plans[0], args.step)
        return runcycles(run, plans)
    except Unwritable as e:
        task.failed(str(e))
        print(f"cmaqgsi-cycle: {e}", file=sys.stderr, flush=True)
        return 1
    except Stopped as e:
        task.failed(f"stopped by {e}")
        print(f"cmaqgsi-cycle: stopped by {e}", file=sys.stderr, flush=True)
        return 128 + e.signum
