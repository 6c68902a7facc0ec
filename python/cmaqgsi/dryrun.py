"""cmaqgsi-cycle --dry-run: what a run would do, and whether each step finds what it needs."""

import datetime
import os
import re
import shlex
from typing import Optional

from . import Failure, lineage, metcheck
from .config import WHERE, Settings, absolute
from .logfolder import markpath
from .marks import markholds, updatenothing
from .plan import Plan
from .restartrule import Refused
from .steps import BYNAME


def writable(folder: str) -> bool:
    """Whether the folder is there and writable, or can be made."""
    path = absolute(folder or ".")
    while not os.path.exists(path):
        path = os.path.dirname(path)
    return os.path.isdir(path) and os.access(path, os.W_OK | os.X_OK)


def problem(tag: str, text: str) -> int:
    print(f"  {tag:<10} {text}")
    return 1


def named(settings: Settings, setting: str) -> str:
    """The setting, with the configuration's file and line it was read from."""
    where = settings[WHERE].get(setting)
    return f"{setting}, {where}" if where else setting


def nowstate(p: Plan) -> Optional[lineage.State]:
    """The state the restart holds now, as its lineage tells; None when it is
    missing or its lineage cannot be read (told by restartproblems)."""
    try:
        return lineage.state(p.restart) if os.path.isfile(p.restart) else None
    except Failure:
        return None


def stepstorun(p: Plan, redo: bool, s: Optional[lineage.State]) -> list[str]:
    """The steps of the cycle a run would take: those whose mark does not
    stand by the restart's lineage as the runner judges it. Nothing is skipped
    on a mark alone: without the restart's state (no restart, or a lineage
    that cannot be read), every step runs."""
    if redo or s is None:
        return list(p.commands)
    return [n for n in p.commands if not markholds(p, n, s)]


def restartproblems(settings: Settings, p: Plan, names: list[str]) -> int:
    """What the run refuses of the restart as it is now, on the first step it
    would take: the step's own rule about the restart, on the state the
    runner judges, so that the two never disagree."""
    if not names or not os.path.isfile(p.restart):
        return 0  # a missing restart is told as missing
    name = names[0]
    try:
        s = lineage.state(p.restart)
        if name == "forecast" and s.kind == "begun-changed" and p.recover is not None:
            print(f"  {'RECOVERS':<10} forecast: FORECAST_RECOVER runs first: {s.tell(p.restart)}")
            return 0
        BYNAME[name].restart.check(settings, p, s, updatenothing(p))
    except (Refused, Failure) as e:
        return problem("REFUSED", f"{name} on the restart ({named(settings, 'CMAQRESTART')}): {e}")
    return 0


def metfiledateproblem(settings: Settings, p: Plan) -> int:
    # The converter reads <METDIR>/METCRO2D_20<METFILEDATE>.nc4: only YYMMDD gives a date there.
    value = p.env.get("METFILEDATE", "").strip()
    try:
        good = re.fullmatch(r"\d{6}", value) is not None and bool(datetime.datetime.strptime(value, "%y%m%d"))
    except ValueError:
        good = False
    if good:
        return 0
    return problem(
        "BAD FORM",
        f"METFILEDATE={value} ({named(settings, 'METFILEDATE')}) is not a date YYMMDD (six digits, as "
        f"{{YYMMDD}} gives): the converter reads {os.path.basename(p.metfiles[0][0])}",
    )


def inputproblems(settings: Settings, p: Plan, grid: Optional[tuple[int, int, int]], checked: set[str]) -> int:
    """The converter's refusals of its inputs for this cycle, read from their
    headers: each file's grid against the build's (the restart, the same file
    for every cycle, once) and the met records' valid time."""
    problems = 0
    files = [(path, setting, os.path.basename(path).startswith("METCRO")) for path, setting in p.metfiles]
    files.append((p.restart, "CMAQRESTART", False))
    for path, setting, timed in files:
        if not os.path.isfile(path):
            continue  # told as missing
        where = f"convert input {path} ({named(settings, setting)})"
        try:
            if grid is not None and absolute(path) not in checked:
                checked.add(absolute(path))
                layers = setting == "CMAQRESTART" or os.path.basename(path).startswith("METCRO3D")
                wrong = metcheck.wronggrid(path, layers, grid)
                if wrong:
                    problems += problem(
                        "WRONG GRID",
                        f"{where} {wrong}; the converter {p.commands['convert'][0]} is built for {grid[0]} "
                        f"columns, {grid[1]} rows, {grid[2]} layers" + (metcheck.buildfor(path) if layers else ""),
                    )
            if timed:
                wrong = metcheck.wrongtime(path, p.time)
                if wrong:
                    problems += problem("WRONG TIME", f"{where} {wrong}")
        except Failure as e:
            problems += problem("UNREADABLE", f"{where}: {e}")
    return problems


def converterspan(plans: list[Plan]) -> Optional[tuple[int, int, int]]:
    """The grid the converter was built for, or None (said) when its --version tells none."""
    converter = next((p.commands["convert"][0] for p in plans if "convert" in p.commands), None)
    if converter is None:
        return None
    grid = metcheck.buildgrid(converter)
    if grid is None:
        print(
            f"  {'NOTE':<10} the converter {converter} tells no grid on --version: the inputs' grids are not compared"
        )
    return grid


def showplan(settings: Settings, plans: list[Plan], redo: bool, planned: Optional[set[str]] = None) -> int:
    """Prints what a run would do and checks that each planned step finds its
    inputs (on disk, or made by a step planned before it, or among `planned`,
    what the cycles' steps for every member make) and can write its outputs;
    the number of problems found."""
    made: set[str] = set(planned or ())
    checked: set[str] = set()
    dates: set[str] = set()
    problems = 0
    grid = converterspan(plans)
    restartseen: set[str] = set()
    # The marks are judged by the restart as it is now (the dry run cannot
    # foresee the states the planned steps leave), read once per restart (one
    # per member): a cycle's mark stands only where the lineage shows its step's work.
    states: dict[str, Optional[lineage.State]] = {}
    for p in plans:
        if p.restart not in states:
            states[p.restart] = nowstate(p)
        now = states[p.restart]
        marked = os.path.isfile(markpath(p))
        names = stepstorun(p, redo, now)
        if not marked:
            state = "to run"
        elif redo:
            state = "done, redone (--redo)"
        elif names:
            state = "to run again: its marks are stale (the restart's lineage does not show its steps)"
        else:
            state = "done, skipped"
        print(f"{p.label}: {state}")
        print("  environment: " + " ".join(f"{k}={shlex.quote(v)}" for k, v in sorted(p.env.items())))
        for name, argv in p.commands.items():
            print(f"  {name:<9} " + " ".join(shlex.quote(a) for a in argv))
        print(f"  expects    first guess {p.firstguess}, analysis {p.sigf00}, increment {p.increment}")
        print(f"  logs       {p.logs}")
        keep = settings["KEEP_CYCLES"]
        if keep:
            old = p.time - datetime.timedelta(hours=settings["STEP"] * keep)
            print(f"  tidies     first guess and analysis of cycle {old:%Y%m%d%H} (KEEP_CYCLES={keep})")
        if p.env.get("METFILEDATE", "") not in dates:
            dates.add(p.env.get("METFILEDATE", ""))
            problems += metfiledateproblem(settings, p)
        if names and p.restart not in restartseen:
            restartseen.add(p.restart)
            problems += restartproblems(settings, p, names)
        for name in names:
            step = BYNAME[name]
            if name == "convert":
                problems += inputproblems(settings, p, grid, checked)
            for path, setting in step.inputs(p):
                if absolute(path) not in made and not os.path.isfile(path):
                    print(f"  MISSING    {name} input {path} ({setting})")
                    problems += 1
            for folder, setting in step.folders(p) + [(p.logs, "LOGDIR")]:
                if not writable(folder):
                    print(f"  NOT WRITABLE {name} output folder {folder} ({setting})")
                    problems += 1
            made.update(absolute(path) for path in step.outputs(p))
    if problems:
        print(f"dry run: {problems} problem(s) found; nothing was run", flush=True)
    return 1 if problems else 0
