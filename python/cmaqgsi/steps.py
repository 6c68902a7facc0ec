"""What a step of a cycle is: its command, what it reads and writes, what is
made ready before it runs and checked after it ends with status 0, and its rule
about the restart. The planner, the runner, the dry run and the suite writer
all read this one table; a step is added here.

Most steps are a member's (each member runs its own, in table order). A step
marked percycle runs once per cycle for the whole ensemble, after the step
`after` of every member; each member's steps later in the table wait for it.
Its callables take the cycle's plan (plan.CyclePlan) in place of a member's."""

from __future__ import annotations

import os
import shutil
from contextlib import suppress
from dataclasses import dataclass
from typing import TYPE_CHECKING, Callable, NamedTuple, Optional, Sequence

from .analysisfile import moveaside, whynotwritten
from .config import HERE
from .restartrule import RestartRule
from .steplog import nothingtodo

if TYPE_CHECKING:
    from .plan import CyclePlan, Plan, Programs

# A path and the setting it comes from, as the dry run names them.
Named = tuple[str, str]


class Verdict(NamedTuple):
    """What the check of a step's outputs found: why it failed, or what the runner tells of its success."""

    failure: Optional[str] = None
    outcome: str = "ok"


def nothing(p: Plan) -> list[Named]:
    return []


def nofiles(p: Plan) -> list[str]:
    return []


def ready(p: Plan) -> None:
    pass


def passed(p: Plan, logpath: str, since: float) -> Verdict:
    return Verdict()


def written(path: str, since: float) -> bool:
    """Whether the file is there and was written by the step that started at
    `since` (file times come from a coarser clock: a second of slack)."""
    try:
        return os.stat(path).st_mtime >= since - 1.0
    except FileNotFoundError:
        return False


@dataclass(frozen=True)
class Step:
    name: str
    # Its command for the cycle; None when the configuration has none (the step is then not run).
    command: Callable[[Programs], Optional[tuple[str, ...]]]
    # The files it reads, the folders it writes into and the files it makes.
    inputs: Callable[[Plan], list[Named]] = nothing
    folders: Callable[[Plan], list[Named]] = nothing
    outputs: Callable[[Plan], list[str]] = nofiles
    # Before it runs: outputs of an earlier attempt must not pass for this one's.
    prepare: Callable[[Plan], None] = ready
    # After status 0 (its log and the wall-clock time it started): a program may end so after a failure.
    verify: Callable[[Plan, str, float], Verdict] = passed
    # After it ran, whatever came of it.
    finish: Callable[[Plan], None] = ready
    restart: RestartRule = RestartRule()
    # Its program answers --version, which heads its log: a log read later says what ran.
    version: bool = False
    # The step writes the increment: once it wrote one, the increment's summary goes on the runner's story
    # and on this ecFlow label of its task, and the quick look draws it (the suite's quick look waits for it).
    label: Optional[str] = None
    # Run once per cycle for every member, after the step `after` of each (see above).
    percycle: bool = False
    after: Optional[str] = None
    # The step only reads and draws: it takes no lock, leaves no mark, and its failure stops no cycle.
    draws: bool = False


def removefirstguess(p: Plan) -> None:
    with suppress(FileNotFoundError):
        os.remove(p.firstguess)
    linkinputs(p)


def linkinputs(p: Plan) -> None:
    """Inputs named one by one: fresh links to them, in the converter's layout."""
    from .logfolder import writingin  # here: the log folder's module reads the plans, which read this table

    if p.linked is None:
        return
    unlinkinputs(p)
    # The links lie in the cycle's log folder: a folder that cannot take them stops the run as one.
    with writingin(p.linked):
        for link, target in p.links:
            os.makedirs(os.path.dirname(link), exist_ok=True)
            os.symlink(target, link)


def unlinkinputs(p: Plan) -> None:
    """The links go (never what they name)."""
    if p.linked is not None:
        shutil.rmtree(p.linked, ignore_errors=True)


def firstguessmade(p: Plan, logpath: str, since: float) -> Verdict:
    return Verdict() if os.path.isfile(p.firstguess) else Verdict("no first-guess file " + p.firstguess)


def analysisfolder(p: Plan) -> None:
    os.makedirs(os.path.dirname(p.sigf00) or ".", exist_ok=True)
    moveaside(p.sigf00)


def analysismade(p: Plan, logpath: str, since: float) -> Verdict:
    why = whynotwritten(p.sigf00, since)
    return Verdict() if why is None else Verdict(f"analysis {p.sigf00} was not written by this attempt: {why}")


def incrementfolder(p: Plan) -> None:
    # An increment file left before is kept: a finished update that is
    # run again finds nothing to do and must not lose it.
    os.makedirs(p.env["CMAQGSIDIFFDIR"], exist_ok=True)


def incrementwritten(p: Plan, logpath: str, since: float) -> Verdict:
    if nothingtodo(logpath):
        return Verdict(outcome="ok, nothing to do: the analysis equals the background")
    if not written(p.increment, since):
        return Verdict("no increment file written " + p.increment)
    return Verdict()


def memberanalyses(cp: CyclePlan) -> None:
    for p in cp.members:
        analysisfolder(p)


def memberanalysesmade(cp: CyclePlan, logpath: str, since: float) -> Verdict:
    for p in cp.members:
        why = whynotwritten(p.sigf00, since)
        if why is not None:
            return Verdict(f"the analysis of member {p.member} {p.sigf00} was not written by this attempt: {why}")
    return Verdict()


def ensemblepicture(cp: CyclePlan) -> str:
    return os.path.join(cp.logs, "ensemble.png")


def ensemblestats(cp: CyclePlan) -> str:
    return os.path.join(cp.logroot, "ensemble.stats.csv")


def ensembledrawing(c: Programs) -> Optional[tuple[str, ...]]:
    """The quick look of the ensemble: every member's first guess and analysis in, a row per layer
    appended to LOGDIR/ensemble.stats.csv and the map of the cycle out; only with an ensemble analysis."""
    if not c.settings.get("ENSEMBLE_ANALYSIS") or "FIRSTGUESSES" not in c.lists:
        return None
    argv = [
        os.path.join(c.settings.get(HERE, c.settings["BINDIR"]), "cmaqgsi-quicklook"),
        "--analysis-ensemble",
        "--cycle",
    ]
    argv += [c.values["YYYYMMDDHH"], "--stats", c.values["ENSEMBLESTATS"], "--append"]
    argv += ["--out", c.values["ENSEMBLEPICTURE"], "--backgrounds", *c.lists["FIRSTGUESSES"]]
    argv += ["--analyses", *c.lists["SIGF00S"], "--grid", c.values["GRIDFILE"], "--levels", c.values["LEVELSFILE"]]
    if c.settings["QUICKLOOK_RANGE"]:
        argv += ["--range", *c.settings["QUICKLOOK_RANGE"]]
    return tuple(argv)


TABLE: tuple[Step, ...] = (
    Step(
        "convert",
        command=lambda c: (c.converter, c.values["YYYYMMDDHH"]),
        inputs=lambda p: [*p.metfiles, (p.restart, "CMAQRESTART")],
        folders=lambda p: [(p.env["GSIOUT"], "GSIOUT")],
        outputs=lambda p: [p.firstguess],
        prepare=removefirstguess,
        verify=firstguessmade,
        finish=unlinkinputs,
        restart=RestartRule(applies=True, inorder=True, validtime=True),
        version=True,
    ),
    Step(
        "analyse",
        command=lambda c: c.shell("ANALYSIS"),
        inputs=lambda p: [(p.firstguess, "GSIOUT")],
        folders=lambda p: [(os.path.dirname(p.sigf00), p.sigf00setting)],
        outputs=lambda p: [p.sigf00],
        prepare=analysisfolder,
        verify=analysismade,
    ),
    Step(
        "ensemble_analysis",
        command=lambda c: c.shell("ENSEMBLE_ANALYSIS"),
        inputs=lambda cp: [(p.firstguess, "GSIOUT") for p in cp.members],
        folders=lambda cp: [(os.path.dirname(p.sigf00), p.sigf00setting) for p in cp.members],
        outputs=lambda cp: [p.sigf00 for p in cp.members],
        prepare=memberanalyses,
        verify=memberanalysesmade,
        percycle=True,
        after="convert",
    ),
    Step(
        "update",
        command=lambda c: (c.updater,),
        inputs=lambda p: [(p.sigf00, p.sigf00setting), (p.restart, "CMAQRESTART")],
        folders=lambda p: [(p.env["CMAQGSIDIFFDIR"], "CMAQGSIDIFFDIR"), (os.path.dirname(p.restart), "CMAQRESTART")],
        outputs=lambda p: [p.increment],
        prepare=incrementfolder,
        verify=incrementwritten,
        restart=RestartRule(applies=True, inorder=True, heldisdone=True),
        version=True,
        label="increment",
    ),
    Step("forecast", command=lambda c: c.shell("FORECAST"), restart=RestartRule(applies=True, forecast=True)),
    # The ensemble at a glance (task ensemble): statistics of every member's background and analysis and
    # the ensemble's map. It reads the first guesses and analyses, exactly the fields the ensemble analysis
    # took and gave, once every member's update has run; no member's step waits for it.
    Step(
        "ensemble",
        command=ensembledrawing,
        inputs=lambda cp: [(p.firstguess, "GSIOUT") for p in cp.members]
        + [(p.sigf00, p.sigf00setting) for p in cp.members],
        outputs=lambda cp: [ensemblestats(cp), ensemblepicture(cp)],
        percycle=True,
        after="update",
        draws=True,
    ),
)
BYNAME = {step.name: step for step in TABLE}
NAMES = tuple(BYNAME)
# The steps each member runs, and those run once per cycle for the whole ensemble.
MEMBERSTEPS = tuple(step.name for step in TABLE if not step.percycle)
CYCLESTEPS = tuple(step.name for step in TABLE if step.percycle)


class Waits(NamedTuple):
    """What a step waits for within its cycle: a step of its own member (or, for a step of the cycle,
    a step of every member), and the cycle's steps for every member."""

    member: Optional[str]
    cycle: tuple[str, ...]


def waitsfor(name: str, configured: Sequence[str]) -> Waits:
    """What the configured step `name` waits for, among the configured steps of a cycle (a member's
    and the cycle's, as plan.Plan.commands and plan.CyclePlan.commands name them). A member's step
    waits for its member's configured step before it, and for the cycle's steps (not drawing ones)
    between the two in the table; a step of the cycle waits for its step `after` of every member.
    No step waits for a drawing step. The runner keeps this order; the suite's triggers are these."""
    step = BYNAME[name]
    if step.percycle:
        return Waits(step.after if step.after in configured else None, ())
    order = [n for n in NAMES if n in configured]
    earlier = order[: order.index(name)]
    members = [n for n in earlier if not BYNAME[n].percycle]
    previous = members[-1] if members else None
    # The cycle's steps that take what the member's previous step (or an earlier one) makes.
    cycle = tuple(
        n
        for n in earlier
        if BYNAME[n].percycle and not BYNAME[n].draws and (previous is None or NAMES.index(n) > NAMES.index(previous))
    )
    return Waits(previous, cycle)


# The picture of the increment: run once the cycle's steps are done, by the
# runner or as a task of its own that no task waits for. It only reads the
# increment: it takes no lock and leaves no mark.
QUICKLOOK = "quicklook"
# The step whose increment the quick look draws.
DRAWN = next(step.name for step in TABLE if step.label)
