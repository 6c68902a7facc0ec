"""What the runner keeps in a cycle's log folder: a log of each attempt at a
step, and the marks of the steps and cycles completed."""

import datetime
import os
from collections.abc import Iterator
from contextlib import contextmanager
from typing import Optional, TextIO

from .fileio import writewhole
from .plan import Plan


class Unwritable(Exception):
    """The log folder cannot be written (read-only, full, not allowed): the run stops, as it could not
    keep the logs and marks that tell the next run where to go on."""

    def __init__(self, folder: str, err: OSError) -> None:
        self.folder = os.path.abspath(folder)
        self.strerror = err.strerror or str(err)
        super().__init__(f"cannot write in the log folder {self.folder}: {self.strerror}")


@contextmanager
def writingin(folder: str) -> Iterator[None]:
    """A failure to write in the folder comes out as Unwritable."""
    try:
        yield
    except OSError as err:
        raise Unwritable(folder, err) from None


def makefolder(folder: str) -> None:
    with writingin(folder):
        os.makedirs(folder, exist_ok=True)


def openinfolder(path: str) -> TextIO:
    """A file of the log folder opened for writing."""
    with writingin(os.path.dirname(path) or "."):
        return open(path, "w")


def removefile(path: str) -> None:
    try:
        os.remove(path)
    except FileNotFoundError:
        pass


def attemptlog(folder: str, step: str) -> str:
    """A new log for this attempt at a step, <step>.<n>.log with n one past the
    last attempt's; <step>.log links to it. Earlier attempts' logs are kept:
    the one a killed run left is what tells why it stopped."""
    with writingin(folder):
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
        try:
            os.symlink(name, link + ".new")
            os.replace(link + ".new", link)
        except OSError:
            removefile(link + ".new")
            raise
    return os.path.join(folder, name)


def dropattempt(logpath: str) -> None:
    """Removes an attempt's log that could not be written, and the link to it: a full or read-only
    folder is left as it was."""
    link = os.path.join(os.path.dirname(logpath), os.path.basename(logpath).split(".")[0] + ".log")
    try:
        if os.readlink(link) == os.path.basename(logpath):
            os.remove(link)
    except OSError:
        pass
    try:
        os.remove(logpath)
    except OSError:
        pass


def markpath(p: Plan, step: Optional[str] = None) -> str:
    """The mark of a completed step, or of the completed cycle."""
    return os.path.join(p.logs, "done" if step is None else step + ".done")


def setmark(path: str) -> None:
    with writingin(os.path.dirname(path) or "."):
        writewhole(path, datetime.datetime.now().isoformat(timespec="seconds") + "\n")
