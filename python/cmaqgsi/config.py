"""The configuration of the cycle runner: NAME=value lines, checked as they are read."""

import math
import os
import re
from typing import Any, Optional

from . import Failure

# The settings of a configuration, by name: text, STEP and KEEP_CYCLES numbers,
# the yes/no settings booleans, QUICKLOOK_RANGE the quick look's --range words;
# under WHERE, the file and line of each setting read.
Settings = dict[str, Any]

# Settings of the runner itself.
OWN = (
    "CONVERTER",
    "UPDATER",
    "ANALYSIS",
    "ENSEMBLE_ANALYSIS",
    "FORECAST",
    "FORECAST_RECOVER",
    "STEP",
    "LOGDIR",
    "BINDIR",
    "QUICKLOOK",
    "QUICKLOOK_RANGE",
    "CHECKRESTARTTIME",
    "KEEP_CYCLES",
    # The converter's inputs named one by one, as CMAQ's run scripts name them
    # (in place of METDIR, PATHGRID and METFILEDATE, which the runner then sets).
    "GRIDFILE",
    "MET2DFILE",
    "MET3DFILE",
) + (
    # The suite's: a task's batch job resources, and when a task is late.
    "BATCH_PARTITION",
    "BATCH_ACCOUNT",
    "BATCH_TIME",
    "BATCH_TASKS",
    "BATCH_MEMORY",
    "LATE_SUBMITTED",
    "LATE_ACTIVE",
    # The suite's: extra job header lines, the jobs' PATH, the limit of tasks
    # submitted or active at once, and a real-time cycle's clock and inputs.
    "BATCH_DIRECTIVES",
    "JOBPATH",
    "MAX_ACTIVE",
    "REALTIME_DELAY",
    "INPUT_WAIT",
)
# A step's own batch resource or header lines, over the suite-wide BATCH_<RESOURCE>
# (BATCH_ANALYSE_TASKS=64, BATCH_ENSEMBLE_ANALYSIS_TASKS=64: a step's name as it is, in capitals);
# the suite writer checks that the step is one of its tasks.
STEPBATCH = re.compile(r"BATCH_([A-Z]+(?:_[A-Z]+)*)_(PARTITION|ACCOUNT|TIME|TASKS|MEMORY|DIRECTIVES)")
# What the programs read from their environment; handed to them as it is.
PROGRAMS = (
    "METFILEDATE",
    "METDIR",
    "PATHGRID",
    "ITIME",
    "CMAQRESTART",
    "GSIOUT",
    "GSIDIR",
    "CMAQGSIDIFFDIR",
    "GSIDATE",
    "CMAQGSI_STRICT",
    "CMAQGSI_NOLOCK",
    # Threads of the numerical libraries; unset, the runner gives its programs one.
    "OPENBLAS_NUM_THREADS",
    "OMP_NUM_THREADS",
)
KNOWN = OWN + PROGRAMS
# The converter's inputs by name, and the folder layout they replace.
NAMEDINPUTS = ("GRIDFILE", "MET2DFILE", "MET3DFILE")
LAYOUT = ("METDIR", "PATHGRID", "METFILEDATE")
REQUIRED = ("CONVERTER", "UPDATER", "LOGDIR")
# Each member's own analysis, or one analysis of every member's first guess per cycle: one of the two.
ANALYSES = ("ANALYSIS", "ENSEMBLE_ANALYSIS")

# What cmaqgsi-cycle --example-config prints: a configuration to start from,
# on a case cmaqgsi-case writes (cmaqgsi-case --date 20200701 --out case
# --hours 12,13,14 --restart-time 2020070112), with the installed stand-ins.
EXAMPLE = """\
# A cmaqgsi-cycle configuration: NAME=value lines, '#' starts a comment line.
# Relative paths are taken from this file's folder; every step runs there.
# {YYYY} {MM} {DD} {HH} {YYMMDD} {YYYYMMDD} {YYYYMMDDHH} take the cycle time,
# {MEMBER} the member (--member M, or the suite's --members N).

# The editions of the programs, found beside cmaqgsi-cycle (or in BINDIR).
CONVERTER=pelgrane2020
UPDATER=tamsel

# The programs' environment.
METFILEDATE={YYMMDD}
METDIR=case/met
PATHGRID=case/grid
# Must hold an integer; the met record read is the cycle time's hour.
ITIME={HH}
CMAQRESTART=case/restart/CGRID.nc
GSIOUT=case/gsiout
GSIDIR=case/gsiout/
CMAQGSIDIFFDIR=case/diff

# The analysis and the forecast, run by sh -c; {FIRSTGUESS} and {SIGF00} are
# the first guess and the analysis the updater reads. Here the stand-ins:
# replace them by GSI's and CMAQ's runs.
ANALYSIS=cmaqgsi-fakegsi {FIRSTGUESS} {SIGF00}
FORECAST=cmaqgsi-fakeforecast 1
# What puts the restart back as it was before a forecast cut short (placeholders
# as FORECAST): run when a forecast was begun and the restart has changed since;
# the forecast runs again only if the restart then holds the state it was begun
# on. Unset: such a restart is refused (a CMAQ forecast cannot be taken back).
FORECAST_RECOVER=cmaqgsi-fakeforecast --recover

# Hours between cycles, and where logs and completion marks go.
STEP=1
LOGDIR=case/logs
# A picture of each increment (yes/no); its statistics are appended to
# LOGDIR/increments.stats.csv (increments.m<M>.stats.csv for member M).
QUICKLOOK=yes
# A fixed colour scale for the increment maps, LOW HIGH in ppbV, so that
# cycles and members compare by eye (unset: each picture its own scale).
#QUICKLOOK_RANGE=-5 5
# Refuse a cycle the restart's TFLAG does not match (yes/no); no only where
# the forecast keeps TFLAG fixed.
CHECKRESTARTTIME=yes
# Keep the first guesses and analyses of this many latest cycles: as a cycle
# completes, those of the cycle this many cycles before it are removed.
# Restarts, increments and logs are never removed. Unset: all are kept.
#KEEP_CYCLES=4
"""
# The placeholders a value may hold (plan.py gives their values; STEP the suite's batch settings).
PLACEHOLDERS = (
    "YYYY",
    "MM",
    "DD",
    "HH",
    "YYMMDD",
    "YYYYMMDD",
    "YYYYMMDDHH",
    "MEMBER",
    "FIRSTGUESS",
    "SIGF00",
    "INCREMENT",
    "FIRSTGUESSES",
    "SIGF00S",
    "STEP",
)
# Where each setting was read, as "file:line", and the folder of the runner, where the quick look lies:
# the keys are no setting's names.
WHERE = "#where"
HERE = "#here"
# Yes/no settings and their defaults.
SWITCHES = {"QUICKLOOK": False, "CHECKRESTARTTIME": True, "CMAQGSI_STRICT": True, "CMAQGSI_NOLOCK": False}
YES = ("yes", "true", "1")
NO = ("no", "false", "0")


def yesno(where: str, name: str, value: str) -> bool:
    word = value.lower()
    if word in YES:
        return True
    if word in NO:
        return False
    raise Failure(f"{where}: {name} must be yes or no (or true/false, 1/0), not {value!r}")


# A brace pair around a word, except the shell's ${...}.
TOKEN = re.compile(r"(?<!\$)\{\s*([A-Za-z0-9_]+)\s*\}")
ALTERNATIVES = "|".join(sorted(PLACEHOLDERS, key=len, reverse=True))
# A placeholder's name, in any case, opened and not closed, or closed and not opened.
OPENED = re.compile(rf"(?<!\$)\{{({ALTERNATIVES})(?![A-Za-z0-9_,])", re.IGNORECASE)
CLOSED = re.compile(rf"(?<![A-Za-z0-9_{{,])({ALTERNATIVES})\}}", re.IGNORECASE)


def misspelt(value: str) -> Optional[tuple[str, str]]:
    """The first placeholder of the value misspelt in case, spacing or braces
    ({hh}, { HH }, {HH, HH}), with the name it means; None when there is none."""
    for m in TOKEN.finditer(value):
        if m[1].upper() in PLACEHOLDERS and m[0] != "{" + m[1].upper() + "}":
            return m[0], m[1].upper()
    rest = TOKEN.sub(" ", value)
    m = OPENED.search(rest) or CLOSED.search(rest)
    return (m[0], m[1].upper()) if m else None


def refusemisspelt(where: str, name: str, value: str) -> None:
    # Left as it is, a misspelt placeholder stays in the value as text: a path
    # that names no cycle's file, or one cycle's file for every cycle.
    found = misspelt(value)
    if found:
        raise Failure(
            f"{where}: {name} holds {found[0]}, a misspelt placeholder: write {{{found[1]}}} "
            "(capitals, no spaces, both braces)"
        )


def unknown(where: str, name: str) -> Failure:
    import difflib  # only for a name that is not a setting

    close = difflib.get_close_matches(name.upper(), KNOWN, n=1, cutoff=0.6)
    hint = f"; did you mean {close[0]}?" if close else f"; known settings: {' '.join(KNOWN)}"
    return Failure(f"{where}: unknown setting {name}{hint}")


def readconfig(path: str, bindir: str) -> Settings:
    """The settings of the file at path: strings, STEP a number of hours, the
    yes/no settings booleans; BINDIR defaults to bindir."""
    settings: Settings = {}
    where: dict[str, str] = {}
    try:
        with open(path, encoding="utf-8") as f:
            lines = f.read().splitlines()
    except OSError as e:
        raise Failure(f"cannot read the configuration {path}: {e.strerror}")
    for number, line in enumerate(lines, 1):
        text = line.strip()
        if not text or text.startswith("#"):
            continue
        name, eq, value = text.partition("=")
        name = name.strip()
        location = f"{path}:{number}"
        if not eq or not re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", name):
            raise Failure(f"{location}: not a NAME=value line: {line}")
        # A misspelt name would otherwise reach the programs as an unused
        # variable, and the setting it meant would silently keep its default.
        if name not in KNOWN and not STEPBATCH.fullmatch(name):
            raise unknown(location, name)
        value = value.strip()
        refusemisspelt(location, name, value)
        where[name] = location
        settings[name] = yesno(location, name, value) if name in SWITCHES else value
    for name in REQUIRED:
        if not settings.get(name):
            raise Failure(f"{path}: {name} is not set")
    analyses = [name for name in ANALYSES if settings.get(name)]
    if not analyses:
        raise Failure(f"{path}: ANALYSIS is not set")
    if len(analyses) > 1:
        raise Failure(
            f"{path}: ANALYSIS and ENSEMBLE_ANALYSIS are both set: set one (ANALYSIS, each member's own "
            "analysis; ENSEMBLE_ANALYSIS, one analysis of every member's first guess per cycle)"
        )
    named = [name for name in NAMEDINPUTS if settings.get(name)]
    if named and len(named) < len(NAMEDINPUTS):
        missing = ", ".join(name for name in NAMEDINPUTS if name not in named)
        raise Failure(f"{path}: {', '.join(named)} set without {missing}: name all three of the converter's inputs")
    layout = [name for name in LAYOUT if settings.get(name)]
    if named and layout:
        raise Failure(
            f"{path}: {', '.join(layout)} and {', '.join(named)} are both set: name the converter's inputs one "
            "way (GRIDFILE, MET2DFILE, MET3DFILE, or the folders METDIR and PATHGRID with METFILEDATE)"
        )
    if settings.get("ENSEMBLE_ANALYSIS") and "{MEMBER}" in settings["LOGDIR"]:
        raise Failure(f"{path}: LOGDIR holds {{MEMBER}}: the ensemble analysis needs one log folder for every member")
    try:
        settings["STEP"] = int(settings.get("STEP", "1"))
    except ValueError:
        raise Failure(f"{path}: STEP must be a whole number of hours, not {settings['STEP']}")
    if settings["STEP"] < 1:
        raise Failure(f"{path}: STEP must be at least 1 hour")
    settings["QUICKLOOK_RANGE"] = colourrange(path, settings.get("QUICKLOOK_RANGE", ""))
    settings["KEEP_CYCLES"] = keepcycles(path, settings.get("KEEP_CYCLES", ""))
    for name, default in SWITCHES.items():
        settings.setdefault(name, default)
    settings.setdefault("BINDIR", bindir)
    settings[WHERE] = where
    settings[HERE] = bindir
    return settings


def example(members: int) -> str:
    """The example configuration, for a case of `members` members (cmaqgsi-case --members N) when above 0:
    each member's restart and files apart, one ensemble analysis of all of them per cycle."""
    if members <= 0:
        return EXAMPLE
    text = (
        f"# For an ensemble of {members} members on the case of\n#   cmaqgsi-case --date 20200701 --out case "
        f"--hours 12,13,14 --restart-time 2020070112 --members {members}\n{EXAMPLE}"
    )
    for old, new in (
        ("CMAQRESTART=case/restart/CGRID.nc", "CMAQRESTART=case/restart/m{MEMBER}/CGRID.nc"),
        ("GSIOUT=case/gsiout\n", "GSIOUT=case/gsiout/m{MEMBER}\n"),
        ("GSIDIR=case/gsiout/\n", "GSIDIR=case/gsiout/m{MEMBER}/\n"),
        ("CMAQGSIDIFFDIR=case/diff", "CMAQGSIDIFFDIR=case/diff/m{MEMBER}"),
    ):
        text = text.replace(old, new)
    return text.replace(
        """# The analysis and the forecast, run by sh -c; {FIRSTGUESS} and {SIGF00} are
# the first guess and the analysis the updater reads. Here the stand-ins:
# replace them by GSI's and CMAQ's runs.
ANALYSIS=cmaqgsi-fakegsi {FIRSTGUESS} {SIGF00}
""",
        f"""# Run cmaqgsi-cycle --config FILE FIRST LAST --members {members}: each cycle
# converts every member, runs one analysis of the whole ensemble, then updates
# and forecasts every member. The analyses and the forecast, run by sh -c;
# {{FIRSTGUESSES}} and {{SIGF00S}} are every member's first guess and the
# analysis its updater reads, blank-separated in member order. Here the
# stand-ins: replace them by an ensemble analysis and CMAQ's runs.
ENSEMBLE_ANALYSIS=cmaqgsi-fakeensemble {{FIRSTGUESSES}} -- {{SIGF00S}}
""",
    ).replace(
        "# LOGDIR/increments.stats.csv (increments.m<M>.stats.csv for member M).",
        "# LOGDIR/increments.m<M>.stats.csv for member M; the ensemble's statistics\n"
        "# go to LOGDIR/ensemble.stats.csv and its map to LOGDIR/<cycle>/ensemble.png.",
    )


def colourrange(path: str, text: str) -> Optional[list[str]]:
    """QUICKLOOK_RANGE as the quick look's two --range words, or None when unset."""
    if not text:
        return None
    words = text.split()
    try:
        low, high = (float(w) for w in words) if len(words) == 2 else (None, None)
    except ValueError:
        low = high = None
    if low is None or not (math.isfinite(low) and math.isfinite(high) and low < high):
        raise Failure(f"{path}: QUICKLOOK_RANGE must be two numbers LOW HIGH in ppbV, LOW below HIGH, not {text!r}")
    return words


def keepcycles(path: str, text: str) -> Optional[int]:
    """KEEP_CYCLES as a number of cycles, or None when unset (nothing is removed)."""
    if not text:
        return None
    if not text.isdigit() or int(text) < 1:
        raise Failure(f"{path}: KEEP_CYCLES must be a whole number of cycles, at least 1, not {text!r}")
    return int(text)


def environment(settings: Settings) -> dict[str, str]:
    """The settings the programs read, as text: the yes/no ones in the form they expect."""
    env = {}
    for name, value in settings.items():
        if name in OWN or name in (WHERE, HERE) or STEPBATCH.fullmatch(name):
            continue
        if name in SWITCHES:
            if value:
                env[name] = "1"
        else:
            env[name] = value
    return env


def absolute(path: str) -> str:
    return os.path.normpath(os.path.abspath(path))
