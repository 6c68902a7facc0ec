"""The runner as an ecFlow task: the labels it sets and the reason its abort
reports, told to the server with ecflow_client."""

import os
import re
import subprocess
import sys
from typing import Optional

from .fileio import writewhole
from .story import utcnow

# An abort reason or a label is one line the ecFlow viewer shows whole.
ECFLOW_TEXT = 300


def oneline(text: str) -> str:
    return " ".join(text.split())[:ECFLOW_TEXT]


def client(args: list[str]) -> None:
    """Tells the ecFlow server something of the task that runs this; a server
    that does not answer stops no step, it is said on standard error."""
    try:
        r = subprocess.run(
            ["ecflow_client", *args], capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL
        )
        failure = None if r.returncode == 0 else oneline(r.stderr or r.stdout) or f"exit status {r.returncode}"
    except (OSError, subprocess.SubprocessError) as e:
        failure = str(e)
    if failure:
        print(f"cmaqgsi-cycle: ecflow_client {args[0]}: {failure}", file=sys.stderr, flush=True)


def abortreason(text: str) -> str:
    """The text as an ecFlow abort reason: one line, and no colon after a letter.
    The server writes the reason among the task's "key:value" words, and a
    client that reads the whole suite takes "convert: ..." for the key "rt"."""
    # The shell's "sh: 1: tool: not found" tells its line number, which says nothing here.
    text = re.sub(r"\bsh: \d+: ", "sh: ", oneline(text))
    return re.sub(r"(?<=[A-Za-z]):\s*", " - ", text)


class Task:
    """The ecFlow task that runs the step, or none (reasonfile None): then nothing is told."""

    def __init__(self, reasonfile: Optional[str] = None) -> None:
        # The file the task's abort takes its reason from.
        self.reasonfile = reasonfile

    def failed(self, text: str) -> None:
        """Why the step failed, for the task's abort to report."""
        if self.reasonfile is None:
            return
        try:
            writewhole(self.reasonfile, abortreason(text) + "\n")
        except OSError as e:
            print(f"cmaqgsi-cycle: cannot write the abort reason {self.reasonfile}: {e.strerror}", file=sys.stderr)

    def completed(self, step: str) -> None:
        """The last completed step on the label of the family that holds the task."""
        if self.reasonfile is None:
            return
        family = os.path.dirname(os.environ.get("ECF_NAME", ""))
        if family.count("/") >= 2:
            client(["--alter=change", "label", "completed", f"{step} at {utcnow()}", family])

    def label(self, name: str, text: str) -> None:
        """A label of the task."""
        if self.reasonfile is not None:
            client([f"--label={name}", text])
