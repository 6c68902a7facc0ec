"""What one cycle of one member runs: its environment, files and commands."""

import datetime
import os
import re
import shlex

from . import Failure
from .config import absolute, environment

STEPS = ("convert", "analyse", "update", "forecast")
CONVERTERS = ("pelgrane2020", "pelgrane")
UPDATERS = ("tamsel", "tamsel2")
# A placeholder: {NAME}, except ${NAME}, which is the shell's.
PLACEHOLDER = re.compile(r"(?<!\$)\{([A-Z0-9_]+)\}")


def cycletime(text):
    try:
        if len(text) != 10 or not text.isdigit():
            raise ValueError
        return datetime.datetime.strptime(text, "%Y%m%d%H")
    except ValueError:
        raise Failure(f"not a cycle time YYYYMMDDHH: {text}")


def cyclerange(settings, firsttext, lasttext):
    """The cycles from FIRST to LAST, STEP hours apart."""
    first, last = cycletime(firsttext), cycletime(lasttext)
    if last < first:
        raise Failure(f"LAST {lasttext} is before FIRST {firsttext}")
    cycles = []
    while first <= last:
        cycles.append(first)
        first += datetime.timedelta(hours=settings["STEP"])
    return cycles


def expand(text, values, quote=False, memberoption="--member"):
    def one(match):
        name = match.group(1)
        if name not in values:
            hint = f": give {memberoption}" if name == "MEMBER" else ""
            raise Failure(f"unknown placeholder {{{name}}} in: {text}{hint}")
        return shlex.quote(values[name]) if quote else values[name]

    return PLACEHOLDER.sub(one, text)


def program(settings, name, editions):
    """The program to run and its edition: an edition name, found in BINDIR, or a path to a build of one."""
    value = settings[name]
    edition = os.path.basename(value)
    match = [e for e in editions if edition == e or edition.startswith(e + "_")]
    if not match:
        raise Failure(f"{name} must be one of {', '.join(editions)} (or a path to one), not {value}")
    path = value if "/" in value else os.path.join(settings["BINDIR"], value)
    return path, max(match, key=len)


def joined(folder, name):
    return folder + ("" if folder.endswith("/") else "/") + name


def plan(settings, cycle, member, memberoption="--member"):
    """Everything one cycle of one member needs: environment, paths, commands."""
    values = {
        "YYYY": cycle.strftime("%Y"), "MM": cycle.strftime("%m"), "DD": cycle.strftime("%d"),
        "HH": cycle.strftime("%H"), "YYMMDD": cycle.strftime("%y%m%d"),
        "YYYYMMDD": cycle.strftime("%Y%m%d"), "YYYYMMDDHH": cycle.strftime("%Y%m%d%H"),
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
    p = {
        "cycle": values["YYYYMMDDHH"],
        "time": cycle,
        "label": values["YYYYMMDDHH"] + ("" if member is None else f" m{member}"),
        "member": member,
        "env": env,
        "firstguess": joined(env["GSIOUT"], cycle.strftime("cmaq_d01_%Y-%m-%d_%H:00:00")),
        "sigf00": sigf00,
        "sigf00setting": sigf00setting,
        "increment": joined(env["CMAQGSIDIFFDIR"], "incno2." + gsidate),
        "restart": env["CMAQRESTART"],
        "logroot": expand(settings["LOGDIR"], values, memberoption=memberoption),
    }
    p["logs"] = os.path.join(p["logroot"], values["YYYYMMDDHH"], "" if member is None else f"m{member}")
    # The converter's inputs: met and grid files in date folders for the 2020 edition.
    datedir = cycle.strftime("/%Y/%m/%d") if conversion == "pelgrane2020" else ""
    tail = "_20" + env.get("METFILEDATE", "").strip() + ".nc4"
    metdir, griddir = env.get("METDIR", "").strip(), env.get("PATHGRID", "").strip()
    p["metfiles"] = [(metdir + datedir + "/METCRO2D" + tail, "METDIR"),
                     (metdir + datedir + "/METCRO3D" + tail, "METDIR"),
                     (griddir + datedir + "/GRIDCRO2D" + tail, "PATHGRID")]
    values.update(FIRSTGUESS=p["firstguess"], SIGF00=p["sigf00"], INCREMENT=p["increment"])
    p["commands"] = {
        "convert": [converter, values["YYYYMMDDHH"]],
        "analyse": ["sh", "-c", expand(settings["ANALYSIS"], values, quote=True, memberoption=memberoption)],
        "update": [updater],
    }
    if settings.get("FORECAST"):
        p["commands"]["forecast"] = ["sh", "-c", expand(settings["FORECAST"], values, quote=True,
                                                         memberoption=memberoption)]
    return p


def writtenpaths(p):
    """What the steps of a cycle write or update, each with the setting it comes from."""
    return [("first guess", p["firstguess"], "GSIOUT"),
            ("analysis", p["sigf00"], p["sigf00setting"]),
            ("increment folder", p["env"]["CMAQGSIDIFFDIR"], "CMAQGSIDIFFDIR"),
            ("restart", p["restart"], "CMAQRESTART"),
            ("log folder", p["logs"], "LOGDIR")]


def membersapart(settings, cycle, member, memberoption):
    """Refuses a configuration under which two members would write one file:
    the configuration is expanded for member and the next one."""
    one = writtenpaths(plan(settings, cycle, member, memberoption))
    other = writtenpaths(plan(settings, cycle, member + 1, memberoption))
    for (what, path, setting), (_, otherpath, _) in zip(one, other):
        if absolute(path) == absolute(otherpath):
            raise Failure(f"{setting} lacks {{MEMBER}}: the members ({memberoption}) would share "
                          f"one {what} {path}")
