"""What a step's log tells: its first error line, and the updater's run that found nothing to do."""

import math
import re
from typing import Optional

# A line of a program's output that tells an error: a netCDF error text, a
# "cant", "error", "missing" or refusal line, a signal, a command or file not found.
ERRORLINE = re.compile(
    r"^NetCDF: |\b(cant|cannot|error|errror|missing|refused|not a regular file|cut short|"
    r"does not match|dont match|is not set|hard links|not a finite number|signal|not found|does not exist)\b",
    re.IGNORECASE,
)


def programlines(logpath: str) -> list[str]:
    """The lines the step's programs wrote, without the runner's "# " head."""
    with open(logpath, errors="replace") as f:
        return [line for line in f.read().splitlines() if not line.startswith("# ")]


def firsterror(lines: list[str]) -> Optional[str]:
    """The first line that tells an error, with the line after it (where the
    programs put the error text of a failed call); None when there is none."""
    for n, line in enumerate(lines):
        if ERRORLINE.search(line):
            return line + (" / " + lines[n + 1] if n + 1 < len(lines) and lines[n + 1].strip() else "")
    return None


def nothingtodo(logpath: str) -> bool:
    """The updater found nothing to write: the analysis equals the background,
    or the restart already holds it in its own unit. Its run then ends right
    after the increment summary "no2diff <max> <min> no2new <max>", without
    writing an increment file; any stop after a failure prints further lines
    or shows no numbers there."""
    with open(logpath, errors="replace") as f:
        lines = [line for line in f.read().splitlines() if line.strip()]
    words = lines[-1].split() if lines else []
    if len(words) != 5 or words[0] != "no2diff" or words[3] != "no2new":
        return False
    try:
        return all(math.isfinite(float(w)) for w in (words[1], words[2], words[4]))
    except ValueError:
        return False
