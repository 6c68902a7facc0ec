"""cmaqgsi-cycle on a small case of three daily cycles: a whole run, a re-run
that skips what is done, and a run stopped by a missing met file that a later
run resumes."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cyclecase as cc  # noqa: E402


def run(config, *args):
    return subprocess.run([cc.RUNNER, "--config", config, *args], capture_output=True, text=True)


def mtimes(paths):
    return [os.stat(p).st_mtime_ns for p in paths]


class Runner(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="cycle-runner-")
        self.root = self.tmp.name
        cc.makecase(os.path.join(self.root, "case"), [c[:8] for c in cc.CYCLES])
        self.config = cc.writeconfig(self.root, "case", "out")
        self.out = os.path.join(self.root, "out")

    def tearDown(self):
        self.tmp.cleanup()

    def outputs(self, cycle):
        return cc.outputs(self.out, cycle)

    def test_cycles_run_in_order_and_a_rerun_skips_them(self):
        r = run(self.config, cc.CYCLES[0], cc.CYCLES[-1])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        expected = [(c, s, "ok") for c in cc.CYCLES for s in ("convert", "analyse", "update")]
        self.assertEqual(cc.steplines(r.stdout), expected, r.stdout)
        made = [p for c in cc.CYCLES for p in self.outputs(c)]
        for path in made:
            self.assertTrue(os.path.isfile(path), path)
        for step in ("convert", "analyse", "update"):
            self.assertTrue(os.path.getsize(f"{self.out}/logs/{cc.CYCLES[1]}/{step}.log") > 0)

        before = mtimes(made)
        again = run(self.config, cc.CYCLES[0], cc.CYCLES[-1])
        self.assertEqual(again.returncode, 0, again.stdout + again.stderr)
        self.assertEqual(cc.steplines(again.stdout), [])
        self.assertEqual(again.stdout.count("skipped"), 3, again.stdout)
        self.assertEqual(mtimes(made), before, "a skipped cycle writes nothing")

        forced = run(self.config, cc.CYCLES[1], "--force")
        self.assertEqual(forced.returncode, 0, forced.stdout + forced.stderr)
        self.assertEqual([s for c, s, o in cc.steplines(forced.stdout) if o == "ok" and c == cc.CYCLES[1]],
                         ["convert", "analyse", "update"], forced.stdout)

    def test_a_failed_cycle_stops_the_run_and_a_rerun_resumes_there(self):
        missing = cc.metfile(os.path.join(self.root, "case"), cc.CYCLES[1])
        os.rename(missing, missing + ".away")
        r = run(self.config, cc.CYCLES[0], cc.CYCLES[-1])
        self.assertNotEqual(r.returncode, 0, r.stdout)
        lines = cc.steplines(r.stdout)
        self.assertEqual([s for c, s, o in lines if c == cc.CYCLES[0] and o == "ok"],
                         ["convert", "analyse", "update"], r.stdout)
        self.assertEqual(lines[-1][:2], (cc.CYCLES[1], "convert"), r.stdout)
        self.assertTrue(lines[-1][2].startswith("FAILED"), r.stdout)
        log = f"{self.out}/logs/{cc.CYCLES[1]}/convert.log"
        self.assertIn("log: " + log, r.stdout)
        # The failing step's last lines are shown.
        with open(log) as f:
            self.assertIn(f.read().splitlines()[-1], r.stdout)
        for path in self.outputs(cc.CYCLES[0]):
            self.assertTrue(os.path.isfile(path), path)
        self.assertFalse(any(os.path.exists(p) for p in self.outputs(cc.CYCLES[1]) + self.outputs(cc.CYCLES[2])))
        self.assertFalse(os.path.exists(f"{self.out}/logs/{cc.CYCLES[2]}"), "nothing runs after a failure")

        # The dry run names the input missing, and nothing else: the later
        # cycles' first guesses and analyses are made by steps it plans.
        plan = run(self.config, cc.CYCLES[0], cc.CYCLES[-1], "--dry-run")
        self.assertEqual(plan.returncode, 1, plan.stdout + plan.stderr)
        self.assertEqual([line.split(": ")[1] for line in plan.stdout.splitlines() if line[:1].isdigit()],
                         ["done, skipped", "to run", "to run"], plan.stdout)
        self.assertEqual([line.split() for line in plan.stdout.splitlines() if line.startswith("  MISSING")],
                         [["MISSING", "convert", "input", "case/met" + missing.split("/case/met", 1)[1], "(METDIR)"]],
                         plan.stdout)
        self.assertIn("dry run: 1 problem(s) found; nothing was run", plan.stdout)
        self.assertFalse(os.path.exists(f"{self.out}/logs/{cc.CYCLES[2]}"), "a dry run runs nothing")

        first = mtimes(self.outputs(cc.CYCLES[0]))
        os.rename(missing + ".away", missing)
        resumed = run(self.config, cc.CYCLES[0], cc.CYCLES[-1])
        self.assertEqual(resumed.returncode, 0, resumed.stdout + resumed.stderr)
        self.assertIn(f"{cc.CYCLES[0]} done before, skipped", resumed.stdout)
        self.assertEqual(cc.steplines(resumed.stdout),
                         [(c, s, "ok") for c in cc.CYCLES[1:] for s in ("convert", "analyse", "update")])
        self.assertEqual(mtimes(self.outputs(cc.CYCLES[0])), first)
        for path in self.outputs(cc.CYCLES[1]) + self.outputs(cc.CYCLES[2]):
            self.assertTrue(os.path.isfile(path), path)

    def test_a_cycle_stopped_after_its_update_is_not_analysed_twice(self):
        r = run(self.config, cc.CYCLES[0])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        made = self.outputs(cc.CYCLES[0])
        restart = os.path.join(self.root, "case", "restart", "CGRID.nc")
        with open(restart, "rb") as f:
            analysed = f.read()
        before = mtimes(made)
        # A kill between the updater's end and the cycle's completion mark.
        os.remove(f"{self.out}/logs/{cc.CYCLES[0]}/done")

        resumed = run(self.config, cc.CYCLES[0])
        self.assertEqual(resumed.returncode, 0, resumed.stdout + resumed.stderr)
        self.assertEqual(cc.steplines(resumed.stdout), [], resumed.stdout)
        self.assertEqual(resumed.stdout.count("done before, skipped"), 3, resumed.stdout)
        with open(restart, "rb") as f:
            self.assertEqual(f.read(), analysed, "the restart takes the analysis once")
        self.assertEqual(mtimes(made), before)
        self.assertTrue(os.path.isfile(f"{self.out}/logs/{cc.CYCLES[0]}/done"))

        # The update run again finds nothing to do and keeps the increment file.
        os.remove(f"{self.out}/logs/{cc.CYCLES[0]}/done")
        os.remove(f"{self.out}/logs/{cc.CYCLES[0]}/update.done")
        again = run(self.config, cc.CYCLES[0])
        self.assertEqual(cc.steplines(again.stdout),
                         [(cc.CYCLES[0], "update", "ok, nothing to do: the analysis equals the background")],
                         again.stdout)
        self.assertEqual(mtimes(made), before)

    def test_a_cycle_run_step_by_step_is_not_run_again(self):
        # As the ecFlow tasks run it: one step at a time.
        for step in ("convert", "analyse", "update"):
            r = run(self.config, "--step", step, cc.CYCLES[0])
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        restart = os.path.join(self.root, "case", "restart", "CGRID.nc")
        with open(restart, "rb") as f:
            analysed = f.read()
        made = self.outputs(cc.CYCLES[0])
        before = mtimes(made)

        again = run(self.config, cc.CYCLES[0])
        self.assertEqual(again.returncode, 0, again.stdout + again.stderr)
        self.assertIn(f"{cc.CYCLES[0]} done before, skipped", again.stdout)
        with open(restart, "rb") as f:
            self.assertEqual(f.read(), analysed, "the restart takes the analysis once")
        self.assertEqual(mtimes(made), before)

    def test_the_quick_look_never_stops_a_cycle(self):
        # A runner of its own, so that the quick-look tool beside it is the test's;
        # it finds the package on PYTHONPATH.
        bindir = os.path.join(self.root, "bin")
        os.mkdir(bindir)
        runner = shutil.copy(cc.RUNNER, bindir)
        with open(self.config, "a") as f:
            f.write(f"BINDIR={cc.APPS}\nQUICKLOOK=yes\n")
        tool = os.path.join(bindir, "cmaqgsi-quicklook")
        png = f"{self.out}/logs/{cc.CYCLES[0]}/incno2.{cc.CYCLES[0]}.png"
        cases = [(None, "skipped"), ('[ "$2" = --out ] && echo picture of "$1" > "$3"', "ok"), ("exit 3", "failed")]
        for script, outcome in cases:
            with self.subTest(outcome=outcome):
                if script:
                    with open(tool, "w") as f:
                        f.write("#!/bin/sh\n" + script + "\n")
                    os.chmod(tool, 0o755)
                r = subprocess.run([runner, "--config", self.config, cc.CYCLES[0], "--force"],
                                   capture_output=True, text=True, env={**os.environ, "PYTHONPATH": cc.PACKAGE})
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                lines = cc.steplines(r.stdout)
                self.assertEqual([s for c, s, o in lines], ["convert", "analyse", "update", "quicklook"])
                self.assertTrue(lines[-1][2].startswith(outcome), r.stdout)
                self.assertTrue(os.path.isfile(f"{self.out}/logs/{cc.CYCLES[0]}/done"))
                if outcome == "ok":
                    with open(png) as f:
                        self.assertEqual(f.read(), f"picture of out/diff/incno2.{cc.CYCLES[0]}\n")
                    os.remove(png)

    def test_configuration_errors_run_nothing(self):
        cases = [("", "LOGDIR is not set"), ("UPDATER=tamsel3\n", "UPDATER must be one of"),
                 ("METDIR=case/{MEMBER}\n", "give --member"), ("ITIME={HOUR}\n", "unknown placeholder {HOUR}"),
                 ("not a setting\n", "not a NAME=value line")]
        with open(self.config) as f:
            text = f.read()
        for extra, message in cases:
            with self.subTest(extra=extra):
                with open(self.config, "w") as f:
                    f.write(text.replace("LOGDIR=out/logs\n", "") if not extra else text + extra)
                r = run(self.config, cc.CYCLES[0])
                self.assertEqual(r.returncode, 2)
                self.assertIn(message, r.stderr)
                self.assertFalse(os.path.exists(self.out))


if __name__ == "__main__":
    unittest.main()
