"""The processes of the step running: started in a group of their own, with
their output into the step's log, and ended together when a signal stops the
runner."""

import math
import os
import shlex
import signal
import subprocess
import time
from collections.abc import Iterable, Mapping, Sequence
from contextlib import suppress
from types import FrameType
from typing import Optional, TextIO

from .logfolder import Unwritable, dropattempt, writingin

# Signals that stop the runner; each is passed on to the step running.
STOPSIGNALS = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)
# How long the processes of a stopped step get to end before they are killed.
GRACE = 10.0


class Stopped(Exception):
    """The runner was asked to stop by a signal."""

    def __init__(self, signum: int) -> None:
        super().__init__(signal.Signals(signum).name)
        self.signum = signum


def groupalive(pgid: int) -> bool:
    """Whether a process of the group is still running (zombies do not count)."""
    try:
        names = os.listdir("/proc")
    except OSError:
        names = None
    if names is None:
        try:
            os.killpg(pgid, 0)
            return True
        except ProcessLookupError:
            return False
    for name in names:
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if fields[0] != "Z" and int(fields[2]) == pgid:
            return True
    return False


def programversion(program: str) -> str:
    """What a program says of its version, for the head of its step log."""
    try:
        r = subprocess.run([program, "--version"], capture_output=True, text=True, timeout=30, stdin=subprocess.DEVNULL)
    except (OSError, subprocess.SubprocessError) as e:
        return f"{program}: no version ({e})"
    return r.stdout.strip() if r.returncode == 0 and r.stdout.strip() else f"{program}: no version"


class Supervisor:
    """The step running and the signal that stops the runner. Once a stop
    signal came, no step starts; the one running gets the signal, and its
    whole process group is waited for, what outlives the grace killed."""

    def __init__(self, grace: float = GRACE) -> None:
        self.grace = grace
        self.running: Optional[subprocess.Popen[bytes]] = None  # the process group of the step now running
        self.stopsignal: Optional[int] = None
        self.versions: dict[str, str] = {}  # what each program said of its version, asked once per run

    def version(self, program: str) -> str:
        """The program's version line(s), asked once per run of the runner."""
        if program not in self.versions:
            self.versions[program] = programversion(program)
        return self.versions[program]

    def install(self) -> None:
        """A stop ends the running step with everything it started; the next run redoes that step."""
        for signum in STOPSIGNALS:
            signal.signal(signum, self.onsignal)

    def onsignal(self, signum: int, frame: Optional[FrameType]) -> None:
        if self.stopsignal is None:
            self.stopsignal = signum
        if self.running is not None:
            try:
                os.killpg(self.running.pid, signum)
            except ProcessLookupError:
                pass

    def endgroup(self, pgid: int) -> None:
        """Waits for every process of a stopped step's group to end; what outlives the grace is killed."""
        deadline = time.monotonic() + self.grace
        while groupalive(pgid):
            if time.monotonic() > deadline:
                try:
                    os.killpg(pgid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                deadline = math.inf
            time.sleep(0.05)

    def execute(
        self, argv: Sequence[str], env: Mapping[str, str], logpath: str, head: Iterable[str] = ()
    ) -> Optional[str]:
        """Runs argv in a process group of its own with its output into logpath,
        after the lines of `head`; returns the status text of a failure, or None.
        A stop signal ends the whole group and raises Stopped once it has ended."""
        if self.stopsignal is not None:
            raise Stopped(self.stopsignal)
        log: Optional[TextIO] = None
        try:
            with writingin(os.path.dirname(logpath) or "."):
                log = open(logpath, "w")
                # A program's version may take several lines (the converter adds its grid): each is a head line.
                for line in (part for text in head for part in text.splitlines()):
                    log.write("# " + line + "\n")
                log.write("# " + " ".join(shlex.quote(a) for a in argv) + "\n")
                log.write("# " + " ".join(f"{k}={shlex.quote(v)}" for k, v in sorted(env.items())) + "\n")
                log.flush()
        except Unwritable:
            # A full or read-only log folder is left as it was.
            if log is not None:
                with suppress(OSError):
                    log.close()
            dropattempt(logpath)
            raise
        with log:
            try:
                child = subprocess.Popen(
                    argv,
                    env={**os.environ, **env},
                    stdin=subprocess.DEVNULL,
                    stdout=log,
                    stderr=subprocess.STDOUT,
                    process_group=0,
                )
            except OSError as e:
                log.write(f"cannot run {argv[0]}: {e.strerror}\n")
                return f"cannot run {argv[0]}: {e.strerror}"
            self.running = child
            try:
                # A signal that came while the process was being started.
                if self.stopsignal is not None:
                    os.killpg(child.pid, self.stopsignal)
                status = child.wait()
                if self.stopsignal is not None:
                    self.endgroup(child.pid)
            finally:
                self.running = None
        if self.stopsignal is not None:
            raise Stopped(self.stopsignal)
        if status < 0:
            return f"killed by signal {-status}"
        return f"exit status {status}" if status else None
