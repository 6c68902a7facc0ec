"""A real-time cycle's wait, as the suite's inputs task runs it: no earlier than
the cycle time plus REALTIME_DELAY, then until the converter's met and grid
files are there with records valid at the cycle time and the restart holds the
state the cycle's first step needs, for at most INPUT_WAIT. It runs on the
server's host, never as a batch job: waiting holds no batch slot."""

import datetime
import os
import time
from typing import Callable

from . import Failure, lineage, metcheck
from .config import Settings
from .ecflowtask import Task
from .marks import updatenothing
from .plan import Plan
from .restartrule import Refused
from .steps import BYNAME
from .story import say

# Seconds between two looks at the inputs.
POLL = 5.0


def hours(settings: Settings, name: str, default: str) -> datetime.timedelta:
    """A setting given as HH:MM, as a span of time."""
    text = settings.get(name) or default
    parts = text.split(":")
    if len(parts) != 2 or not all(p.isdigit() for p in parts) or int(parts[1]) > 59:
        raise Failure(f"{name} must be HH:MM, not {text}")
    return datetime.timedelta(hours=int(parts[0]), minutes=int(parts[1]))


def due(settings: Settings, p: Plan) -> datetime.datetime:
    """When the cycle may start, in UTC: its time plus REALTIME_DELAY."""
    return p.time + hours(settings, "REALTIME_DELAY", "00:00")


def missing(settings: Settings, p: Plan) -> list[str]:
    """What the cycle's first step still lacks: each missing or not yet valid
    input, and a restart not in the state that step needs; empty when all is there."""
    lacks = []
    for name, setting in p.metfiles:
        # Named whole: the abort reason is read far from the configuration's folder.
        path = os.path.abspath(name)
        if not os.path.isfile(path):
            lacks.append(f"{path} ({setting}) is missing")
            continue
        if os.path.basename(path).startswith("METCRO"):
            try:
                # A file still being written may not read yet: it is waited for as missing.
                wrong = metcheck.wrongtime(path, p.time)
            except Failure as e:
                wrong = str(e)
            if wrong:
                lacks.append(f"{path} ({setting}) {wrong}")
    if not os.path.isfile(p.restart):
        lacks.append(f"the restart {os.path.abspath(p.restart)} (CMAQRESTART) is missing")
        return lacks
    first = list(p.commands)[0]
    try:
        BYNAME[first].restart.check(settings, p, lineage.state(p.restart), updatenothing(p))
    except (Refused, Failure) as e:
        lacks.append(f"the restart {lineage.restartfile(p.restart)}: {e}")
    return lacks


def utcnow() -> datetime.datetime:
    return datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)


def minutes(span: float) -> str:
    return f"{int(span) // 60:d} min {int(span) % 60:02d} s"


def waitfor(
    settings: Settings,
    p: Plan,
    task: Task,
    now: Callable[[], datetime.datetime] = utcnow,
    sleep: Callable[[float], None] = time.sleep,
) -> bool:
    """Waits for the cycle's time and inputs; False when they are not there
    INPUT_WAIT after the wait for them began (the task's abort then names them).
    A cycle behind the clock waits for no clock: the wait for its inputs begins at once."""
    wait = hours(settings, "INPUT_WAIT", "01:00")
    start = now()
    when = due(settings, p)
    if now() < when:
        task.label("waiting", f"for the clock: starts at {when:%Y-%m-%d %H:%M} UTC")
        while now() < when:
            sleep(min(POLL * 12, (when - now()).total_seconds()))
    clock = now()
    deadline = clock + wait
    lacks = missing(settings, p)
    told = None
    while lacks:
        if now() >= deadline:
            text = f"inputs: not there after INPUT_WAIT {settings.get('INPUT_WAIT') or '01:00'}: " + "; ".join(lacks)
            say(f"{p.label} inputs    {text}")
            task.failed(text)
            return False
        if lacks[0] != told:
            told = lacks[0]
            say(f"{p.label} inputs    waiting: {told}")
            task.label("waiting", f"for {told}")
        sleep(min(POLL, max(0.0, (deadline - now()).total_seconds())))
        lacks = missing(settings, p)
    done = now()
    say(
        f"{p.label} inputs    there: waited {minutes((clock - start).total_seconds())} for the clock, "
        f"{minutes((done - clock).total_seconds())} for the inputs"
    )
    if told is not None or clock > start:
        task.label("waiting", "")
    return True
