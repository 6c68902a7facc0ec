"""A step's rule about the restart it works on: the restart takes the cycles
in order, and the converter's cycle is the one the restart is valid at."""

from __future__ import annotations

import datetime
from dataclasses import dataclass
from typing import TYPE_CHECKING

from . import Failure, record
from .config import Settings

if TYPE_CHECKING:
    from .plan import Plan


class Refused(Exception):
    """A step that must not run on this restart."""


def stamp(date: datetime.datetime) -> str:
    return date.strftime("%Y%m%d%H") if date.minute == date.second == 0 else date.isoformat(" ")


@dataclass(frozen=True)
class RestartRule:
    # The restart takes the cycles in order: a cycle at or before the last
    # analysis it holds would put an older state over a newer one.
    inorder: bool = False
    # This cycle's analysis, held by the restart as the record says it was left, is done (not refused).
    heldisdone: bool = False
    # The restart is valid at the cycle (CHECKRESTARTTIME=no turns this off).
    validtime: bool = False

    def check(self, settings: Settings, p: Plan, force: bool) -> str:
        """Whether the restart may take the step: "run", or "done" when the
        restart's record shows this cycle's step done and the restart still
        holds what it wrote. Raises Refused otherwise."""
        try:
            last = None if force or not self.inorder else record.lastanalysis(p.restart)
            if last is not None and last["cycle"] >= p.cycle:
                if self.heldisdone and last["cycle"] == p.cycle and record.holds(p.restart, last):
                    return "done"
                held = "holds" if last["cycle"] != p.cycle else "took and has changed since"
                raise Refused(
                    f"cycle {p.cycle} is not later than cycle {last['cycle']}, whose analysis the "
                    f"restart {p.restart} {held} (its record {last['path']}, line {last['line']}); "
                    f"--force runs it on a restart restored from before {last['cycle']}"
                )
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
