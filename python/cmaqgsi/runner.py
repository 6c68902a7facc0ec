"""cmaqgsi-cycle: runs analysis cycles on one machine.

    cmaqgsi-cycle --config FILE FIRST [LAST] [--member M] [--force] [--dry-run]
    cmaqgsi-cycle --config FILE --step convert|analyse|update|forecast CYCLE [--member M] [--force]
                  [--ecflow REASONFILE]

Each cycle runs the converter, the analysis command, the restart updater and,
when configured, the forecast command. The programs run in strict mode and
their outputs are checked as well, so a failed step stops the run even under a
program that ends with status 0 after a failure. The second form runs one step
of one cycle, exactly as the first form runs it (the ecFlow task scripts call it,
with --ecflow: the step then sets the labels of its task and family, and a failed
step's first error line goes into REASONFILE, which the task's abort reports).
"""

import datetime
import fcntl
import math
import os
import re
import shlex
import signal
import stat
import subprocess
import sys
import time

from . import Failure, commandline, openstdio
from . import record
from .config import EXAMPLE, absolute, readconfig
from .plan import STEPS, cycletime, cyclerange, membersapart, plan

TAIL_LINES = 20
# Signals that stop the runner; each is passed on to the step running.
STOPSIGNALS = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)
# How long the processes of a stopped step get to end before they are killed.
GRACE = 10.0


class Stopped(Exception):
    """The runner was asked to stop by a signal."""

    def __init__(self, signum):
        super().__init__(signal.Signals(signum).name)
        self.signum = signum


class Refused(Exception):
    """A step that must not run on this restart."""


running = None   # the process group of the step now running
stopsignal = None
ecflowreason = None   # under ecFlow, the file the task's abort takes its reason from
# An abort reason or a label is one line the ecFlow viewer shows whole.
ECFLOW_TEXT = 300


def onsignal(signum, frame):
    global stopsignal
    if stopsignal is None:
        stopsignal = signum
    if running is not None:
        try:
            os.killpg(running.pid, signum)
        except ProcessLookupError:
            pass


def groupalive(pgid):
    """Whether a process of the group is still running (zombies do not count)."""
    try:
        names = os.listdir("/proc")
    except OSError:
        names = None
    if names is None:
        try:
            os.killpg(pgid, 0)
            return True
        except ProcessLookupError:
            return False
    for name in names:
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if fields[0] != "Z" and int(fields[2]) == pgid:
            return True
    return False


def endgroup(pgid):
    """Waits for every process of a stopped step's group to end; what outlives the grace is killed."""
    deadline = time.monotonic() + GRACE
    while groupalive(pgid):
        if time.monotonic() > deadline:
            try:
                os.killpg(pgid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            deadline = math.inf
        time.sleep(0.05)


def execute(argv, env, logpath, head=()):
    """Runs argv in a process group of its own with its output into logpath,
    after the lines of `head`; returns the status text of a failure, or None.
    A stop signal ends the whole group and raises Stopped once it has ended."""
    global running
    if stopsignal is not None:
        raise Stopped(stopsignal)
    with open(logpath, "w") as log:
        for line in head:
            log.write("# " + line + "\n")
        log.write("# " + " ".join(shlex.quote(a) for a in argv) + "\n")
        log.write("# " + " ".join(f"{k}={shlex.quote(v)}" for k, v in sorted(env.items())) + "\n")
        log.flush()
        try:
            child = subprocess.Popen(argv, env={**os.environ, **env}, stdin=subprocess.DEVNULL,
                                     stdout=log, stderr=subprocess.STDOUT, process_group=0)
        except OSError as e:
            log.write(f"cannot run {argv[0]}: {e.strerror}\n")
            return f"cannot run {argv[0]}: {e.strerror}"
        running = child
        try:
            # A signal that came while the process was being started.
            if stopsignal is not None:
                os.killpg(child.pid, stopsignal)
            status = child.wait()
            if stopsignal is not None:
                endgroup(child.pid)
        finally:
            running = None
    if stopsignal is not None:
        raise Stopped(stopsignal)
    if status < 0:
        return f"killed by signal {-status}"
    return f"exit status {status}" if status else None


def nothingtodo(logpath):
    """The updater found nothing to write: the analysis equals the background,
    or the restart already holds it in its own unit. Its run then ends right
    after the increment summary "no2diff <max> <min> no2new <max>", without
    writing an increment file; any stop after a failure prints further lines
    or shows no numbers there."""
    with open(logpath, errors="replace") as f:
        lines = [line for line in f.read().splitlines() if line.strip()]
    words = lines[-1].split() if lines else []
    if len(words) != 5 or words[0] != "no2diff" or words[3] != "no2new":
        return False
    try:
        return all(math.isfinite(float(w)) for w in (words[1], words[2], words[4]))
    except ValueError:
        return False


def removefile(path):
    try:
        os.remove(path)
    except FileNotFoundError:
        pass


def utcnow():
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def say(text, out=None):
    """One line of the runner's story, after the UTC time of day it was told."""
    print(f"{utcnow()} {text}", file=out or sys.stdout, flush=True)


def oneline(text):
    return " ".join(text.split())[:ECFLOW_TEXT]


def ecflowclient(args):
    """Tells the ecFlow server something of the task that runs this; a server
    that does not answer stops no step, it is said on standard error."""
    try:
        r = subprocess.run(["ecflow_client", *args], capture_output=True, text=True, timeout=60,
                           stdin=subprocess.DEVNULL)
        failure = None if r.returncode == 0 else oneline(r.stderr or r.stdout) or f"exit status {r.returncode}"
    except (OSError, subprocess.SubprocessError) as e:
        failure = str(e)
    if failure:
        print(f"cmaqgsi-cycle: ecflow_client {args[0]}: {failure}", file=sys.stderr, flush=True)


def abortreason(text):
    """The text as an ecFlow abort reason: one line, and no colon after a letter.
    The server writes the reason among the task's "key:value" words, and a
    client that reads the whole suite takes "convert: ..." for the key "rt"."""
    return re.sub(r"(?<=[A-Za-z]):\s*", " - ", oneline(text))


def tellfailure(text):
    """Under ecFlow, why the step failed, for the task's abort to report."""
    if ecflowreason is None:
        return
    try:
        with open(ecflowreason, "w") as f:
            f.write(abortreason(text) + "\n")
    except OSError as e:
        print(f"cmaqgsi-cycle: cannot write the abort reason {ecflowreason}: {e.strerror}", file=sys.stderr)


def tellcompleted(step):
    """Under ecFlow, the last completed step on the label of the family that holds the task."""
    if ecflowreason is None:
        return
    family = os.path.dirname(os.environ.get("ECF_NAME", ""))
    if family.count("/") >= 2:
        ecflowclient(["--alter=change", "label", "completed", f"{step} at {utcnow()}", family])


def incrementsummary(path):
    """The increment at the surface in one line (numpy and netCDF4 are loaded only here)."""
    try:
        from . import quicklook
    except (ImportError, SystemExit):
        return "no surface summary: python3-numpy and python3-netcdf4 are needed"
    try:
        return quicklook.surfacesummary(path)
    except quicklook.QuicklookError as e:
        return f"no surface summary: {e}"


def report(p, step, started, outcome):
    say(f"{p['label']} {step:<9} {time.monotonic() - started:7.1f} s  {outcome}")


# A line of a program's output that tells an error: a netCDF error text, a
# "cant", "error", "missing" or refusal line, a signal.
ERRORLINE = re.compile(r"^NetCDF: |\b(cant|cannot|error|errror|missing|refused|not a regular file|cut short|"
                       r"does not match|is not set|hard links|not a finite number|signal)\b", re.IGNORECASE)


def firsterror(lines):
    """The first line that tells an error, with the line after it (where the
    programs put the error text of a failed call); None when there is none."""
    for n, line in enumerate(lines):
        if ERRORLINE.search(line):
            return line + (" / " + lines[n + 1] if n + 1 < len(lines) and lines[n + 1].strip() else "")
    return None


def programversion(program):
    """What a program says of its version, for the head of its step log."""
    try:
        r = subprocess.run([program, "--version"], capture_output=True, text=True, timeout=30,
                           stdin=subprocess.DEVNULL)
    except (OSError, subprocess.SubprocessError) as e:
        return f"{program}: no version ({e})"
    return r.stdout.strip() if r.returncode == 0 and r.stdout.strip() else f"{program}: no version"


def written(path, since):
    """Whether the file is there and was written by the step that started at
    `since` (file times come from a coarser clock: a second of slack)."""
    try:
        return os.stat(path).st_mtime >= since - 1.0
    except FileNotFoundError:
        return False


def stamp(date):
    return date.strftime("%Y%m%d%H") if date.minute == date.second == 0 else date.isoformat(" ")


def restartcheck(settings, p, step, force):
    """Whether the restart may take this step of this cycle: "run", or "done"
    when the restart's record shows this cycle's update done and the restart
    still holds what it wrote. Raises Refused otherwise."""
    if step not in ("convert", "update"):
        return "run"
    try:
        # The restart takes the cycles in order: a cycle at or before the last
        # analysis it holds would put an older state over a newer one.
        last = None if force else record.lastanalysis(p["restart"])
        if last is not None and last["cycle"] >= p["cycle"]:
            if step == "update" and last["cycle"] == p["cycle"] and record.holds(p["restart"], last):
                return "done"
            held = "holds" if last["cycle"] != p["cycle"] else "took and has changed since"
            raise Refused(f"cycle {p['cycle']} is not later than cycle {last['cycle']}, whose analysis the "
                          f"restart {p['restart']} {held} (its record {last['path']}, line {last['line']}); "
                          f"--force runs it on a restart restored from before {last['cycle']}")
        if step == "convert" and settings["CHECKRESTARTTIME"]:
            valid, date, hms = record.validtime(p["restart"])
            if valid != p["time"]:
                raise Refused(f"the restart {p['restart']} is valid at {stamp(valid)} (TFLAG {date:07d} "
                              f"{hms:06d}), not at cycle {p['cycle']}; CHECKRESTARTTIME=no turns this check "
                              "off where the forecast keeps TFLAG fixed")
    except Failure as e:
        raise Refused(str(e))
    return "run"


def attemptlog(folder, step):
    """A new log for this attempt at a step, <step>.<n>.log with n one past the
    last attempt's; <step>.log links to it. Earlier attempts' logs are kept:
    the one a killed run left is what tells why it stopped."""
    os.makedirs(folder, exist_ok=True)
    n = 1 + max([int(name[len(step) + 1:-4]) for name in os.listdir(folder)
                 if name.startswith(step + ".") and name.endswith(".log") and name[len(step) + 1:-4].isdigit()],
                default=0)
    name = f"{step}.{n}.log"
    link = os.path.join(folder, step + ".log")
    removefile(link + ".new")
    os.symlink(name, link + ".new")
    os.replace(link + ".new", link)
    return os.path.join(folder, name)


def runstep(settings, p, step, force, here):
    """Runs one step of one cycle and checks what it leaves: "ok",
    "increment" (an update that wrote one), "done" (the restart shows it
    done: nothing ran) or None when it failed."""
    logpath = attemptlog(p["logs"], step)
    started = time.monotonic()
    try:
        if restartcheck(settings, p, step, force) == "done":
            say(f"{p['label']} {step:<9} done before: the restart holds this cycle's analysis "
                f"({record.recordpath(p['restart'])}), skipped")
            return "done"
    except Refused as e:
        report(p, step, started, f"REFUSED: {e}")
        tellfailure(f"{step} refused: {e}")
        return None
    # Outputs of an earlier attempt must not pass for this one's.
    if step == "convert":
        removefile(p["firstguess"])
    elif step == "analyse":
        os.makedirs(os.path.dirname(p["sigf00"]) or ".", exist_ok=True)
    elif step == "update":
        # An increment file left before is kept: a finished update that is
        # run again finds nothing to do and must not lose it.
        os.makedirs(p["env"]["CMAQGSIDIFFDIR"], exist_ok=True)
    startedwall = time.time()
    try:
        # The programs' versions head their logs: a log read later says what ran.
        head = [programversion(p["commands"][step][0])] if step in ("convert", "update") else []
        failure = execute(p["commands"][step], p["env"], logpath, head)
    except Stopped as e:
        report(p, step, started, f"STOPPED by {e}: the step and everything it started were ended; "
                                 "the next run redoes this step")
        raise
    outcome = "ok"
    if failure is None and step == "convert" and not os.path.isfile(p["firstguess"]):
        failure = "no first-guess file " + p["firstguess"]
    elif failure is None and step == "analyse" and not os.path.isfile(p["sigf00"]):
        failure = "no analysis file " + p["sigf00"]
    elif failure is None and step == "update":
        if nothingtodo(logpath):
            outcome = "ok, nothing to do: the analysis equals the background"
        elif not written(p["increment"], startedwall):
            failure = "no increment file written " + p["increment"]
    if failure is None:
        report(p, step, started, outcome)
        if step == "update" and outcome == "ok":
            # What the analysis did, at a glance: on the runner's story and the task's label.
            summary = incrementsummary(p["increment"])
            say(f"{p['label']} {step:<9} {summary}")
            if ecflowreason is not None:
                ecflowclient(["--label=increment", summary])
            return "increment"
        return "ok"
    report(p, step, started, "FAILED: " + failure)
    # The excerpt goes where a failure is looked for, its first error first:
    # the last lines often hold only what followed from it.
    with open(logpath, errors="replace") as f:
        lines = [line for line in f.read().splitlines() if not line.startswith("# ")]
    first = firsterror(lines)
    tellfailure(f"{step}: {first or failure}")
    if first:
        print(f"first error: {first}", file=sys.stderr)
    print(f"last lines of the {step} step:", file=sys.stderr)
    for line in lines[-TAIL_LINES:]:
        print("  " + line, file=sys.stderr)
    print("log: " + os.path.abspath(logpath), file=sys.stderr, flush=True)
    return None


def statspath(p):
    """The statistics file of the member's increments, in its log folder."""
    name = "increments.stats.csv" if p["member"] is None else f"increments.m{p['member']}.stats.csv"
    return os.path.join(p["logroot"], name)


def quicklook(settings, p, here):
    """A picture of the increment, for a glance; a missing or failing tool does
    not stop the cycle. It runs once the cycle's other steps are done, so that
    no step waits for a picture."""
    started = time.monotonic()
    tool = os.path.join(here, "cmaqgsi-quicklook")
    if not os.access(tool, os.X_OK):
        report(p, "quicklook", started, "skipped: no cmaqgsi-quicklook next to cmaqgsi-cycle")
        return
    if not os.path.isfile(p["increment"]):
        report(p, "quicklook", started, "skipped: no increment file " + p["increment"])
        return
    png = os.path.join(p["logs"], "incno2." + p["env"]["GSIDATE"] + ".png")
    logpath = attemptlog(p["logs"], "quicklook")
    # Each cycle's statistics go on one file per member, for --history.
    argv = [tool, p["increment"], "--out", png, "--stats", statspath(p), "--append",
            "--member", "" if p["member"] is None else str(p["member"])]
    if settings["QUICKLOOK_RANGE"]:
        argv += ["--range", *settings["QUICKLOOK_RANGE"]]
    failure = execute(argv, {}, logpath)
    if failure is None and os.path.isfile(png):
        report(p, "quicklook", started, "ok " + os.path.abspath(png))
    else:
        report(p, "quicklook", started,
               f"failed ({failure or 'no picture'}), the cycle goes on; log: {os.path.abspath(logpath)}")


def markpath(p, step=None):
    return os.path.join(p["logs"], "done" if step is None else step + ".done")


def setmark(path):
    with open(path + ".new", "w") as f:
        f.write(datetime.datetime.now().isoformat(timespec="seconds") + "\n")
    os.replace(path + ".new", path)


def stepdone(p, step):
    return os.path.isfile(markpath(p)) or os.path.isfile(markpath(p, step))


def writable(folder):
    """Whether the folder is there and writable, or can be made."""
    path = absolute(folder or ".")
    while not os.path.exists(path):
        path = os.path.dirname(path)
    return os.path.isdir(path) and os.access(path, os.W_OK | os.X_OK)


def stepneeds(p, step):
    """A step's inputs, the folders it writes into, and the files it makes, with the settings they come from."""
    if step == "convert":
        return (p["metfiles"] + [(p["restart"], "CMAQRESTART")],
                [(p["env"]["GSIOUT"], "GSIOUT")], [p["firstguess"]])
    if step == "analyse":
        return ([(p["firstguess"], "GSIOUT")],
                [(os.path.dirname(p["sigf00"]), p["sigf00setting"])], [p["sigf00"]])
    if step == "update":
        return ([(p["sigf00"], p["sigf00setting"]), (p["restart"], "CMAQRESTART")],
                [(p["env"]["CMAQGSIDIFFDIR"], "CMAQGSIDIFFDIR"), (os.path.dirname(p["restart"]), "CMAQRESTART")],
                [p["increment"]])
    return [], [], []


def showplan(settings, plans, force):
    """Prints what a run would do and checks that each planned step finds its
    inputs (on disk, or made by a step planned before it) and can write its
    outputs; the number of problems found."""
    made, problems = set(), 0
    for p in plans:
        done = os.path.isfile(markpath(p))
        state = "done, skipped" if done and not force else "done, redone (--force)" if done else "to run"
        print(f"{p['label']}: {state}")
        print("  environment: " + " ".join(f"{k}={shlex.quote(v)}" for k, v in sorted(p["env"].items())))
        for step, argv in p["commands"].items():
            print(f"  {step:<9} " + " ".join(shlex.quote(a) for a in argv))
        print(f"  expects    first guess {p['firstguess']}, analysis {p['sigf00']}, increment {p['increment']}")
        print(f"  logs       {p['logs']}")
        if settings["KEEP_CYCLES"]:
            old = p["time"] - datetime.timedelta(hours=settings["STEP"] * settings["KEEP_CYCLES"])
            print(f"  tidies     first guess and analysis of cycle {old:%Y%m%d%H} (KEEP_CYCLES={settings['KEEP_CYCLES']})")
        for step in p["commands"]:
            if not force and stepdone(p, step):
                continue
            inputs, folders, outputs = stepneeds(p, step)
            for path, setting in inputs:
                if absolute(path) not in made and not os.path.isfile(path):
                    print(f"  MISSING    {step} input {path} ({setting})")
                    problems += 1
            for folder, setting in folders + [(p["logs"], "LOGDIR")]:
                if not writable(folder):
                    print(f"  NOT WRITABLE {step} output folder {folder} ({setting})")
                    problems += 1
            made.update(absolute(path) for path in outputs)
    if problems:
        print(f"dry run: {problems} problem(s) found; nothing was run", flush=True)
    return 1 if problems else 0


def takelock(p):
    """The lock of one runner per log folder and member, or None when another holds it."""
    logroot = p["logroot"]
    os.makedirs(logroot, exist_ok=True)
    # Two runners, or a step run beside a whole run, would convert into the
    # same files and update the restart twice.
    lock = open(os.path.join(logroot, "runner.lock" + ("" if p["member"] is None else f".m{p['member']}")), "w")
    try:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        lock.close()
        print(f"another cmaqgsi-cycle runs with the log folder {logroot}", flush=True)
        return None
    return lock


def tidy(settings, p):
    """With KEEP_CYCLES=N, a completed cycle removes the first guess and the
    analysis of the cycle N cycles before it. Restarts, increments and logs are
    never removed."""
    keep = settings["KEEP_CYCLES"]
    if not keep:
        return
    old = plan(settings, p["time"] - datetime.timedelta(hours=settings["STEP"] * keep), p["member"])
    removed = []
    # A name the configuration gives every cycle alike (a fixed GSIDATE) is this cycle's too.
    kept = {absolute(p["firstguess"]), absolute(p["sigf00"])}
    for what, path in (("first guess", old["firstguess"]), ("analysis", old["sigf00"])):
        try:
            # Only a file of its own: never what a link points to, never the restart.
            if absolute(path) in kept or not stat.S_ISREG(os.lstat(path).st_mode) or (
                    os.path.exists(p["restart"]) and os.path.samefile(path, p["restart"])):
                continue
            os.remove(path)
            removed.append(f"{what} {path}")
        except FileNotFoundError:
            continue
        except OSError as e:
            say(f"{p['label']} tidy      cannot remove the {what} {path}: {e.strerror}", sys.stderr)
    # The analysis's folder named by its cycle goes with it once empty.
    folder = os.path.dirname(old["sigf00"])
    if os.path.basename(folder) == old["cycle"]:
        try:
            os.rmdir(folder)
        except OSError:
            pass
    if removed:
        say(f"{p['label']} tidy      removed the {' and the '.join(removed)} of cycle {old['cycle']} "
            f"(KEEP_CYCLES={keep})")


def runsteps(settings, p, steps, force, here, draw=False):
    """Runs the steps of one cycle not marked done; False when one failed.
    With draw and QUICKLOOK, an increment written by these steps is drawn
    after the last of them."""
    drawn = False
    for step in steps:
        if not force and stepdone(p, step):
            say(f"{p['label']} {step:<9} done before, skipped")
            continue
        outcome = runstep(settings, p, step, force, here)
        if outcome is None:
            return False
        setmark(markpath(p, step))
        tellcompleted(step)
        drawn = drawn or outcome == "increment"
    if draw and drawn and settings["QUICKLOOK"]:
        quicklook(settings, p, here)
    return True


def runcycles(settings, plans, force, here):
    lock = takelock(plans[0])
    if lock is None:
        return 1
    started = time.monotonic()
    done = skipped = failed = 0
    try:
        with lock:
            for p in plans:
                mark = markpath(p)
                if os.path.isfile(mark):
                    if not force:
                        say(f"{p['label']} done before, skipped (--force redoes it)")
                        skipped += 1
                        continue
                if force:
                    for m in [mark] + [markpath(p, step) for step in p["commands"]]:
                        removefile(m)
                # An interrupted cycle goes on from its first unfinished step: once
                # the restart holds the analysis, converting and analysing again
                # would assimilate the same observations twice.
                if not runsteps(settings, p, list(p["commands"]), force, here, draw=True):
                    failed += 1
                    return 1
                setmark(mark)
                done += 1
                tidy(settings, p)
        return 0
    finally:
        # One line that tells the whole run, whatever ended it.
        left = len(plans) - done - skipped - failed
        say(f"summary: {done} cycle(s) run, {skipped} skipped, {failed} failed"
            + (f", {left} not reached" if left else "") + f", {time.monotonic() - started:.1f} s")


def runonestep(settings, p, step, force, here):
    """One step of one cycle, under the lock and with the marks a whole run
    uses. The quick look only reads the increment: it takes no lock and leaves
    no mark, so that it never holds up the member's next step."""
    if step == "quicklook":
        quicklook(settings, p, here)
        return 0
    lock = takelock(p)
    if lock is None:
        return 1
    with lock:
        if force:
            removefile(markpath(p))
            removefile(markpath(p, step))
        if not runsteps(settings, p, [step], force, here):
            return 1
        if step == list(p["commands"])[-1]:
            setmark(markpath(p))
            tidy(settings, p)
    return 0


def main(argv, here):
    """The runner; here is the folder of cmaqgsi-cycle, where the programs and the quick look lie."""
    global ecflowreason
    openstdio()
    parser = commandline(
        "cmaqgsi-cycle", "Runs analysis cycles on one machine.",
        "environment: the programs get the configuration's settings; under --ecflow, the ECF_*\n"
        "variables of the task's job reach ecflow_client.\n\n"
        "Exit status 0 when every cycle or step ran or was done before; 1 when a step failed or was\n"
        "refused, another runner holds the log folder, or a dry run found problems; 2 for an error\n"
        "in the command line or the configuration (nothing ran); 128+N when stopped by signal N.\n\n"
        "Example:\n"
        "  cmaqgsi-cycle --example-config > cycle.conf\n"
        "  cmaqgsi-cycle --config cycle.conf 2020070112 2020070114")
    if argv == ["--example-config"]:
        print(EXAMPLE, end="")
        return 0
    parser.add_argument("--example-config", action="store_true",
                        help="print a commented example configuration and stop (given alone)")
    parser.add_argument("--config", required=True, help="file of NAME=value lines")
    parser.add_argument("first", metavar="FIRST", help="first cycle, YYYYMMDDHH (with --step: the cycle)")
    parser.add_argument("last", metavar="LAST", nargs="?", help="last cycle, YYYYMMDDHH (default FIRST)")
    parser.add_argument("--member", type=int, help="ensemble member, for {MEMBER} in the configuration")
    parser.add_argument("--step", choices=STEPS + ("quicklook",), help="run only this step of the cycle FIRST")
    parser.add_argument("--force", action="store_true",
                        help="redo what was completed before, on a restart whose record shows later cycles")
    parser.add_argument("--dry-run", action="store_true", help="print the plan and check its inputs, run nothing")
    parser.add_argument("--ecflow", metavar="REASONFILE",
                        help="with --step, as an ecFlow task: set its labels, and write a failure's first "
                             "error line to REASONFILE for the task's abort")
    args = parser.parse_args(argv)
    # A stop ends the running step with everything it started; the next run redoes that step.
    for signum in STOPSIGNALS:
        signal.signal(signum, onsignal)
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
            plans = [plan(settings, c, args.member) for c in cycles]
            if args.step and args.step not in plans[0]["commands"] and args.step != "quicklook":
                raise Failure(f"no {args.step} command in the configuration")
        except Failure as e:
            print(f"cmaqgsi-cycle: {e}", file=sys.stderr)
            return 2
        if args.dry_run:
            return showplan(settings, plans, args.force)
        ecflowreason = args.ecflow
        if args.step:
            return runonestep(settings, plans[0], args.step, args.force, here)
        return runcycles(settings, plans, args.force, here)
    except Stopped as e:
        tellfailure(f"stopped by {e}")
        print(f"cmaqgsi-cycle: stopped by {e}", file=sys.stderr, flush=True)
        return 128 + e.signum
