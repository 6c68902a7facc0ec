"""What the runner keeps in a cycle's log folder: a log of each attempt at a
step, and the marks of the steps and cycles completed."""

import datetime
import os
from typing import Optional

from .fileio import writewhole
from .plan import Plan


def removefile(path: str) -> None:
    try:
        os.remove(path)
    except FileNotFoundError:
        pass


def attemptlog(folder: str, step: str) -> str:
    """A new log for this attempt at a step, <step>.<n>.log with n one past the
    last attempt's; <step>.log links to it. Earlier attempts' logs are kept:
    the one a killed run left is what tells why it stopped."""
    os.makedirs(folder, exist_ok=True)
    n = 1 + max(
        [
            int(name[len(step) + 1 : -4])
            for name in os.listdir(folder)
            if name.startswith(step + ".") and name.endswith(".log") and name[len(step) + 1 : -4].isdigit()
        ],
        default=0,
    )
    name = f"{step}.{n}.log"
    link = os.path.join(folder, step + ".log")
    removefile(link + ".new")
    os.symlink(name, link + ".new")
    os.replace(link + ".new", link)
    return os.path.join(folder, name)


def markpath(p: Plan, step: Optional[str] = None) -> str:
    """The mark of a completed step, or of the completed cycle."""
    return os.path.join(p.logs, "done" if step is None else step + ".done")


def setmark(path: str) -> None:
    writewhole(path, datetime.datetime.now().isoformat(timespec="seconds") + "\n")


def stepdone(p: Plan, step: str) -> bool:
    return os.path.isfile(markpath(p)) or os.path.isfile(markpath(p, step))
