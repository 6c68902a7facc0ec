"""The analysis file of an attempt at the analyse step: an earlier attempt's
file is moved aside before the step, and what the step leaves must be a whole
file written during it. An analysis command may end with status 0 having
written nothing (no observations, a quiet failure) or half a file (killed)."""

import datetime
import mmap
import os
import stat
from typing import Optional

from .classicsize import declaredsize, hdf5unclosed

# File times come from a coarser clock than time.time(): a second of slack.
SLACK = 1.0


def beforepath(path: str) -> str:
    """Where an earlier attempt's analysis is kept while the step runs again."""
    return path + ".before"


def moveaside(path: str) -> None:
    """Renames an earlier attempt's analysis to <path>.before (the one kept
    there before goes), so that it cannot pass for this attempt's and an
    operator can still compare with it."""
    if os.path.lexists(path):
        os.replace(path, beforepath(path))


def utc(when: float) -> str:
    return datetime.datetime.fromtimestamp(when, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def kind(mode: int) -> str:
    for test, name in (
        (stat.S_ISLNK, "a symbolic link"),
        (stat.S_ISFIFO, "a FIFO"),
        (stat.S_ISDIR, "a folder"),
        (stat.S_ISSOCK, "a socket"),
        (stat.S_ISCHR, "a character device"),
        (stat.S_ISBLK, "a block device"),
    ):
        if test(mode):
            return name
    return "a file of another kind"


def whynotwritten(path: str, since: float) -> Optional[str]:
    """Why the file at path is not an analysis that the step started at
    `since` (wall clock) wrote whole; None when it is."""
    try:
        info = os.lstat(path)
    except FileNotFoundError:
        return "there is no such file"
    if not stat.S_ISREG(info.st_mode):
        return f"it is {kind(info.st_mode)}, not a regular file"
    if info.st_mtime < since - SLACK:
        return f"it is older than the step (last written {utc(info.st_mtime)}, the step began {utc(since)})"
    if info.st_size == 0:
        return "it is empty"
    with open(path, "rb") as f:
        with mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as data:
            declared, unclosed = declaredsize(data), hdf5unclosed(data)
    if declared is None:
        return "it is not a netCDF file (no classic header, no HDF5 superblock that declares its size)"
    if unclosed:
        return "it is a netCDF-4 file still marked open for writing (its writer did not close it)"
    if info.st_size < declared:
        return f"it is cut short at {info.st_size} of {declared} bytes"
    return None
