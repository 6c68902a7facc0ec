"""The run at a glance: one static web page in the log folder, index.html, with
cycles down and members across, each cell the state of that cycle of that member
(done, failed with its first error, running, waiting), its surface increment and
a thumbnail of its quick look. It is made from what the log folder holds, so any
runner or suite task that writes it shows every member's cells; it opens from the
file system, with no server."""

import html
import os
import re
from contextlib import suppress
from typing import Iterable, Optional


PAGE = "index.html"
# A cell's state as the runner leaves it in the cell's folder: "running <step>" or
# "failed <step>: <why>"; a done cycle has its mark "done" beside it.
STATUS = "status"
# The surface increment's summary line of the cell's update.
SUMMARY = "summary"
CYCLE = re.compile(r"\d{10}")
MEMBER = re.compile(r"m(\d+)")
# The latest cycles a page shows.
SHOWN = 96


def replace(folder: str, name: str, text: str) -> None:
    """A file of the page replaced whole; not synced: it is for the eye, and the next step
    rewrites it. A folder that cannot take it stops no step: the page says less."""
    partial = os.path.join(folder, f".{name}.{os.getpid()}")
    try:
        os.makedirs(folder, exist_ok=True)
        with open(partial, "w") as f:
            f.write(text)
        os.replace(partial, os.path.join(folder, name))
    except OSError:
        with suppress(OSError):
            os.remove(partial)


def setline(folder: str, name: str, text: str) -> None:
    """One line of the cell's folder."""
    replace(folder, name, " ".join(text.split()) + "\n")


def setstatus(folder: str, text: str) -> None:
    setline(folder, STATUS, text)


def setsummary(folder: str, text: str) -> None:
    setline(folder, SUMMARY, text)


def stamp(folder: str) -> Optional[int]:
    """When the cell's state last changed, None before it had one."""
    try:
        return os.stat(os.path.join(folder, STATUS)).st_mtime_ns
    except OSError:
        return None


def readline(path: str) -> str:
    try:
        with open(path) as f:
            return f.readline().strip()
    except OSError:
        return ""


def cellstate(folder: str) -> tuple[str, str]:
    """(state, what it says) of one cell's folder: done, failed, running or waiting."""
    if os.path.isfile(os.path.join(folder, "done")):
        return "done", ""
    status = readline(os.path.join(folder, STATUS))
    word, _, rest = status.partition(" ")
    if word in ("failed", "running"):
        return word, rest
    if word == "ok":
        # A step done, the next one not begun.
        return "waiting", rest.split(":")[0] + " done"
    return "waiting", ""


def layout(logroot: str, cycles: Iterable[str], members: Iterable[Optional[int]]) -> tuple[list[str], list, int]:
    """The page's rows and columns: the cycles and members the log folder holds, and those given; of a
    long run only the latest SHOWN cycles (and those given), so that a page written after every task
    stays small. Also how many older cycles are left out."""
    given = set(cycles)
    try:
        names = os.listdir(logroot)
    except OSError:
        names = []
    held = sorted(name for name in names if CYCLE.fullmatch(name) and os.path.isdir(os.path.join(logroot, name)))
    rows = sorted(given | set(held[-SHOWN:]))
    columns = set(members)
    for name in rows:
        try:
            subs = os.listdir(os.path.join(logroot, name))
        except OSError:
            continue
        for sub in subs:
            m = MEMBER.fullmatch(sub)
            if m and os.path.isdir(os.path.join(logroot, name, sub)):
                columns.add(int(m[1]))
    if len(columns) > 1:
        columns.discard(None)
    return rows, sorted(columns, key=lambda m: -1 if m is None else m), len(set(held) - set(rows))


def cell(logroot: str, cycle: str, member: Optional[int]) -> str:
    where = os.path.join(cycle, "" if member is None else f"m{member}")
    folder = os.path.join(logroot, where)
    state, said = cellstate(folder)
    parts = [f'<div class="state">{state}</div>']
    if said:
        parts.append(f'<div class="said">{html.escape(said)}</div>')
    summary = readline(os.path.join(folder, SUMMARY))
    if summary:
        parts.append(f'<div class="summary">{html.escape(summary)}</div>')
    picture = f"incno2.{cycle}.png"
    if os.path.isfile(os.path.join(folder, picture)):
        href = html.escape(os.path.join(where, picture))
        parts.append(f'<a href="{href}"><img class="thumb" src="{href}" alt="quick look" width="180"></a>')
    name = "" if member is None else str(member)
    return (
        f'<td class="cell {state}" data-cycle="{cycle}" data-member="{name}" data-state="{state}">'
        + "".join(parts)
        + "</td>"
    )


def ensemblecell(logroot: str, cycle: str) -> str:
    folder = os.path.join(logroot, cycle)
    status = readline(os.path.join(folder, STATUS))
    word, _, rest = status.partition(" ")
    picture = os.path.join(folder, "ensemble.png")
    step = rest.split(":")[0]
    if word == "ok":
        state = "done" if step == "ensemble" else "waiting"
    else:
        state = word if word in ("failed", "running") else "waiting"
    parts = [f'<div class="state">{state}</div>']
    if rest and state != "done":
        parts.append(f'<div class="said">{html.escape(rest)}</div>')
    if os.path.isfile(picture):
        href = html.escape(os.path.join(cycle, "ensemble.png"))
        parts.append(f'<a href="{href}"><img class="thumb" src="{href}" alt="ensemble" width="180"></a>')
    head = f'<td class="cell ensemble {state}" data-cycle="{cycle}" data-member="ensemble" data-state="{state}">'
    return head + "".join(parts) + "</td>"


STYLE = """body { font-family: sans-serif; margin: 1em; }
table { border-collapse: collapse; }
th, td { border: 1px solid #999; padding: 4px; vertical-align: top; font-size: 12px; }
td.done { background: #e6f4e6; } td.failed { background: #f9d6d6; }
td.running { background: #fff3c4; } td.waiting { background: #eeeeee; color: #777; }
.state { font-weight: bold; } .said, .summary { max-width: 22em; overflow-wrap: anywhere; }"""


def writepage(logroot: str, cycles: Iterable[str] = (), members: Iterable[Optional[int]] = (None,)) -> None:
    """index.html of the log folder, replaced whole (a reader never sees half a page)."""
    rows, columns, older = layout(logroot, cycles, members)
    ensemble = any(
        os.path.isfile(os.path.join(logroot, c, "ensemble.png")) or readline(os.path.join(logroot, c, STATUS))
        for c in rows
        if columns != [None]
    )
    heads = ["<th>cycle</th>"] + [f"<th>{'state' if m is None else f'member {m}'}</th>" for m in columns]
    if ensemble:
        heads.append("<th>ensemble</th>")
    lines = [
        "<!DOCTYPE html>",
        '<html lang="en"><head><meta charset="utf-8"><title>cmaqgsi: the run at a glance</title>',
        f"<style>{STYLE}</style></head><body>",
        f"<h1>The run at a glance: {html.escape(os.path.abspath(logroot))}</h1>",
    ]
    if os.path.isfile(os.path.join(logroot, "history.png")):
        lines.append('<p><a href="history.png"><img src="history.png" alt="history" width="900"></a></p>')
    lines.append('<table id="cycles"><tr>' + "".join(heads) + "</tr>")
    for c in rows:
        cells = [f'<th class="cycle">{c}</th>'] + [cell(logroot, c, m) for m in columns]
        if ensemble:
            cells.append(ensemblecell(logroot, c))
        lines.append("<tr>" + "".join(cells) + "</tr>")
    lines.append("</table>")
    if older:
        lines.append(f"<p>{older} older cycle(s) not shown: their logs are in the log folder's cycle folders.</p>")
    lines.append("</body></html>")
    replace(logroot, PAGE, "\n".join(lines) + "\n")
