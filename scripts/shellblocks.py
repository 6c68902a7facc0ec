"""The shell a reader pastes from the README: each block of lines indented by four
spaces must parse as bash (bash -n), so that no code line runs into a sentence and no
stray quote leaves a pasted shell waiting. Prints each block that does not; exits 1 then.

    python3 scripts/shellblocks.py README.md ..."""

import subprocess
import sys


def blocks(text: str) -> list[tuple[int, str]]:
    """(first line number, text) of each indented block after a blank line."""
    found: list[tuple[int, str]] = []
    lines = text.split("\n")
    i = 0
    while i < len(lines):
        if lines[i].startswith("    ") and (i == 0 or not lines[i - 1].strip()):
            start, block = i, []
            while i < len(lines) and (lines[i].startswith("    ") or not lines[i].strip()):
                block.append(lines[i][4:])
                i += 1
            found.append((start + 1, "\n".join(block).rstrip() + "\n"))
        i += 1
    return found


def main(paths: list[str]) -> int:
    bad = 0
    for path in paths:
        with open(path) as f:
            text = f.read()
        for line, block in blocks(text):
            r = subprocess.run(["bash", "-n"], input=block, capture_output=True, text=True)
            if r.returncode != 0:
                bad += 1
                print(f"{path}:{line}: this block does not parse as shell: {r.stderr.strip()}\n{block}")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
