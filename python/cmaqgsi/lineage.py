"""The restart's lineage: every change of the state a restart holds, each with a
checksum of what it holds afterwards. The updater's record of analyses
(<restart>.analyses) has a line per analysis; the runner's <restart>.lineage a
line per forecast begun and done, and per state an operator declared. Both lie
beside the file the restart's path resolves to, so that copying <restart>*
backs the restart up with its lineage. From them and the restart, state() says
which state the restart holds."""

from __future__ import annotations

import datetime
import os
import re
import zlib
from dataclasses import dataclass
from typing import Optional

from . import Failure, classicdata, record
from .fileio import NotAppended, appendlines
from .story import utcnow

UTC = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"
# One line of <restart>.lineage: a forecast begun (the checksum before it) or
# done (the checksum after it), or a state declared by an operator: "new" (a
# new lineage starts) or the cycle whose start the restart was restored to.
# Each tells how many lines the record of analyses held then: the two files'
# events fall in one order, whatever the clock did.
PATTERN = (
    rf"(?P<kind>forecast-begun|forecast-done) (?P<cycle>\d{{10}}) (?P<utc>{UTC}) (?P<crc>[0-9a-f]{{8}}) "
    rf"(?P<after>\d+)"
    rf"|(?P<declared>declared) (?P<what>new|\d{{10}}) (?P<dutc>{UTC}) (?P<dcrc>[0-9a-f]{{8}}) (?P<dafter>\d+) "
    rf"(?P<by>\S+)"
)
LINE = re.compile(PATTERN)
FORM = (
    "'forecast-begun|forecast-done <cycle> <utc> <crc32> <analyses>' or "
    "'declared new|<cycle> <utc> <crc32> <analyses> <by>'"
)


def restartfile(restart: str) -> str:
    """The restart as the files beside it are named: the file its path resolves
    to (a link re-pointed to another restart is another lineage), as given when
    that is the file itself."""
    real = os.path.realpath(restart)
    return restart if real == os.path.abspath(restart) else real


def lineagepath(restart: str) -> str:
    return restartfile(restart) + ".lineage"


def journalpath(restart: str) -> str:
    """The journal of an update the updater has not finished; only the updater settles it."""
    return restartfile(restart) + ".no2undo"


def files(restart: str) -> str:
    """The lineage files, as refusals name them."""
    r = restartfile(restart)
    return f"{record.recordpath(r)} and {r}.lineage"


@dataclass(frozen=True)
class Event:
    kind: str  # update, forecast-begun, forecast-done, declared
    cycle: str  # the cycle; for declared, what was declared (new or a cycle)
    utc: str
    crc: str  # the state checksum after it; for an update, the record's region checksum
    where: str  # file and line, as refusals name it
    entry: Optional[dict] = None  # an update's record line
    after: int = 0  # a line of the runner's: how many analyses the record held when it was written


def statecrc(restart: str) -> str:
    """CRC-32 of what the restart holds: NO2 of its first record as big-endian
    32-bit floats, then TFLAG of its first record as big-endian 32-bit integers.
    A forecast changes both; an update changes NO2."""
    # A classic restart is read from its bytes: the steps that draw nothing load no numerical library.
    raw = classicdata.statecrc(restart)
    if raw is not None:
        return f"{raw:08x}"
    netCDF4 = record.netcdf()
    import numpy

    try:
        with netCDF4.Dataset(restart, "r") as ds:
            if "NO2" not in ds.variables or "TFLAG" not in ds.variables:
                raise Failure(f"the restart {restart} has no NO2 or no TFLAG")
            no2, tflag = ds.variables["NO2"], ds.variables["TFLAG"]
            no2.set_auto_maskandscale(False)
            tflag.set_auto_maskandscale(False)
            crc = zlib.crc32(numpy.ascontiguousarray(no2[0], dtype=">f4").tobytes())
            crc = zlib.crc32(numpy.ascontiguousarray(tflag[0], dtype=">i4").tobytes(), crc)
    except OSError as e:
        raise Failure(f"cannot read the restart {restart}: {e.strerror or e}")
    return f"{crc:08x}"


def events(restart: str) -> list[Event]:
    """Every event of the restart's lineage, oldest first."""
    r = restartfile(restart)
    updates = [
        Event("update", e["cycle"], e["utc"], e["restartcrc"], f"{e['path']} line {e['line']}", e)
        for e in record.analyses(r)
    ]
    path = r + ".lineage"
    own = []
    for number, line in enumerate(record.readlines(path, "lineage"), 1):
        if not line.strip():
            continue
        m = LINE.fullmatch(line)
        if not m:
            raise Failure(f"the restart's lineage {path}: line {number} is not {FORM}")
        where = f"{path} line {number}"
        if m["declared"]:
            own.append(Event("declared", m["what"], m["dutc"], m["dcrc"], where, None, int(m["dafter"])))
        else:
            own.append(Event(m["kind"], m["cycle"], m["utc"], m["crc"], where, None, int(m["after"])))
    return merged(updates, own)


def merged(updates: list[Event], own: list[Event]) -> list[Event]:
    """The two files' events in one order: each file's lines keep theirs, and
    a line of the runner's comes after the analyses the record held then."""
    found: list[Event] = []
    i = 0
    for e in own:
        while i < min(e.after, len(updates)):
            found.append(updates[i])
            i += 1
        found.append(e)
    return found + updates[i:]


def cutshort(path: str) -> None:
    """Takes back a last line that a power cut left without its newline: an
    append that never finished, which readers skip (the runner holds the
    restart's lock, so no append of another run is under way)."""
    try:
        with open(path, "r+b") as f:
            data = f.read()
            if data and not data.endswith(b"\n"):
                f.truncate(data.rfind(b"\n") + 1)
                f.flush()
                os.fsync(f.fileno())
    except FileNotFoundError:
        pass


def append(restart: str, line: str) -> None:
    """One event, appended whole and synced (the runner holds the restart's lock)."""
    path = lineagepath(restart)
    try:
        cutshort(path)
        appendlines(path, line + "\n", kind="lineage")
    except (OSError, NotAppended) as e:
        raise Failure(f"cannot append to the restart's lineage {path}: {getattr(e, 'strerror', None) or e}")


def forecastline(restart: str, kind: str, cycle: str) -> str:
    """Appends forecast-begun or forecast-done of the cycle with the restart's checksum now."""
    crc = statecrc(restart)
    append(restart, f"forecast-{kind} {cycle} {utcnow()} {crc} {analysed(restart)}")
    return crc


def analysed(restart: str) -> int:
    return len(record.analyses(restartfile(restart)))


def declare(restart: str, what: str) -> None:
    import getpass  # only here: it loads the terminal's modules

    try:
        by = getpass.getuser()
    except (KeyError, OSError):
        by = str(os.getuid())
    by = "-".join(by.split()) or "-"
    append(restart, f"declared {what} {utcnow()} {statecrc(restart)} {analysed(restart)} {by}")


@dataclass(frozen=True)
class State:
    """Which state the restart holds, as its lineage tells."""

    # new (no lineage), update, forecast, declared, ready (a forecast begun on
    # a restart not changed since), begun-changed, restored (an older event's
    # state: restored without its lineage files), unknown, journal (an update
    # interrupted: the updater puts the restart back first).
    kind: str
    cycle: str = ""  # of the event; for declared: new or the cycle
    event: Optional[Event] = None
    branch: tuple[Event, ...] = ()  # the events since the lineage started or was declared last

    def has(self, kind: str, cycle: str) -> bool:
        """Whether the restart's present history holds the event (a state it holds is reached through it)."""
        return self.kind in KNOWN and any(e.kind == kind and e.cycle == cycle for e in self.branch)

    def lastcycle(self) -> Optional[str]:
        """The newest cycle the restart has taken an analysis or a forecast of, in its present history."""
        cycles = [e.cycle for e in self.branch if e.kind != "declared"]
        return max(cycles) if cycles else None

    def tell(self, restart: str) -> str:
        r = restartfile(restart)
        if self.kind == "new":
            return f"the restart {r} has no lineage yet"
        if self.kind in ("update", "forecast"):
            return f"the restart {r} holds the state after the {self.kind} of cycle {self.cycle}"
        if self.kind == "ready":
            return f"the restart {r} holds the state a forecast of cycle {self.cycle} was begun on"
        if self.kind == "declared":
            what = "a new lineage" if self.cycle == "new" else f"the start of cycle {self.cycle}"
            return f"the restart {r} holds {what}, as declared ({self.event.where if self.event else ''})"
        if self.kind == "begun-changed":
            return (
                f"a forecast of cycle {self.cycle} was begun on the restart {r} and the restart has changed "
                f"since ({self.event.where if self.event else ''}): it may have been forecast"
            )
        if self.kind == "journal":
            return (
                f"the restart {r} has the journal of an interrupted update {journalpath(restart)}: "
                "the restart is between two states until the update of that cycle runs again"
            )
        if self.kind == "restored":
            last = self.branch[-1] if self.branch else None
            return (
                f"the restart {r} holds the state of an older event of its lineage ({self.event.where}), "
                f"not that of its last one ({last.where if last else ''}): restored without its lineage files"
            )
        return f"the restart {r} holds no state that its lineage ({files(restart)}) knows"


KNOWN = ("new", "update", "forecast", "declared", "ready")


def holds(restart: str, e: Event, now: str) -> bool:
    if e.kind == "update":
        return record.holds(restartfile(restart), e.entry or {})
    return e.crc == now


def state(restart: str) -> State:
    """Which state the restart holds, from its lineage and the restart now."""
    found = events(restart)
    start = max((i for i, e in enumerate(found) if e.kind == "declared"), default=0)
    branch = tuple(found[start:])
    if os.path.lexists(journalpath(restart)):
        return State("journal", "", None, branch)
    if not found:
        return State("new")
    now = statecrc(restart)
    last = found[-1]
    if last.kind == "forecast-begun":
        return State("ready" if now == last.crc else "begun-changed", last.cycle, last, branch)
    if holds(restart, last, now):
        kind = {"update": "update", "forecast-done": "forecast", "declared": "declared"}[last.kind]
        return State(kind, last.cycle, last, branch)
    for e in reversed(found[:-1]):
        if e.kind != "forecast-begun" and holds(restart, e, now):
            return State("restored", e.cycle, e, branch)
    return State("unknown", "", None, branch)


def cycleafter(cycle: str, hours: int) -> str:
    t = datetime.datetime(int(cycle[:4]), int(cycle[4:6]), int(cycle[6:8]), int(cycle[8:10]))
    t += datetime.timedelta(hours=hours)
    return t.strftime("%Y%m%d%H")
