"""cmaqgsi-cycle --dry-run: what a run would do, and whether each step finds what it needs."""

import datetime
import os
import shlex
from typing import Optional

from . import Failure, lineage
from .config import Settings, absolute
from .marks import cycledone, markholds
from .plan import Plan
from .steps import BYNAME


def writable(folder: str) -> bool:
    """Whether the folder is there and writable, or can be made."""
    path = absolute(folder or ".")
    while not os.path.exists(path):
        path = os.path.dirname(path)
    return os.path.isdir(path) and os.access(path, os.W_OK | os.X_OK)


def showplan(settings: Settings, plans: list[Plan], redo: bool) -> int:
    """Prints what a run would do and checks that each planned step finds its
    inputs (on disk, or made by a step planned before it) and can write its
    outputs; the number of problems found."""
    made: set[str] = set()
    problems = 0
    for p in plans:
        # Marks count as the run counts them: only where the restart's lineage agrees.
        done = cycledone(p)
        try:
            s: Optional[lineage.State] = lineage.state(p.restart)
        except Failure:
            s = None
        state = "done, skipped" if done and not redo else "done, redone (--redo)" if done else "to run"
        print(f"{p.label}: {state}")
        print("  environment: " + " ".join(f"{k}={shlex.quote(v)}" for k, v in sorted(p.env.items())))
        for name, argv in p.commands.items():
            print(f"  {name:<9} " + " ".join(shlex.quote(a) for a in argv))
        print(f"  expects    first guess {p.firstguess}, analysis {p.sigf00}, increment {p.increment}")
        print(f"  logs       {p.logs}")
        keep = settings["KEEP_CYCLES"]
        if keep:
            old = p.time - datetime.timedelta(hours=settings["STEP"] * keep)
            print(f"  tidies     first guess and analysis of cycle {old:%Y%m%d%H} (KEEP_CYCLES={keep})")
        for name in p.commands:
            if not redo and s is not None and markholds(p, name, s):
                continue
            step = BYNAME[name]
            for path, setting in step.inputs(p):
                if absolute(path) not in made and not os.path.isfile(path):
                    print(f"  MISSING    {name} input {path} ({setting})")
                    problems += 1
            for folder, setting in step.folders(p) + [(p.logs, "LOGDIR")]:
                if not writable(folder):
                    print(f"  NOT WRITABLE {name} output folder {folder} ({setting})")
                    problems += 1
            made.update(absolute(path) for path in step.outputs(p))
    if problems:
        print(f"dry run: {problems} problem(s) found; nothing was run", flush=True)
    return 1 if problems else 0
