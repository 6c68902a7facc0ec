"""The runner's story: one line on standard output for each thing it did."""

import datetime
import sys
from typing import Optional, TextIO


def utcnow() -> str:
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def say(text: str, out: Optional[TextIO] = None) -> None:
    """One line of the runner's story, after the UTC time of day it was told."""
    print(f"{utcnow()} {text}", file=out or sys.stdout, flush=True)
