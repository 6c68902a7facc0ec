"""What one cycle of one member runs: its environment, files and commands."""

import datetime
import os
import re
import shlex
from collections.abc import Mapping
from dataclasses import dataclass, field
from typing import Optional, Sequence

from . import Failure
from .config import NAMEDINPUTS, Settings, absolute, environment
from .steps import TABLE, ensemblepicture, ensemblestats

CONVERTERS = ("pelgrane2020", "pelgrane")
UPDATERS = ("tamsel", "tamsel2")
# A placeholder: {NAME}, except ${NAME}, which is the shell's.
PLACEHOLDER = re.compile(r"(?<!\$)\{([A-Z0-9_]+)\}")


def cycletime(text: str) -> datetime.datetime:
    try:
        if len(text) != 10 or not text.isdigit():
            raise ValueError
        # Not strptime: its module and the locale's are loaded by every task otherwise.
        return datetime.datetime(int(text[:4]), int(text[4:6]), int(text[6:8]), int(text[8:]))
    except ValueError:
        raise Failure(f"not a cycle time YYYYMMDDHH: {text}")


def cyclerange(settings: Settings, firsttext: str, lasttext: str) -> list[datetime.datetime]:
    """The cycles from FIRST to LAST, STEP hours apart."""
    first, last = cycletime(firsttext), cycletime(lasttext)
    if last < first:
        raise Failure(f"LAST {lasttext} is before FIRST {firsttext}")
    cycles = []
    while first <= last:
        cycles.append(first)
        first += datetime.timedelta(hours=settings["STEP"])
    return cycles


def expand(
    text: str,
    values: Mapping[str, str],
    quote: bool = False,
    memberoption: str = "--member",
    lists: Optional[Mapping[str, Sequence[str]]] = None,
) -> str:
    """The text with its placeholders replaced by values, or by the blank-separated items of lists
    (each quoted alone when quote is set)."""

    def one(match: re.Match[str]) -> str:
        name = match.group(1)
        if lists and name in lists:
            return " ".join(shlex.quote(item) if quote else item for item in lists[name])
        if name not in values:
            hint = f": give {memberoption}" if name == "MEMBER" else ""
            if name in ("FIRSTGUESSES", "SIGF00S"):
                hint = ": it is ENSEMBLE_ANALYSIS's, run once per cycle for every member (--members N)"
            raise Failure(f"unknown placeholder {{{name}}} in: {text}{hint}")
        return shlex.quote(values[name]) if quote else values[name]

    return PLACEHOLDER.sub(one, text)


def program(settings: Settings, name: str, editions: tuple[str, ...]) -> tuple[str, str]:
    """The program to run and its edition: an edition name, found in BINDIR, or a path to a build of one."""
    value = settings[name]
    edition = os.path.basename(value)
    match = [e for e in editions if edition == e or edition.startswith(e + "_")]
    if not match:
        raise Failure(f"{name} must be one of {', '.join(editions)} (or a path to one), not {value}")
    path = value if "/" in value else os.path.join(settings["BINDIR"], value)
    return path, max(match, key=len)


def joined(folder: str, name: str) -> str:
    return folder + ("" if folder.endswith("/") else "/") + name


@dataclass(frozen=True)
class Programs:
    """What the steps' commands are made of: the programs of the configured
    editions, the settings, and the cycle's placeholder values (its files among them)."""

    converter: str
    updater: str
    settings: Settings
    values: Mapping[str, str]
    memberoption: str
    # Placeholders that stand for one path per member ({FIRSTGUESSES}, {SIGF00S}), in a cycle's plan.
    lists: Mapping[str, Sequence[str]] = field(default_factory=dict)

    def shell(self, name: str) -> Optional[tuple[str, ...]]:
        """The configured command `name` for sh -c, its placeholders quoted; None when it is not set."""
        if not self.settings.get(name):
            return None
        text = expand(self.settings[name], self.values, quote=True, memberoption=self.memberoption, lists=self.lists)
        return ("sh", "-c", text)


@dataclass(frozen=True)
class Plan:
    """Everything one cycle of one member needs: environment, paths, commands."""

    cycle: str  # YYYYMMDDHH
    time: datetime.datetime
    label: str  # the cycle, and the member when there is one, as the runner tells them
    member: Optional[int]
    env: Mapping[str, str]  # what the programs get
    firstguess: str
    sigf00: str  # the analysis
    sigf00setting: str  # the setting its folder comes from
    increment: str
    restart: str
    logroot: str
    logs: str  # the log folder of this cycle and member
    metfiles: tuple[tuple[str, str], ...]  # the converter's inputs, each with its setting
    commands: Mapping[str, tuple[str, ...]]  # the configured steps in order, by name
    recover: Optional[tuple[str, ...]] = None  # puts the restart back from a forecast cut short, if configured
    # Inputs named one by one (GRIDFILE, MET2DFILE, MET3DFILE): the links in the converter's layout
    # (link, the file it names) in the folder `linked`, made for the convert step and removed after it.
    links: tuple[tuple[str, str], ...] = ()
    linked: Optional[str] = None


def plan(settings: Settings, cycle: datetime.datetime, member: Optional[int], memberoption: str = "--member") -> Plan:
    """Everything one cycle of one member needs: environment, paths, commands."""
    values = {
        "YYYY": cycle.strftime("%Y"),
        "MM": cycle.strftime("%m"),
        "DD": cycle.strftime("%d"),
        "HH": cycle.strftime("%H"),
        "YYMMDD": cycle.strftime("%y%m%d"),
        "YYYYMMDD": cycle.strftime("%Y%m%d"),
        "YYYYMMDDHH": cycle.strftime("%Y%m%d%H"),
    }
    if member is not None:
        values["MEMBER"] = str(member)
    env = {"GSIDATE": values["YYYYMMDDHH"]}
    for name, value in environment(settings).items():
        env[name] = expand(value, values, memberoption=memberoption)
    env["CMAQGSI_STRICT"] = "1"
    for name in ("GSIOUT", "CMAQGSIDIFFDIR", "CMAQRESTART"):
        if not env.get(name):
            raise Failure(f"{name} is not set")
    converter, conversion = program(settings, "CONVERTER", CONVERTERS)
    updater, edition = program(settings, "UPDATER", UPDATERS)
    gsidate = env["GSIDATE"]
    if edition == "tamsel2":
        sigf00, sigf00setting = joined(env["GSIOUT"], gsidate + "/sigf00"), "GSIOUT"
    else:
        if not env.get("GSIDIR"):
            raise Failure("GSIDIR is not set (the analysis is read from <GSIDIR><GSIDATE>/sigf00)")
        sigf00, sigf00setting = env["GSIDIR"] + gsidate + "/sigf00", "GSIDIR"
    firstguess = joined(env["GSIOUT"], cycle.strftime("cmaq_d01_%Y-%m-%d_%H:00:00"))
    increment = joined(env["CMAQGSIDIFFDIR"], "incno2." + gsidate)
    logroot = expand(settings["LOGDIR"], values, memberoption=memberoption)
    logs = os.path.join(logroot, values["YYYYMMDDHH"], "" if member is None else f"m{member}")
    # The converter's inputs: met and grid files in date folders for the 2020 edition.
    datedir = cycle.strftime("/%Y/%m/%d") if conversion == "pelgrane2020" else ""
    links: tuple[tuple[str, str], ...] = ()
    linked = None
    if settings.get("MET2DFILE"):
        # Named one by one: the converter reads links to them, in its layout, in a folder of the cycle's logs.
        linked = os.path.join(logs, "convert-inputs")
        env["METDIR"] = env["PATHGRID"] = linked
        env["METFILEDATE"] = values["YYMMDD"]
        named = [(expand(settings[name], values, memberoption=memberoption), name) for name in NAMEDINPUTS]
        grid, met2d, met3d = named
        metfiles = (met2d, met3d, grid)
        tail = "_20" + values["YYMMDD"] + ".nc4"
        links = tuple(
            (linked + datedir + f"/{kind}{tail}", absolute(path))
            for kind, (path, _) in zip(("METCRO2D", "METCRO3D", "GRIDCRO2D"), metfiles)
        )
    else:
        tail = "_20" + env.get("METFILEDATE", "").strip() + ".nc4"
        metdir, griddir = env.get("METDIR", "").strip(), env.get("PATHGRID", "").strip()
        metfiles = (
            (metdir + datedir + "/METCRO2D" + tail, "METDIR"),
            (metdir + datedir + "/METCRO3D" + tail, "METDIR"),
            (griddir + datedir + "/GRIDCRO2D" + tail, "PATHGRID"),
        )
    values.update(FIRSTGUESS=firstguess, SIGF00=sigf00, INCREMENT=increment)
    programs = Programs(converter, updater, settings, values, memberoption)
    commands = {}
    for step in TABLE:
        if step.percycle:
            continue
        command = step.command(programs)
        if command is not None:
            commands[step.name] = command
    return Plan(
        cycle=values["YYYYMMDDHH"],
        time=cycle,
        label=values["YYYYMMDDHH"] + ("" if member is None else f" m{member}"),
        member=member,
        env=env,
        firstguess=firstguess,
        sigf00=sigf00,
        sigf00setting=sigf00setting,
        increment=increment,
        restart=env["CMAQRESTART"],
        logroot=logroot,
        logs=logs,
        metfiles=metfiles,
        commands=commands,
        recover=programs.shell("FORECAST_RECOVER"),
        links=links,
        linked=linked,
    )


def writtenpaths(p: Plan) -> list[tuple[str, str, str]]:
    """What the steps of a cycle write or update, each with the setting it comes from."""
    return [
        ("first guess", p.firstguess, "GSIOUT"),
        ("analysis", p.sigf00, p.sigf00setting),
        ("increment folder", p.env["CMAQGSIDIFFDIR"], "CMAQGSIDIFFDIR"),
        ("restart", p.restart, "CMAQRESTART"),
        ("log folder", p.logs, "LOGDIR"),
    ]


def membersapart(settings: Settings, cycle: datetime.datetime, member: int, memberoption: str) -> None:
    """Refuses a configuration under which two members would write one file:
    the configuration is expanded for member and the next one."""
    one = writtenpaths(plan(settings, cycle, member, memberoption))
    other = writtenpaths(plan(settings, cycle, member + 1, memberoption))
    for (what, path, setting), (_, otherpath, _) in zip(one, other):
        if absolute(path) == absolute(otherpath):
            raise Failure(f"{setting} lacks {{MEMBER}}: the members ({memberoption}) would share " f"one {what} {path}")


@dataclass(frozen=True)
class CyclePlan:
    """What a cycle's steps for the whole ensemble need: every member's plan, in member order, and the
    cycle's own log folder, environment and commands."""

    cycle: str  # YYYYMMDDHH
    time: datetime.datetime
    label: str  # the cycle, as the runner tells it
    members: tuple[Plan, ...]
    env: Mapping[str, str]
    logroot: str
    logs: str  # LOGDIR/<cycle>: the cycle's steps' logs and marks, beside the members' folders
    commands: Mapping[str, tuple[str, ...]]  # the configured steps of the cycle, by name


def cycleplan(settings: Settings, members: Sequence[Plan]) -> CyclePlan:
    """The plan of a cycle's steps for the members' plans of one cycle. The environment holds the
    settings that are the same for every member (those without {MEMBER})."""
    first = members[0]
    values = {
        name: first.time.strftime(form)
        for name, form in (
            ("YYYY", "%Y"),
            ("MM", "%m"),
            ("DD", "%d"),
            ("HH", "%H"),
            ("YYMMDD", "%y%m%d"),
            ("YYYYMMDD", "%Y%m%d"),
            ("YYYYMMDDHH", "%Y%m%d%H"),
        )
    }
    env = {"GSIDATE": values["YYYYMMDDHH"]}
    for name, value in environment(settings).items():
        if "{MEMBER}" not in value:
            env[name] = expand(value, values)
    env["CMAQGSI_STRICT"] = "1"
    lists = {"FIRSTGUESSES": tuple(p.firstguess for p in members), "SIGF00S": tuple(p.sigf00 for p in members)}
    logs = os.path.join(first.logroot, first.cycle)
    partial = CyclePlan(first.cycle, first.time, first.cycle, tuple(members), env, first.logroot, logs, {})
    values.update(ENSEMBLESTATS=ensemblestats(partial), ENSEMBLEPICTURE=ensemblepicture(partial))
    # The ensemble's map in the grid's projection, its layer named: the first member's grid and 3-D met files.
    values.update(GRIDFILE=members[0].metfiles[2][0], LEVELSFILE=members[0].metfiles[1][0])
    converter, _ = program(settings, "CONVERTER", CONVERTERS)
    updater, _ = program(settings, "UPDATER", UPDATERS)
    programs = Programs(converter, updater, settings, values, "--members", lists)
    commands = {}
    for step in TABLE:
        if step.percycle:
            command = step.command(programs)
            if command is not None:
                commands[step.name] = command
    return CyclePlan(first.cycle, first.time, first.cycle, tuple(members), env, first.logroot, logs, commands)
