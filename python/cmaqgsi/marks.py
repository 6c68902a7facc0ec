"""Which marks of a cycle's log folder stand: a mark counts only where the
restart's lineage shows the step's work still in the restart. The runner and
the dry run judge them alike."""

import os
from typing import Optional

from . import Failure, lineage
from .logfolder import markpath
from .plan import Plan
from .steplog import nothingtodo


def seenpath(p: Plan) -> str:
    """What the convert step saw of the restart, in the cycle's log folder."""
    return os.path.join(p.logs, "convert.restart")


def seen(p: Plan) -> str:
    """The restart as the first guess is made from it: the file (device, inode) and its state's checksum."""
    r = lineage.restartfile(p.restart)
    try:
        st = os.stat(r)
    except OSError as e:
        raise Failure(f"cannot read the restart {r}: {e.strerror}")
    return f"{st.st_dev} {st.st_ino} {lineage.statecrc(r)} {os.path.realpath(r)}"


def sameasconvert(p: Plan) -> Optional[str]:
    """None when the restart is the file, in the state, the cycle's first guess
    was made from; otherwise what differs. Under an interrupted update's journal
    only the file is compared: the updater puts the state back from the journal."""
    try:
        with open(seenpath(p), encoding="utf-8") as f:
            then = f.read().rstrip("\n").split(" ", 3)
    except FileNotFoundError:
        return "no note of the restart the first guess was made from"
    now = seen(p).split(" ", 3)
    if then[:2] != now[:2]:
        return f"the first guess was made from {then[3:] and then[3]}, another file"
    if then[2:3] != now[2:3] and not os.path.lexists(lineage.journalpath(p.restart)):
        return "its state has changed since the first guess was made from it"
    return None


def updatenothing(p: Plan) -> bool:
    """The cycle's update ran and found nothing to do: the restart is as the cycle found it."""
    try:
        return os.path.isfile(markpath(p, "update")) and nothingtodo(os.path.join(p.logs, "update.log"))
    except OSError:
        return False


def markholds(p: Plan, name: str, s: lineage.State) -> bool:
    """Whether the step's mark stands: a mark counts only where the restart's
    lineage shows the step's work still in the restart; others are stale."""
    if not (os.path.isfile(markpath(p, name)) or os.path.isfile(markpath(p))):
        return False
    if s.kind == "journal":
        # The update must run again to settle its journal; what came before it stands if made from this file.
        try:
            return name in ("convert", "analyse") and sameasconvert(p) is None
        except Failure:
            return False
    if s.kind not in lineage.KNOWN:
        return False
    if name == "forecast":
        return s.has("forecast-done", p.cycle)
    if s.has("update", p.cycle) or s.has("forecast-done", p.cycle):
        return True
    try:
        # The first guess (and what was made from it) is of the restart as it is now.
        return sameasconvert(p) is None and (name != "update" or updatenothing(p))
    except Failure:
        return False


def cycledone(p: Plan) -> bool:
    """Whether the cycle is done: its mark, and every step's mark standing."""
    if not os.path.isfile(markpath(p)):
        return False
    try:
        s = lineage.state(p.restart)
    except Failure:
        return False
    return all(markholds(p, name, s) for name in p.commands)
