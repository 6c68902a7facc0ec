"""A step's rule about the restart it works on, judged by the restart's
lineage: the restart takes the cycles in order, the converter's cycle is the
one the restart is valid at, and a forecast runs only on this cycle's update."""

from __future__ import annotations

import datetime
from dataclasses import dataclass
from typing import TYPE_CHECKING

from . import Failure, lineage, record
from .config import Settings

if TYPE_CHECKING:
    from .plan import Plan


class Refused(Exception):
    """A step that must not run on this restart."""


def stamp(date: datetime.datetime) -> str:
    return date.strftime("%Y%m%d%H") if date.minute == date.second == 0 else date.isoformat(" ")


def declarehint(cycle: str) -> str:
    return f"declare what it holds: --restart-is {cycle} (restored to the start of cycle {cycle}) or --restart-is new"


def unknownstate(s: lineage.State, p: Plan) -> str:
    """Why a restart in a state its lineage does not know takes no step, and the safe next step."""
    r = lineage.restartfile(p.restart)
    if s.kind == "begun-changed":
        return (
            f"{s.tell(p.restart)}; put the restart back with its lineage files from a backup (copy {r}* back), "
            f"or, once its valid time shows what it holds, {declarehint('<cycle>')}"
        )
    if s.kind == "restored":
        return (
            f"{s.tell(p.restart)}; restore {lineage.files(p.restart)} from the same backup as the restart, "
            f"or {declarehint('<cycle>')}"
        )
    return (
        f"{s.tell(p.restart)}; restore the restart with its lineage files from one backup (copy {r}* back), "
        f"or {declarehint('<cycle>')}"
    )


def held(s: lineage.State, p: Plan) -> bool:
    """The restart holds this cycle's update (a forecast begun on it has not changed it)."""
    return s.kind in ("update", "ready") and s.cycle == p.cycle and s.has("update", p.cycle)


@dataclass(frozen=True)
class RestartRule:
    # The rule applies: the step reads or changes the restart.
    applies: bool = False
    # The restart takes the cycles in order: a cycle at or before the last
    # one it has taken would put an older state over a newer one.
    inorder: bool = False
    # This cycle's analysis, held by the restart as the record says it was left, is done (not refused).
    heldisdone: bool = False
    # The restart is valid at the cycle (CHECKRESTARTTIME=no turns this off).
    validtime: bool = False
    # The step moves the restart on: only from this cycle's update, once.
    forecast: bool = False

    def check(self, settings: Settings, p: Plan, s: lineage.State, nothingdone: bool) -> str:
        """Whether the restart, in the state s, may take the step: "run", or
        "done" when its lineage shows this cycle's step done and the restart
        still holds what it left. nothingdone: the cycle's update ran and found
        nothing to do. Raises Refused otherwise."""
        if not self.applies:
            return "run"
        if s.kind == "journal":
            # Only the updater settles its journal: it puts the restart back, then updates.
            if self.heldisdone:
                return "run"
            raise Refused(
                f"{s.tell(p.restart)}; run that update again (cmaqgsi-cycle --config FILE --step update <cycle>)"
            )
        if s.kind not in lineage.KNOWN:
            raise Refused(unknownstate(s, p))
        try:
            if self.forecast:
                return self.forecastrule(settings, p, s, nothingdone)
            if self.inorder:
                self.orderrule(settings, p, s)
                if self.heldisdone and held(s, p):
                    return "done"
            if self.validtime and settings["CHECKRESTARTTIME"]:
                valid, date, hms = record.validtime(p.restart)
                if valid != p.time:
                    raise Refused(
                        f"the restart {p.restart} is valid at {stamp(valid)} (TFLAG {date:07d} "
                        f"{hms:06d}), not at cycle {p.cycle}; CHECKRESTARTTIME=no turns this check "
                        "off where the forecast keeps TFLAG fixed"
                    )
        except Failure as e:
            raise Refused(str(e))
        return "run"

    def orderrule(self, settings: Settings, p: Plan, s: lineage.State) -> None:
        last = s.lastcycle()
        if last is not None and last >= p.cycle:
            if self.heldisdone and held(s, p):
                return
            e = [e for e in s.branch if e.cycle == last][-1]
            holding = "holds" if e is s.event else "took and has changed since"
            what = "analysis" if e.kind == "update" else "forecast"
            raise Refused(
                f"cycle {p.cycle} is not later than cycle {last}, whose {what} the "
                f"restart {p.restart} {holding} (its lineage {e.where}); if the restart was restored from "
                f"before {last}, restore {lineage.files(p.restart)} from the same backup, or "
                f"{declarehint(p.cycle)}"
            )
        if s.kind == "declared" and s.cycle != "new" and s.cycle > p.cycle:
            raise Refused(
                f"{s.tell(p.restart)}: cycle {p.cycle} is before it; run cycles from {s.cycle} on, or "
                f"{declarehint(p.cycle)}"
            )
        if "forecast" in p.commands and s.kind in ("update", "ready") and s.cycle < p.cycle:
            raise Refused(
                f"{s.tell(p.restart)}, not yet its forecast: run the forecast of cycle {s.cycle} first "
                f"(cmaqgsi-cycle --step forecast {s.cycle})"
            )

    def forecastrule(self, settings: Settings, p: Plan, s: lineage.State, nothingdone: bool) -> str:
        if s.has("forecast-done", p.cycle):
            return "done"
        if s.kind in ("update", "ready") and s.cycle == p.cycle:
            return "run"
        # An update that had nothing to do leaves the restart as the cycle found it.
        previous = (p.time - datetime.timedelta(hours=settings["STEP"])).strftime("%Y%m%d%H")
        start = (
            s.kind == "new"
            or (s.kind == "forecast" and s.cycle == previous)
            or (s.kind == "declared" and s.cycle in ("new", p.cycle))
        )
        if nothingdone and start:
            return "run"
        raise Refused(
            f"{s.tell(p.restart)}, not the update of cycle {p.cycle}: the forecast runs on this cycle's "
            f"update only; run the cycle's earlier steps first (cmaqgsi-cycle --config FILE {p.cycle})"
        )
