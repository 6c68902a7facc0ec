"""The operations tools around the converter and the restart updater: the
cycle runner, the ecFlow suite writer and the quick look of an increment."""

import os
import sys


class Failure(Exception):
    """A configuration or command-line error: nothing was run."""


def openstdio():
    """Descriptors a launcher left closed go to /dev/null: no file opened here may take their numbers."""
    for fd, name, mode in ((0, "stdin", "r"), (1, "stdout", "w"), (2, "stderr", "w")):
        if getattr(sys, name) is None and os.open(os.devnull, os.O_RDWR) == fd:
            setattr(sys, name, open(fd, mode, closefd=False))


def version():
    """The project's version and the commit the tools were built from, as the programs say it."""
    try:
        from . import buildinfo
    except ImportError:
        return "unknown (not from a build)"
    return f"{buildinfo.VERSION} (commit {buildinfo.COMMIT})"
