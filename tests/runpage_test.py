"""The run at a glance, index.html in the log folder, loaded in a real browser:
three members of two daily cycles, one done, one whose forecast is still running
and one whose convert failed. Debian's chromium loads the page headless, takes a
screenshot (copied to the file RUNPAGE_KEEP names, if set) and gives its DOM, whose
cells must agree with what the runners said."""

import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
from html.parser import HTMLParser

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cyclecase as cc  # noqa: E402

CHROMIUM = shutil.which("chromium")
CYCLES = cc.CYCLES[:2]
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


class Cells(HTMLParser):
    """The page's cells: (cycle, member) -> {"data-state", and the texts "state", "said", "summary", "thumb"}."""

    def __init__(self) -> None:
        super().__init__()
        self.cells: dict = {}
        self.cell = None
        self.part = None

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "td" and "data-state" in a:
            self.cell = self.cells[(a["data-cycle"], a["data-member"])] = {"data-state": a["data-state"]}
        elif tag == "div" and self.cell is not None:
            self.part = a.get("class")
        elif tag == "img" and self.cell is not None:
            self.cell["thumb"] = a["src"]

    def handle_endtag(self, tag):
        if tag == "td":
            self.cell = None
        self.part = None

    def handle_data(self, data):
        if self.cell is not None and self.part:
            self.cell[self.part] = self.cell.get(self.part, "") + data


def browse(page, screenshot):
    """The DOM as the browser made it, and a screenshot of the page."""
    args = [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--window-size=1400,1000"]
    url = "file://" + page
    subprocess.run(args + [f"--screenshot={screenshot}", url], check=True, capture_output=True, timeout=120)
    dom = subprocess.run(args + ["--dump-dom", url], check=True, capture_output=True, text=True, timeout=120)
    parser = Cells()
    parser.feed(dom.stdout)
    parser.cells["page"] = dom.stdout
    return parser.cells


def readtext(path):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return ""


def summaryline(stdout):
    """The runner's surface summary lines, without their time and cell."""
    return [line.split(" update    ", 1)[1] for line in stdout.splitlines() if " update    surface " in line]


@unittest.skipIf(CHROMIUM is None, "Debian's chromium is not installed (bash scripts/setup installs it)")
class RunPage(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="run-page-")
        self.root = self.tmp.name
        for m in (1, 2, 3):
            cc.makecase(os.path.join(self.root, f"case/m{m}"), [c[:8] for c in CYCLES])
        self.config = cc.writeconfig(self.root, "case/m{MEMBER}", "out/m{MEMBER}")
        with open(self.config) as f:
            text = f.read()
        # One log folder for the three; member 2's first forecast waits until it is let go.
        text = text.replace("LOGDIR=out/m{MEMBER}/logs", "LOGDIR=logs")
        old = f"FORECAST={cc.FAKEFORECAST} 24"
        self.assertIn(old, text)
        text = text.replace(old, f"FORECAST=test {{MEMBER}} != 2 || until [ -e go ]; do sleep 0.1; done; {old[9:]}")
        with open(self.config, "w") as f:
            f.write(text + "QUICKLOOK=yes\n")
        self.logs = os.path.join(self.root, "logs")

    def tearDown(self):
        self.tmp.cleanup()

    def runner(self, member, **kw):
        return [cc.RUNNER, "--config", self.config, CYCLES[0], CYCLES[1], "--member", str(member)]

    def test_the_page_shows_each_cell_as_the_runners_left_it(self):
        waiting = subprocess.Popen(self.runner(2), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            status = os.path.join(self.logs, CYCLES[0], "m2", "status")
            for _ in range(600):
                if readtext(status).startswith("running forecast"):
                    break
                time.sleep(0.1)
            else:
                self.fail("member 2 never began its forecast")
            os.remove(cc.metfile(os.path.join(self.root, "case/m3"), CYCLES[0]))
            failed = subprocess.run(self.runner(3), capture_output=True, text=True)
            self.assertEqual(failed.returncode, 1, failed.stdout + failed.stderr)
            first = failed.stderr.splitlines()[0]
            self.assertTrue(first.startswith("first error: "), failed.stderr)
            done = subprocess.run(self.runner(1), capture_output=True, text=True)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

            screenshot = os.path.join(self.root, "page.png")
            cells = browse(os.path.join(self.logs, "index.html"), screenshot)
            with open(screenshot, "rb") as f:
                self.assertEqual(f.read(8), PNG_SIGNATURE)
            self.assertGreater(os.path.getsize(screenshot), 10000)
            if os.environ.get("RUNPAGE_KEEP"):
                shutil.copy(screenshot, os.environ["RUNPAGE_KEEP"])
            # The history of the increments on top, drawn by the runs with QUICKLOOK.
            self.assertIn('<img src="history.png"', cells.pop("page"))
            states = {key: cell["data-state"] for key, cell in cells.items()}
            self.assertTrue(all(cell["state"] == cell["data-state"] for cell in cells.values()), cells)
            self.assertEqual(
                states,
                {
                    (CYCLES[0], "1"): "done",
                    (CYCLES[1], "1"): "done",
                    (CYCLES[0], "2"): "running",
                    (CYCLES[1], "2"): "waiting",
                    (CYCLES[0], "3"): "failed",
                    (CYCLES[1], "3"): "waiting",
                },
            )
            # The done cells hold the runner's own surface summary and their quick look.
            summaries = summaryline(done.stdout)
            self.assertEqual(len(summaries), 2, done.stdout)
            for cycle, summary in zip(CYCLES, summaries):
                cell = cells[(cycle, "1")]
                self.assertEqual(cell["summary"], summary)
                self.assertEqual(cell["thumb"], f"{cycle}/m1/incno2.{cycle}.png")
                self.assertTrue(os.path.isfile(os.path.join(self.logs, cell["thumb"])))
            self.assertEqual(cells[(CYCLES[0], "2")]["said"], "forecast")
            self.assertEqual(cells[(CYCLES[0], "3")]["said"], "convert: " + first[len("first error: ") :])
            # Member 2's analysis is in: its summary shows while its forecast runs.
            self.assertIn("surface increment mean", cells[(CYCLES[0], "2")]["summary"])
        finally:
            open(os.path.join(self.root, "go"), "w").close()
            out, err = waiting.communicate(timeout=120)
        self.assertEqual(waiting.returncode, 0, out + err)
        cells = browse(os.path.join(self.logs, "index.html"), os.path.join(self.root, "after.png"))
        cells.pop("page")
        self.assertEqual([cells[(c, "2")]["data-state"] for c in CYCLES], ["done", "done"])


if __name__ == "__main__":
    unittest.main()
