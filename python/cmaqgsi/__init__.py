"""The operations tools around the converter and the restart updater: the
cycle runner, the ecFlow suite writer and the quick look of an increment."""

import argparse
import os
import sys
from typing import Any, TextIO


class Failure(Exception):
    """A configuration or command-line error: nothing was run."""


class Steady:
    """An output stream that a reader gone away (a pipe into head, a closed
    terminal) cannot stop: once a write fails, its descriptor goes to
    /dev/null and the run goes on."""

    def __init__(self, stream: TextIO) -> None:
        self.stream = stream

    def write(self, text: str) -> int:
        try:
            return self.stream.write(text)
        except OSError:
            self.gone()
            return len(text)

    def flush(self) -> None:
        try:
            self.stream.flush()
        except OSError:
            self.gone()
            # What was buffered goes to /dev/null now.
            self.stream.flush()

    def gone(self) -> None:
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, self.stream.fileno())
        os.close(null)

    def __getattr__(self, name: str) -> Any:
        return getattr(self.stream, name)


def packaged() -> None:
    """Debian's packaged modules (numpy, netCDF4) made importable where a tool was started
    without the site module: the cycle runner is (python3 -S), as every suite task starts it
    and the site module reads every installed package's path file first; only a step that
    reads a file of another format than classic netCDF needs those modules."""
    if sys.flags.no_site and not PACKAGED:
        import site

        site.main()
        PACKAGED.append(True)


# Whether packaged() has run.
PACKAGED: list[bool] = []


def openstdio() -> None:
    """Descriptors a launcher left closed go to /dev/null: no file opened here may take their numbers.
    Standard output and error then keep the run going when their reader has gone."""
    for fd, name, mode in ((0, "stdin", "r"), (1, "stdout", "w"), (2, "stderr", "w")):
        if getattr(sys, name) is None and os.open(os.devnull, os.O_RDWR) == fd:
            setattr(sys, name, open(fd, mode, closefd=False))
    if not isinstance(sys.stdout, Steady):
        sys.stdout, sys.stderr = Steady(sys.stdout), Steady(sys.stderr)


def commandline(prog: str, description: str, epilog: str) -> argparse.ArgumentParser:
    """A tool's command-line parser: its help ends with the epilog as written
    (environment, exit statuses, an example), and --version is answered."""
    parser = argparse.ArgumentParser(
        prog=prog, description=description, epilog=epilog, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {version()}")
    return parser


def version() -> str:
    """The project's version and the commit the tools were built from, as the programs say it."""
    try:
        from . import buildinfo
    except ImportError:
        return "unknown (not from a build)"
    return f"{buildinfo.VERSION} (commit {buildinfo.COMMIT})"
