"""cmaqgsi-cycle on a small case of three daily cycles: a whole run, a re-run
that skips what is done, a run stopped by a missing met file that a later
run resumes, steps refused on a restart that has taken later cycles or is
valid at another time, members sharing files, and a runner stopped by a signal."""

import fcntl
import math
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import netCDF4
import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cyclecase as cc  # noqa: E402


def run(config, *args):
    return subprocess.run([cc.RUNNER, "--config", config, *args], capture_output=True, text=True)


def mtimes(paths):
    return [os.stat(p).st_mtime_ns for p in paths]


def readbytes(path):
    with open(path, "rb") as f:
        return f.read()


def settflag(restart, cycle):
    """Makes the restart valid at the cycle (YYYYMMDDHH)."""
    t = time.strptime(cycle, "%Y%m%d%H")
    with netCDF4.Dataset(restart, "a") as ds:
        ds.variables["TFLAG"][0, :, 0] = t.tm_year * 1000 + t.tm_yday
        ds.variables["TFLAG"][0, :, 1] = t.tm_hour * 10000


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
        pristine = readbytes(self.restart)
        r = run(self.config, cc.CYCLES[0], cc.CYCLES[-1])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        expected = [(c, s, "ok") for c in cc.CYCLES for s in cc.STEPS]
        self.assertEqual(cc.steplines(r.stdout), expected, r.stdout)
        # Every line tells its UTC time, and the last one the whole run.
        lines = r.stdout.splitlines()
        self.assertTrue(all(re.match(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ ", line) for line in lines), r.stdout)
        self.assertRegex(lines[-1], r"Z summary: 3 cycle\(s\) run, 0 skipped, 0 failed, [\d.]+ s$")
        # The programs' versions head their logs, every cycle's (asked once per run).
        for step, program in (("convert", "pelgrane2020"), ("update", "tamsel2")):
            with open(f"{self.out}/logs/{cc.CYCLES[0]}/{step}.log") as f:
                self.assertRegex(f.readline(), rf"^# {program} 1\.0\.0 \(commit ")
            heads = set()
            for c in cc.CYCLES:
                with open(f"{self.out}/logs/{c}/{step}.log") as f:
                    heads.add(f.readline())
            self.assertEqual(len(heads), 1, heads)
        made = [p for c in cc.CYCLES for p in self.outputs(c)]
        for path in made:
            self.assertTrue(os.path.isfile(path), path)
        # Each update's increment at the surface, told after its step line.
        for c in cc.CYCLES:
            with netCDF4.Dataset(self.outputs(c)[2]) as ds:
                inc = ds["INCNO2"][0, 0].astype("f8") * 1000.0
            self.assertRegex(
                r.stdout,
                rf"Z {c} update    surface increment mean {inc.mean():.4g} RMS "
                rf"{math.sqrt((inc ** 2).mean()):.4g} min {inc.min():.4g} max "
                rf"{inc.max():.4g} ppbV, {(inc != 0).sum()} cells changed\n",
            )
        for step in ("convert", "analyse", "update"):
            self.assertTrue(os.path.getsize(f"{self.out}/logs/{cc.CYCLES[1]}/{step}.log") > 0)

        before = mtimes(made)
        again = run(self.config, cc.CYCLES[0], cc.CYCLES[-1])
        self.assertEqual(again.returncode, 0, again.stdout + again.stderr)
        self.assertEqual(cc.steplines(again.stdout), [])
        self.assertEqual(again.stdout.count("skipped"), 4, again.stdout)
        self.assertIn("summary: 0 cycle(s) run, 3 skipped, 0 failed", again.stdout)
        self.assertEqual(mtimes(made), before, "a skipped cycle writes nothing")

        # A restart restored from before the cycles without its lineage files: a redo is refused, naming
        # them; declared as restored to the first cycle, the cycle runs again.
        with open(self.restart, "wb") as f:
            f.write(pristine)
        redo = run(self.config, cc.CYCLES[0], "--redo")
        self.assertEqual(redo.returncode, 1, redo.stdout + redo.stderr)
        self.assertEqual(
            cc.steplines(redo.stdout),
            [
                (
                    cc.CYCLES[0],
                    "convert",
                    "REFUSED: the restart case/restart/CGRID.nc holds no state that its lineage "
                    "(case/restart/CGRID.nc.analyses and case/restart/CGRID.nc.lineage) knows; restore the restart "
                    "with its lineage files from one backup (copy case/restart/CGRID.nc* back), or declare what it "
                    "holds: --restart-is <cycle> (restored to the start of cycle <cycle>) or --restart-is new",
                )
            ],
            redo.stdout,
        )
        declared = run(self.config, cc.CYCLES[0], "--restart-is", cc.CYCLES[0])
        self.assertEqual(declared.returncode, 0, declared.stdout + declared.stderr)
        self.assertEqual(cc.steplines(declared.stdout), [(cc.CYCLES[0], s, "ok") for s in cc.STEPS], declared.stdout)
        with open(self.restart + ".lineage") as f:
            self.assertRegex(
                f.read(), rf"\ndeclared {cc.CYCLES[0]} \S+Z [0-9a-f]{{8}} 3 \S+\nforecast-begun {cc.CYCLES[0]} "
            )

    def test_a_failed_cycle_stops_the_run_and_a_rerun_resumes_there(self):
        missing = cc.metfile(os.path.join(self.root, "case"), cc.CYCLES[1])
        os.rename(missing, missing + ".away")
        r = run(self.config, cc.CYCLES[0], cc.CYCLES[-1])
        self.assertNotEqual(r.returncode, 0, r.stdout)
        lines = cc.steplines(r.stdout)
        self.assertEqual([s for c, s, o in lines if c == cc.CYCLES[0] and o == "ok"], list(cc.STEPS), r.stdout)
        self.assertEqual(lines[-1][:2], (cc.CYCLES[1], "convert"), r.stdout)
        self.assertTrue(lines[-1][2].startswith("FAILED"), r.stdout)
        # Each attempt at a step has a log of its own; <step>.log is the last one's.
        log = f"{self.out}/logs/{cc.CYCLES[1]}/convert.1.log"
        self.assertIn("log: " + log, r.stderr)
        # The failure goes to standard error, its first error first (the
        # missing file, not what followed from it), then the last lines.
        err = r.stderr.splitlines()
        self.assertTrue(
            err[0].startswith("first error: error reading pres file ")
            and err[0].endswith(" / No such file or directory"),
            r.stderr,
        )
        self.assertIn(os.path.basename(missing), err[0])
        with open(log) as f:
            self.assertIn(f.read().splitlines()[-1], r.stderr)
        self.assertRegex(r.stdout.splitlines()[-1], r"summary: 1 cycle\(s\) run, 0 skipped, 1 failed, 1 not reached")
        for path in self.outputs(cc.CYCLES[0]):
            self.assertTrue(os.path.isfile(path), path)
        self.assertFalse(any(os.path.exists(p) for p in self.outputs(cc.CYCLES[1]) + self.outputs(cc.CYCLES[2])))
        self.assertFalse(os.path.exists(f"{self.out}/logs/{cc.CYCLES[2]}"), "nothing runs after a failure")

        # The dry run names the input missing, and nothing else: the later
        # cycles' first guesses and analyses are made by steps it plans.
        plan = run(self.config, cc.CYCLES[0], cc.CYCLES[-1], "--dry-run")
        self.assertEqual(plan.returncode, 1, plan.stdout + plan.stderr)
        self.assertEqual(
            [line.split(": ")[1] for line in plan.stdout.splitlines() if line[:1].isdigit()],
            ["done, skipped", "to run", "to run"],
            plan.stdout,
        )
        self.assertEqual(
            [line.split() for line in plan.stdout.splitlines() if line.startswith("  MISSING")],
            [["MISSING", "convert", "input", "case/met" + missing.split("/case/met", 1)[1], "(METDIR)"]],
            plan.stdout,
        )
        self.assertIn("dry run: 1 problem(s) found; nothing was run", plan.stdout)
        self.assertFalse(os.path.exists(f"{self.out}/logs/{cc.CYCLES[2]}"), "a dry run runs nothing")

        first = mtimes(self.outputs(cc.CYCLES[0]))
        os.rename(missing + ".away", missing)
        resumed = run(self.config, cc.CYCLES[0], cc.CYCLES[-1])
        self.assertEqual(resumed.returncode, 0, resumed.stdout + resumed.stderr)
        self.assertIn(f"{cc.CYCLES[0]} done before, skipped", resumed.stdout)
        self.assertEqual(cc.steplines(resumed.stdout), [(c, s, "ok") for c in cc.CYCLES[1:] for s in cc.STEPS])
        self.assertEqual(mtimes(self.outputs(cc.CYCLES[0])), first)
        for path in self.outputs(cc.CYCLES[1]) + self.outputs(cc.CYCLES[2]):
            self.assertTrue(os.path.isfile(path), path)
        with open(log) as f:
            self.assertIn("error reading pres file", f.read(), "the failed attempt's log is kept")
        self.assertEqual(os.readlink(f"{self.out}/logs/{cc.CYCLES[1]}/convert.log"), "convert.2.log")

    def test_a_cycle_stopped_after_its_update_is_not_analysed_twice(self):
        for step in ("convert", "analyse", "update"):
            r = run(self.config, "--step", step, cc.CYCLES[0])
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        made = self.outputs(cc.CYCLES[0])
        analysed = readbytes(self.restart)
        before = mtimes(made)
        # A kill between the updater's end and its mark: the restart's record shows the update done.
        os.remove(f"{self.out}/logs/{cc.CYCLES[0]}/update.done")
        resumed = run(self.config, cc.CYCLES[0])
        self.assertEqual(resumed.returncode, 0, resumed.stdout + resumed.stderr)
        self.assertEqual(cc.steplines(resumed.stdout), [(cc.CYCLES[0], "forecast", "ok")], resumed.stdout)
        self.assertEqual(resumed.stdout.count("done before, skipped"), 2, resumed.stdout)
        self.assertIn(
            f"{cc.CYCLES[0]} update    done before: the restart holds this cycle's analysis "
            f"(case/restart/CGRID.nc.analyses), skipped",
            resumed.stdout,
        )
        self.assertEqual(mtimes(made), before)
        self.assertTrue(os.path.isfile(f"{self.out}/logs/{cc.CYCLES[0]}/done"))
        self.assertNotEqual(readbytes(self.restart), analysed, "the forecast ran")

        # The restart moved on since: the update is refused, not counted as done.
        for mark in ("done", "update.done"):
            os.remove(f"{self.out}/logs/{cc.CYCLES[0]}/{mark}")
        forecast = readbytes(self.restart)
        changed = run(self.config, "--step", "update", cc.CYCLES[0])
        self.assertEqual(changed.returncode, 1, changed.stdout + changed.stderr)
        self.assertTrue(
            cc.steplines(changed.stdout)[0][2].startswith(
                f"REFUSED: cycle {cc.CYCLES[0]} is not later than cycle {cc.CYCLES[0]}"
            ),
            changed.stdout,
        )
        self.assertEqual(readbytes(self.restart), forecast)

        # The restart put back as the update left it, without its lineage files: refused, naming them.
        with open(self.restart, "wb") as f:
            f.write(analysed)
        again = run(self.config, "--step", "update", cc.CYCLES[0], "--redo")
        self.assertEqual(again.returncode, 1, again.stdout + again.stderr)
        self.assertIn(
            "restored without its lineage files; restore case/restart/CGRID.nc.analyses and "
            "case/restart/CGRID.nc.lineage from the same backup as the restart",
            again.stdout,
        )
        self.assertEqual(readbytes(self.restart), analysed)
        self.assertEqual(mtimes(made), before)

    def test_a_cycle_run_step_by_step_is_not_run_again(self):
        # As the ecFlow tasks run it: one step at a time.
        for step in cc.STEPS:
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

    def editconfig(self, replace=(), extra=""):
        """The test configuration with lines replaced and added."""
        with open(self.config) as f:
            text = f.read()
        for old, new in replace:
            self.assertIn(old, text)
            text = text.replace(old, new)
        with open(self.config, "w") as f:
            f.write(text + extra)

    @property
    def restart(self):
        return os.path.join(self.root, "case", "restart", "CGRID.nc")

    def test_first_guesses_and_analyses_older_than_kept_cycles_are_removed_and_nothing_else(self):
        self.editconfig(extra="KEEP_CYCLES=2\n")
        plan = run(self.config, cc.CYCLES[0], cc.CYCLES[-1], "--dry-run")
        self.assertIn(f"  tidies     first guess and analysis of cycle {cc.CYCLES[0]} (KEEP_CYCLES=2)", plan.stdout)
        r = run(self.config, cc.CYCLES[0], cc.CYCLES[-1])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        firstguess, analysis, increment = self.outputs(cc.CYCLES[0])
        tidied = [line.split(" ", 1)[1] for line in r.stdout.splitlines() if " tidy " in line]
        self.assertEqual(
            tidied,
            [
                f"{cc.CYCLES[2]} tidy      removed the first guess {os.path.relpath(firstguess, self.root)} "
                f"and the analysis {os.path.relpath(analysis, self.root)} of cycle {cc.CYCLES[0]} "
                "(KEEP_CYCLES=2)"
            ],
            r.stdout,
        )
        self.assertFalse(os.path.exists(firstguess) or os.path.exists(analysis))
        self.assertFalse(os.path.exists(os.path.dirname(analysis)), "the analysis's cycle folder goes once empty")
        # Increments, logs, the restart and its record stay; the later cycles keep everything.
        self.assertTrue(os.path.isfile(increment))
        self.assertTrue(os.path.isfile(f"{self.out}/logs/{cc.CYCLES[0]}/convert.log"))
        self.assertTrue(os.path.isfile(self.restart) and os.path.isfile(self.restart + ".analyses"))
        for c in cc.CYCLES[1:]:
            for path in self.outputs(c):
                self.assertTrue(os.path.isfile(path), path)

    def test_a_reader_gone_away_stops_nothing(self):
        # Standard output into a pipe nobody reads (| head, a closed terminal).
        r = subprocess.Popen(
            [cc.RUNNER, "--config", self.config, cc.CYCLES[0], cc.CYCLES[1]],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        r.stdout.close()
        err = r.stderr.read()
        self.assertEqual(r.wait(), 0, err)
        self.assertEqual(err, "")
        for c in cc.CYCLES[:2]:
            self.assertTrue(os.path.isfile(f"{self.out}/logs/{c}/done"), c)

    def test_steps_already_done_are_skipped_and_the_lock_is_held(self):
        r = run(self.config, cc.CYCLES[0])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        analysed = readbytes(self.restart)
        before = mtimes(self.outputs(cc.CYCLES[0]))
        for step in cc.STEPS:
            with self.subTest(step=step):
                again = run(self.config, "--step", step, cc.CYCLES[0])
                self.assertEqual(again.returncode, 0, again.stdout + again.stderr)
                self.assertEqual(cc.steplines(again.stdout), [], again.stdout)
                self.assertIn(f"{cc.CYCLES[0]} {step:<9} done before, skipped", again.stdout)
        self.assertEqual(readbytes(self.restart), analysed, "the restart takes the analysis once")
        self.assertEqual(mtimes(self.outputs(cc.CYCLES[0])), before)

        # A step beside a whole run in progress (its lock held) runs nothing.
        with open(f"{self.out}/logs/runner.lock", "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            beside = run(self.config, "--step", "convert", cc.CYCLES[1])
        self.assertEqual(beside.returncode, 1, beside.stdout + beside.stderr)
        self.assertIn("another cmaqgsi-cycle runs with the log folder out/logs", beside.stdout)
        self.assertFalse(os.path.exists(self.outputs(cc.CYCLES[1])[0]))

    def test_the_restart_takes_cycles_in_order(self):
        pristine = readbytes(self.restart)
        settflag(self.restart, cc.CYCLES[1])
        r = run(self.config, cc.CYCLES[1])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        analysed = readbytes(self.restart)
        cases = [
            ([cc.CYCLES[0], cc.CYCLES[1]], cc.CYCLES[0], "convert"),
            (["--step", "update", cc.CYCLES[0]], cc.CYCLES[0], "update"),
            # The record's own cycle, its marks lost: converted again, it would be analysed twice.
            (["--step", "convert", cc.CYCLES[1]], cc.CYCLES[1], "convert"),
        ]
        for args, cycle, step in cases:
            with self.subTest(args=args):
                if cycle == cc.CYCLES[1]:
                    shutil.rmtree(f"{self.out}/logs/{cc.CYCLES[1]}")
                refused = run(self.config, *args)
                self.assertEqual(refused.returncode, 1, refused.stdout + refused.stderr)
                lines = cc.steplines(refused.stdout)
                self.assertEqual(len(lines), 1, refused.stdout)
                self.assertEqual(lines[0][:2], (cycle, step))
                self.assertTrue(
                    lines[0][2].startswith(f"REFUSED: cycle {cycle} is not later than cycle " f"{cc.CYCLES[1]}"),
                    refused.stdout,
                )
                self.assertIn(f"--restart-is {cycle}", lines[0][2])
                self.assertEqual(readbytes(self.restart), analysed)
        # A restart restored from before those cycles, declared so: the cycle runs.
        with open(self.restart, "wb") as f:
            f.write(pristine)
        forced = run(self.config, cc.CYCLES[0], "--restart-is", cc.CYCLES[0])
        self.assertEqual(forced.returncode, 0, forced.stdout + forced.stderr)
        self.assertEqual(cc.steplines(forced.stdout), [(cc.CYCLES[0], s, "ok") for s in cc.STEPS])

    def test_the_restart_must_be_valid_at_the_cycle(self):
        # The case's restart is valid at the first cycle.
        cases = [
            (
                "",
                cc.CYCLES[1],
                f"REFUSED: the restart case/restart/CGRID.nc is valid at {cc.CYCLES[0]} "
                f"(TFLAG 2020183 120000), not at cycle {cc.CYCLES[1]}; CHECKRESTARTTIME=no",
            ),
            ("CHECKRESTARTTIME=No\n", cc.CYCLES[1], "ok"),
            ("", cc.CYCLES[0], "ok"),
        ]
        with open(self.config) as f:
            text = f.read()
        for extra, cycle, outcome in cases:
            with self.subTest(extra=extra, cycle=cycle):
                with open(self.config, "w") as f:
                    f.write(text + extra)
                r = run(self.config, "--step", "convert", cycle)
                self.assertEqual(r.returncode, 0 if outcome == "ok" else 1, r.stdout + r.stderr)
                self.assertEqual(len(cc.steplines(r.stdout)), 1, r.stdout)
                self.assertTrue(cc.steplines(r.stdout)[0][2].startswith(outcome), r.stdout)
                self.assertEqual(os.path.isfile(self.outputs(cycle)[0]), outcome == "ok")

    def test_members_never_share_a_file(self):
        self.editconfig(replace=[("=case/", "=case/m{MEMBER}/"), ("=out/", "=out/m{MEMBER}/")])
        with open(self.config) as f:
            apart = f.read()
        cases = [
            ("CMAQRESTART=case/m{MEMBER}/", "CMAQRESTART=case/", "restart"),
            ("CMAQGSIDIFFDIR=out/m{MEMBER}/", "CMAQGSIDIFFDIR=out/", "increment folder"),
            ("GSIOUT=out/m{MEMBER}/", "GSIOUT=out/", "first guess"),
        ]
        for old, new, what in cases:
            setting = old.split("=")[0]
            with open(self.config, "w") as f:
                f.write(apart.replace(old, new))
            for tool, args, option in (
                (cc.RUNNER, [cc.CYCLES[0], "--member", "3"], "--member"),
                (
                    cc.SUITE,
                    [cc.CYCLES[0], cc.CYCLES[1], "--members", "2", "--out", os.path.join(self.root, "suite")],
                    "--members",
                ),
            ):
                with self.subTest(setting=setting, tool=tool):
                    r = subprocess.run([tool, "--config", self.config, *args], capture_output=True, text=True)
                    self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
                    self.assertIn(
                        f"{setting} lacks {{MEMBER}}: the members ({option}) would share one {what}", r.stderr
                    )
                    self.assertFalse(os.path.exists(self.out) or os.path.exists(os.path.join(self.root, "suite")))
        # The suite's own option in its hint.
        r = subprocess.run(
            [cc.SUITE, "--config", self.config, cc.CYCLES[0], cc.CYCLES[1]], capture_output=True, text=True
        )
        self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
        self.assertIn("give --members", r.stderr)

    def test_a_stopped_runner_leaves_nothing_running(self):
        r = run(self.config, "--step", "convert", cc.CYCLES[0])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        # The analysis starts a shell of its own that would go on writing; it
        # tells its pid once it runs.
        pidfile = os.path.join(self.root, "inner.pid")
        self.editconfig(
            replace=[("ANALYSIS=", "#ANALYSIS=")],
            extra=f"ANALYSIS=cd / && sh -c 'echo $$ > {pidfile}; sleep 30; touch {pidfile}.late'\n",
        )
        for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=signum.name):
                runner = subprocess.Popen(
                    [cc.RUNNER, "--config", self.config, "--step", "analyse", cc.CYCLES[0]],
                    stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE,
                    text=True,
                )
                try:
                    while not (os.path.isfile(pidfile) and os.path.getsize(pidfile)):
                        if runner.poll() is not None:
                            self.fail("the runner ended before its analysis: " + "".join(runner.communicate()))
                        time.sleep(0.05)
                    with open(pidfile) as f:
                        inner = int(f.read())
                    runner.send_signal(signum)
                    stdout, stderr = runner.communicate(timeout=60)
                finally:
                    if runner.poll() is None:
                        runner.kill()
                    os.remove(pidfile)
                self.assertEqual(runner.returncode, 128 + signum, stdout + stderr)
                self.assertEqual(cc.steplines(stdout)[-1][:2], (cc.CYCLES[0], "analyse"))
                self.assertTrue(cc.steplines(stdout)[-1][2].startswith(f"STOPPED by {signum.name}"), stdout)
                try:
                    with open(f"/proc/{inner}/stat") as f:
                        state = f.read().rsplit(")", 1)[1].split()[0]
                except FileNotFoundError:
                    state = "gone"
                if state not in ("gone", "Z"):
                    os.kill(inner, signal.SIGKILL)
                self.assertIn(state, ("gone", "Z"), "the analysis outlived the runner")
                self.assertFalse(os.path.exists(pidfile + ".late"))
                self.assertFalse(os.path.exists(f"{self.out}/logs/{cc.CYCLES[0]}/analyse.done"))

    def test_the_quick_look_never_stops_a_cycle(self):
        # A runner of its own, so that the quick-look tool beside it is the test's;
        # it finds the package on PYTHONPATH.
        bindir = os.path.join(self.root, "bin")
        os.mkdir(bindir)
        runner = shutil.copy(cc.RUNNER, bindir)
        # Any spelling of yes turns it on; each redo is of a new restart, without a lineage.
        self.editconfig(replace=[("FORECAST=", "#FORECAST=")], extra=f"BINDIR={cc.APPS}\nQUICKLOOK=True\n")
        tool = os.path.join(bindir, "cmaqgsi-quicklook")
        png = f"{self.out}/logs/{cc.CYCLES[0]}/incno2.{cc.CYCLES[0]}.png"
        self.editconfig(extra="QUICKLOOK_RANGE=-2.5  4\n")
        argsfile = os.path.join(self.root, "args")
        pristine = readbytes(self.restart)
        cases = [
            (None, "skipped"),
            (f'[ "$2" = --out ] && echo picture of "$1" > "$3" && printf "%s\\n" "$@" > {argsfile}', "ok"),
            ("exit 3", "failed"),
        ]
        for script, outcome in cases:
            with self.subTest(outcome=outcome):
                if script:
                    with open(tool, "w") as f:
                        f.write("#!/bin/sh\n" + script + "\n")
                    os.chmod(tool, 0o755)
                with open(self.restart, "wb") as f:
                    f.write(pristine)
                os.remove(self.restart + ".analyses") if os.path.exists(self.restart + ".analyses") else None
                r = subprocess.run(
                    [runner, "--config", self.config, cc.CYCLES[0], "--redo"],
                    capture_output=True,
                    text=True,
                    env={**os.environ, "PYTHONPATH": cc.PACKAGE},
                )
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                lines = cc.steplines(r.stdout)
                self.assertEqual([s for c, s, o in lines], ["convert", "analyse", "update", "quicklook"])
                self.assertTrue(lines[-1][2].startswith(outcome), r.stdout)
                self.assertTrue(os.path.isfile(f"{self.out}/logs/{cc.CYCLES[0]}/done"))
                if outcome == "ok":
                    with open(png) as f:
                        self.assertEqual(f.read(), f"picture of out/diff/incno2.{cc.CYCLES[0]}\n")
                    os.remove(png)
                    # The cycle's statistics go on the member's file; the colour scale is fixed.
                    with open(argsfile) as f:
                        self.assertEqual(
                            f.read().splitlines()[3:],
                            [
                                "--stats",
                                "out/logs/increments.stats.csv",
                                "--append",
                                "--member",
                                "",
                                "--range",
                                "-2.5",
                                "4",
                                # the cycle's grid file and 3-D met file: the domain's projection, the layer's height
                                "--grid",
                                "case/grid/2020/07/01/GRIDCRO2D_20200701.nc4",
                                "--levels",
                                "case/met/2020/07/01/METCRO3D_20200701.nc4",
                            ],
                        )

    def restartfiles(self):
        """The restart and its lineage files, as a backup copies them (<restart>*)."""
        folder = os.path.dirname(self.restart)
        name = os.path.basename(self.restart)
        return {
            f: readbytes(os.path.join(folder, f))
            for f in sorted(os.listdir(folder))
            if f.startswith(name) and not f.endswith(".lock")
        }

    def putback(self, backup):
        """Restores a backup of <restart>*: the files it holds over those there, the others gone."""
        folder = os.path.dirname(self.restart)
        for f in self.restartfiles():
            if f not in backup:
                os.remove(os.path.join(folder, f))
        for f, data in backup.items():
            with open(os.path.join(folder, f), "wb") as out:
                out.write(data)

    def test_two_runners_on_one_restart_the_second_runs_nothing(self):
        pidfile = os.path.join(self.root, "analysis.pid")
        self.editconfig(
            replace=[("ANALYSIS=", "#ANALYSIS=")],
            extra=f"ANALYSIS=echo $$ > {pidfile}; sleep 30\n",
        )
        with open(self.config) as f:
            other = os.path.join(self.root, "other.conf")
            with open(other, "w") as out:
                out.write(f.read().replace("LOGDIR=out/logs", "LOGDIR=out/other logs"))
        first = subprocess.Popen(
            [cc.RUNNER, "--config", self.config, cc.CYCLES[0], cc.CYCLES[-1]],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        try:
            while not (os.path.isfile(pidfile) and os.path.getsize(pidfile)):
                if first.poll() is not None:
                    self.fail("the first runner ended early: " + "".join(first.communicate()))
                time.sleep(0.05)
            holder = (
                f"another cmaqgsi-cycle runs cycles of the restart case/restart/CGRID.nc "
                f"(pid {first.pid}, log folder {self.out}/logs)"
            )
            for args in ([cc.CYCLES[0], cc.CYCLES[-1]], ["--step", "convert", cc.CYCLES[1]]):
                with self.subTest(args=args):
                    second = run(other, *args)
                    self.assertEqual(second.returncode, 1, second.stdout + second.stderr)
                    self.assertEqual(second.stdout, holder + "\n")
                    self.assertFalse(os.path.exists(f"{self.out}/other logs"), "the second runner made nothing")
        finally:
            first.send_signal(signal.SIGTERM)
            first.communicate(timeout=60)
        self.assertFalse(os.path.exists(self.outputs(cc.CYCLES[1])[0]))

    def test_a_forecast_cut_short_after_the_model_is_never_run_twice(self):
        # The runner is killed once the forecast has moved the restart on, before it could note the end.
        self.editconfig(
            replace=[("FORECAST=", "#FORECAST=")],
            extra=f"FORECAST={cc.FAKEFORECAST} 24 && kill -KILL $PPID\n",
        )
        r = run(self.config, cc.CYCLES[0], cc.CYCLES[1])
        self.assertEqual(r.returncode, -signal.SIGKILL, r.stdout + r.stderr)
        moved = readbytes(self.restart)
        self.editconfig(replace=[(" && kill -KILL $PPID", "")])
        refusal = (
            f"REFUSED: a forecast of cycle {cc.CYCLES[0]} was begun on the restart case/restart/CGRID.nc and the "
            "restart has changed since (case/restart/CGRID.nc.lineage line 1): it may have been forecast; put the "
            "restart back with its lineage files from a backup (copy case/restart/CGRID.nc* back), or, once its "
            "valid time shows what it holds, declare what it holds: --restart-is <cycle>"
        )
        cases = [
            # A whole run refuses the cycle at its first step: no mark counts on a restart in that state.
            ("", [cc.CYCLES[0], cc.CYCLES[1]], (cc.CYCLES[0], "convert")),
            ("CHECKRESTARTTIME=no\n", [cc.CYCLES[0], cc.CYCLES[1]], (cc.CYCLES[0], "convert")),
            ("", ["--step", "forecast", cc.CYCLES[0]], (cc.CYCLES[0], "forecast")),
            ("", [cc.CYCLES[1]], (cc.CYCLES[1], "convert")),
            # Its recovery finds nothing to put back: the restart does not hold the forecast's start.
            (
                f"FORECAST_RECOVER={cc.FAKEFORECAST} --recover\n",
                ["--step", "forecast", cc.CYCLES[0]],
                (cc.CYCLES[0], "forecast"),
            ),
        ]
        with open(self.config) as f:
            text = f.read()
        for extra, args, where in cases:
            with self.subTest(extra=extra, args=args):
                with open(self.config, "w") as f:
                    f.write(text + extra)
                again = run(self.config, *args)
                self.assertEqual(again.returncode, 1, again.stdout + again.stderr)
                self.assertEqual(cc.steplines(again.stdout)[-1][:2], where, again.stdout)
                self.assertTrue(cc.steplines(again.stdout)[-1][2].startswith(refusal), again.stdout)
                self.assertEqual(readbytes(self.restart), moved, "the restart is forecast once")
        with open(self.config, "w") as f:
            f.write(text)
        # Its valid time shows the forecast whole: declared the start of the next cycle, that cycle runs.
        declared = run(self.config, cc.CYCLES[1], "--restart-is", cc.CYCLES[1])
        self.assertEqual(declared.returncode, 0, declared.stdout + declared.stderr)
        self.assertEqual(cc.steplines(declared.stdout), [(cc.CYCLES[1], s, "ok") for s in cc.STEPS])

    def test_steps_of_a_cycle_keep_its_order(self):
        r = run(self.config, cc.CYCLES[0])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        cases = [
            (
                "forecast",
                "REFUSED: the restart case/restart/CGRID.nc holds the state after the forecast of cycle "
                f"{cc.CYCLES[0]}, not the update of cycle {cc.CYCLES[1]}: the forecast runs on this cycle's update only",
            ),
            (
                "update",
                f"REFUSED: the convert step of cycle {cc.CYCLES[1]} is not done (no mark, or one the restart's "
                f"lineage contradicts): run it first (cmaqgsi-cycle --config FILE --step convert {cc.CYCLES[1]})",
            ),
            ("analyse", f"REFUSED: the convert step of cycle {cc.CYCLES[1]} is not done"),
        ]
        forecast = readbytes(self.restart)
        for step, outcome in cases:
            with self.subTest(step=step):
                refused = run(self.config, "--step", step, cc.CYCLES[1])
                self.assertEqual(refused.returncode, 1, refused.stdout + refused.stderr)
                self.assertEqual(len(cc.steplines(refused.stdout)), 1, refused.stdout)
                self.assertTrue(cc.steplines(refused.stdout)[0][2].startswith(outcome), refused.stdout)
                self.assertFalse(os.path.exists(f"{self.out}/logs/{cc.CYCLES[1]}/done"))
                self.assertEqual(readbytes(self.restart), forecast)
        # A mark the lineage contradicts (set by hand, as an ecFlow task forced complete) counts for nothing.
        os.makedirs(f"{self.out}/logs/{cc.CYCLES[1]}", exist_ok=True)
        for mark in ("convert.done", "analyse.done", "update.done"):
            with open(f"{self.out}/logs/{cc.CYCLES[1]}/{mark}", "w") as f:
                f.write("by hand\n")
        forced = run(self.config, "--step", "forecast", cc.CYCLES[1])
        self.assertEqual(forced.returncode, 1, forced.stdout + forced.stderr)
        self.assertIn("not the update of cycle", forced.stdout)
        rest = run(self.config, cc.CYCLES[1], cc.CYCLES[2])
        self.assertEqual(rest.returncode, 0, rest.stdout + rest.stderr)
        self.assertEqual(cc.steplines(rest.stdout), [(c, s, "ok") for c in cc.CYCLES[1:] for s in cc.STEPS])
        with open(self.restart + ".analyses") as f:
            self.assertEqual([line.split()[0] for line in f], cc.CYCLES)

    def test_a_restart_swapped_under_the_cycle_takes_no_analysis(self):
        folder = os.path.dirname(self.restart)
        real = os.path.join(folder, "CGRID.a.nc")
        os.rename(self.restart, real)
        os.symlink("CGRID.a.nc", self.restart)
        other = os.path.join(folder, "CGRID.b.nc")

        def repoint():
            shutil.copy(real, other)
            os.symlink("CGRID.b.nc", self.restart + ".new")
            os.replace(self.restart + ".new", self.restart)

        def changed():
            with netCDF4.Dataset(real, "a") as ds:
                ds["NO2"][0, 0, 0, 0] = ds["NO2"][0, 0, 0, 0] + 1.0

        cases = [
            (repoint, f"the first guess was made from {real}, another file"),
            (changed, "its state has changed since the first guess was made from it"),
        ]
        for change, why in cases:
            with self.subTest(why=why):
                for step in ("convert", "analyse"):
                    r = run(self.config, "--step", step, cc.CYCLES[0], "--redo")
                    self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                change()
                files = {f: readbytes(os.path.join(folder, f)) for f in os.listdir(folder) if f.endswith(".nc")}
                refused = run(self.config, "--step", "update", cc.CYCLES[0])
                self.assertEqual(refused.returncode, 1, refused.stdout + refused.stderr)
                target = os.path.realpath(self.restart)
                self.assertEqual(
                    cc.steplines(refused.stdout)[0][2],
                    f"REFUSED: the restart {target} is not the one the first guess of cycle {cc.CYCLES[0]} was "
                    f"made from ({why}): point CMAQRESTART back to that restart, or run the cycle again from its "
                    f"convert (cmaqgsi-cycle --config FILE --redo {cc.CYCLES[0]})",
                )
                self.assertEqual(
                    {f: readbytes(os.path.join(folder, f)) for f in os.listdir(folder) if f.endswith(".nc")}, files
                )
                self.assertFalse(os.path.exists(self.outputs(cc.CYCLES[0])[2]))
                os.symlink("CGRID.a.nc", self.restart + ".new")
                os.replace(self.restart + ".new", self.restart)

    def dryrunstates(self):
        """What the dry run says of each cycle: its marks judged as the run judges them."""
        plan = run(self.config, cc.CYCLES[0], cc.CYCLES[2], "--dry-run")
        return [line.split(": ")[1] for line in plan.stdout.splitlines() if line[:1].isdigit()]

    def test_a_restored_restart_runs_on_from_its_lineage(self):
        before = self.restartfiles()
        r = run(self.config, cc.CYCLES[0])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        afterfirst = self.restartfiles()
        self.assertEqual(sorted(afterfirst), ["CGRID.nc", "CGRID.nc.analyses", "CGRID.nc.lineage"])
        r = run(self.config, cc.CYCLES[1], cc.CYCLES[2])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        uninterrupted = self.restartfiles()

        # Restored with its lineage files from a backup after the first cycle: the later cycles
        # run again without a flag; their updates and forecasts marked done before the restore
        # count for nothing, while each first guess, made from this very state, still stands.
        self.putback(afterfirst)
        self.assertEqual(self.dryrunstates(), ["done, skipped", "to run again", "to run again"])
        again = run(self.config, cc.CYCLES[0], cc.CYCLES[2])
        self.assertEqual(again.returncode, 0, again.stdout + again.stderr)
        self.assertIn(f"{cc.CYCLES[0]} done before, skipped", again.stdout)
        self.assertEqual(
            cc.steplines(again.stdout), [(c, s, "ok") for c in cc.CYCLES[1:] for s in ("update", "forecast")]
        )
        self.assertEqual(self.restartfiles()["CGRID.nc"], uninterrupted["CGRID.nc"])

        # Restored from a backup taken before the cycles, which had no lineage: the newer lineage
        # files left beside it know no such state; declared, the first cycle runs, then the others.
        self.putback(
            {"CGRID.nc": before["CGRID.nc"], **{k: v for k, v in self.restartfiles().items() if k != "CGRID.nc"}}
        )
        self.assertEqual(self.dryrunstates(), ["to run again", "to run again", "to run again"])
        refused = run(self.config, cc.CYCLES[0], cc.CYCLES[2])
        self.assertEqual(refused.returncode, 1, refused.stdout + refused.stderr)
        self.assertIn("holds no state that its lineage", refused.stdout)
        declared = run(self.config, cc.CYCLES[0], "--restart-is", cc.CYCLES[0])
        self.assertEqual(declared.returncode, 0, declared.stdout + declared.stderr)
        rest = run(self.config, cc.CYCLES[0], cc.CYCLES[2])
        self.assertEqual(rest.returncode, 0, rest.stdout + rest.stderr)
        self.assertEqual(
            cc.steplines(rest.stdout), [(c, s, "ok") for c in cc.CYCLES[1:] for s in ("update", "forecast")]
        )
        self.assertEqual(self.restartfiles()["CGRID.nc"], uninterrupted["CGRID.nc"])

    def test_the_lineage_is_read_strictly_and_an_append_cut_short_does_not_count(self):
        r = run(self.config, cc.CYCLES[0])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        lineage = self.restart + ".lineage"
        with open(lineage) as f:
            whole = f.read()
        self.assertRegex(
            whole,
            rf"^forecast-begun {cc.CYCLES[0]} \S+Z [0-9a-f]{{8}} 1\nforecast-done {cc.CYCLES[0]} \S+Z [0-9a-f]{{8}} 1\n$",
        )
        # A power cut inside an append: the line without its newline does not count and goes.
        with open(lineage, "a") as f:
            f.write(f"forecast-begun {cc.CYCLES[1]} 2027-01-")
        r = run(self.config, cc.CYCLES[1])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        with open(lineage) as f:
            lines = f.read().splitlines()
        self.assertEqual(
            [line.split()[:2] for line in lines[2:]],
            [["forecast-begun", cc.CYCLES[1]], ["forecast-done", cc.CYCLES[1]]],
        )
        # A damaged line refuses the cycle, naming the file and the line.
        lines[1] = lines[1].replace("forecast-done", "forecast-don")
        with open(lineage, "w") as f:
            f.write("\n".join(lines) + "\n")
        restart = readbytes(self.restart)
        refused = run(self.config, cc.CYCLES[2])
        self.assertEqual(refused.returncode, 1, refused.stdout + refused.stderr)
        self.assertEqual(
            cc.steplines(refused.stdout),
            [
                (
                    cc.CYCLES[2],
                    "convert",
                    "REFUSED: the restart's lineage case/restart/CGRID.nc.lineage: line 2 is not "
                    "'forecast-begun|forecast-done <cycle> <utc> <crc32> <analyses>' or "
                    "'declared new|<cycle> <utc> <crc32> <analyses> <by>'; put back the restart with its lineage "
                    "files from one backup (copy case/restart/CGRID.nc* back)",
                )
            ],
        )
        self.assertEqual(readbytes(self.restart), restart)

    def test_force_is_retired_and_a_redo_never_goes_over_a_later_cycle(self):
        r = run(self.config, cc.CYCLES[0], cc.CYCLES[2])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        kept = self.restartfiles()
        increment = readbytes(self.outputs(cc.CYCLES[1])[2])
        cases = [
            (
                ["--step", "update", cc.CYCLES[1], "--force"],
                2,
                "cmaqgsi-cycle: --force is retired: --redo redoes steps marked done, with every check on; "
                "--restart-is new|CYCLE declares what a restored restart holds\n",
            ),
            ([cc.CYCLES[1], "--force"], 2, "cmaqgsi-cycle: --force is retired"),
            (
                ["--step", "update", cc.CYCLES[1], "--redo"],
                1,
                f"REFUSED: cycle {cc.CYCLES[1]} is not later than cycle {cc.CYCLES[2]}, whose forecast the restart "
                "case/restart/CGRID.nc holds",
            ),
            ([cc.CYCLES[1], "--redo"], 1, f"REFUSED: cycle {cc.CYCLES[1]} is not later than cycle {cc.CYCLES[2]}"),
            (["--step", "update", cc.CYCLES[1], "--restart-is", cc.CYCLES[1]], 2, "--restart-is goes with"),
        ]
        for args, status, message in cases:
            with self.subTest(args=args):
                refused = run(self.config, *args)
                self.assertEqual(refused.returncode, status, refused.stdout + refused.stderr)
                self.assertIn(message, refused.stdout + refused.stderr)
                self.assertEqual(self.restartfiles(), kept)
                self.assertEqual(readbytes(self.outputs(cc.CYCLES[1])[2]), increment)

    def faultcase(self, name, extra="", wrappers=False):
        """A copy of the fresh case and its configuration in a folder of its own, with lines added;
        with wrappers, the converter and the updater kill the runner's process group after their
        run when a kill file is there, and the updater, its calls logged, is killed at the call a
        file inside.UPDATER names."""
        folder = os.path.join(self.root, "runs", name)
        os.makedirs(folder)
        shutil.copytree(os.path.join(self.root, "pristine"), os.path.join(folder, "case"))
        with open(self.config) as f:
            text = f.read()
        if wrappers:
            for setting, real in (("CONVERTER", cc.CONVERTER), ("UPDATER", os.path.join(cc.APPS, "tamsel2"))):
                wrapper = os.path.join(folder, os.path.basename(real) + "_killing")
                inside = (
                    f'export LD_PRELOAD={cc.FAULTLIB} FAULT_LOG="{folder}/faults.$GSIDATE.log"\n'
                    f'if [ "$1" != --version ] && [ -f "{folder}/inside.{setting}" ]; then export FAULT_MODE=kill '
                    f'FAULT_AT=$(cat "{folder}/inside.{setting}"); rm "{folder}/inside.{setting}"; fi\n'
                    if setting == "UPDATER"
                    else ""
                )
                with open(wrapper, "w") as f:
                    f.write(
                        f'#!/bin/sh\n{inside}"{real}" "$@"; s=$?\n'
                        f'if [ "$1" != --version ] && rm "{folder}/kill.{setting}" 2>/dev/null; '
                        "then kill -KILL -$PPID; fi\nexit $s\n"
                    )
                os.chmod(wrapper, 0o755)
                text = re.sub(rf"^{setting}=.*$", f"{setting}={wrapper}", text, flags=re.M)
        config = os.path.join(folder, "cycle.conf")
        with open(config, "w") as f:
            f.write(text + extra)
        return folder, config

    def endstate(self, folder):
        """The restart, its lineage files (their times masked) and the increments a run left."""
        state = {}
        for sub in ("case/restart", "out/diff"):
            for f in sorted(os.listdir(os.path.join(folder, sub))):
                if f.endswith(".lock"):
                    continue
                data = readbytes(os.path.join(folder, sub, f))
                if f.endswith((".analyses", ".lineage")):
                    data = re.sub(rb"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", b"<utc>", data)
                    data = data.replace(folder.encode(), b"<folder>")
                state[f"{sub}/{f}"] = data
        return state

    def test_a_run_killed_anywhere_ends_as_an_uninterrupted_run_or_refuses_a_forecast_it_cannot_undo(self):
        shutil.copytree(os.path.join(self.root, "case"), os.path.join(self.root, "pristine"))
        recover = f"FORECAST_RECOVER={cc.FAKEFORECAST} --recover\n"
        cycles = cc.CYCLES[:2]

        def start(config, *args):
            return subprocess.run(
                [cc.RUNNER, "--config", config, *args], capture_output=True, text=True, start_new_session=True
            )

        folder, config = self.faultcase("uninterrupted", recover, wrappers=True)
        r = start(config, *cycles)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        expected = self.endstate(folder)
        self.assertEqual(len([f for f in expected if f.startswith("out/diff/")]), 2)
        with open(os.path.join(folder, f"faults.{cycles[0]}.log")) as f:
            # The updater's sync of the restart it has written, its journal on disk.
            synced = next(
                line.split()[0] for line in f if line.split()[1] == "fdatasync" and line.endswith("/CGRID.nc\n")
            )

        # The updater killed inside its write-back: the re-run's update puts the restart back from
        # its journal first, the steps before it standing.
        folder, config = self.faultcase("inside-update", recover, wrappers=True)
        with open(os.path.join(folder, "inside.UPDATER"), "w") as f:
            f.write(synced)
        killed = start(config, *cycles)
        self.assertEqual(killed.returncode, 1, killed.stdout + killed.stderr)
        self.assertEqual(cc.steplines(killed.stdout)[-1][:2], (cycles[0], "update"), killed.stdout)
        self.assertTrue(os.path.exists(os.path.join(folder, "case/restart/CGRID.nc.no2undo")))
        again = start(config, *cycles)
        self.assertEqual(again.returncode, 0, again.stdout + again.stderr)
        self.assertEqual(cc.steplines(again.stdout)[0], (cycles[0], "update", "ok"), again.stdout)
        self.assertEqual(self.endstate(folder), expected)

        # The runner's process group killed at the end of each step, before the runner could take note.
        boundaries = [
            ("convert", "kill.CONVERTER", ""),
            ("analyse", None, "ANALYSIS={FAKEGSI} {{FIRSTGUESS}} {{SIGF00}} && kill -KILL -$PPID\n"),
            ("update", "kill.UPDATER", ""),
            ("forecast", None, "FORECAST={FAKEFORECAST} 24 && kill -KILL -$PPID\n"),
        ]
        for step, killfile, extra in boundaries:
            with self.subTest(killed_after=step):
                folder, config = self.faultcase("after-" + step, recover, wrappers=True)
                if killfile:
                    open(os.path.join(folder, killfile), "w").close()
                if extra:
                    with open(config, "a") as f:
                        f.write(extra.format(FAKEGSI=cc.FAKEGSI, FAKEFORECAST=cc.FAKEFORECAST))
                killed = start(config, *cycles)
                self.assertEqual(killed.returncode, -signal.SIGKILL, killed.stdout + killed.stderr)
                self.assertEqual([s for c, s, o in cc.steplines(killed.stdout)], list(cc.STEPS[: cc.STEPS.index(step)]))
                if extra:
                    self.editconfigat(config, extra.format(FAKEGSI=cc.FAKEGSI, FAKEFORECAST=cc.FAKEFORECAST))
                again = start(config, *cycles)
                if step == "forecast":
                    # The restart moved on, and nothing tells whether that forecast was whole: refused.
                    self.assertEqual(again.returncode, 1, again.stdout + again.stderr)
                    self.assertIn("was begun on the restart", again.stdout)
                    self.assertIn("it may have been forecast", again.stdout)
                    continue
                self.assertEqual(again.returncode, 0, again.stdout + again.stderr)
                self.assertEqual(self.endstate(folder), expected)

        # Killed at each call the stand-in forecast makes: a re-run puts the restart back through
        # FORECAST_RECOVER and forecasts once; without it, a restart the forecast changed is refused.
        updated, config = self.faultcase("updated")
        for step in ("convert", "analyse", "update"):
            r = start(config, "--step", step, cycles[0])
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        before = readbytes(os.path.join(updated, "case/restart/CGRID.nc"))
        folder = shutil.copytree(updated, os.path.join(self.root, "runs", "count"))
        config = os.path.join(folder, "cycle.conf")
        countfile = os.path.join(folder, "count")
        faulty = f"env LD_PRELOAD={cc.FAULTLIB} FAULT_COUNT_FILE={countfile} {cc.FAKEFORECAST} 24"
        with open(config, "a") as f:
            f.write(f"FORECAST={faulty}\n")
        r = start(config, "--step", "forecast", cycles[0])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        with open(countfile) as f:
            total = int(f.read())
        self.assertGreater(total, 5)
        onecycle = self.endstate(folder)
        refused = rerun = 0
        for at in range(1, total + 1):
            with self.subTest(forecast_killed_at_call=at):
                folder = shutil.copytree(updated, os.path.join(self.root, "runs", f"call-{at}"))
                config = os.path.join(folder, "cycle.conf")
                with open(config, "a") as f:
                    f.write(
                        f"FORECAST=env LD_PRELOAD={cc.FAULTLIB} FAULT_MODE=kill FAULT_AT={at} {cc.FAKEFORECAST} 24\n"
                    )
                killed = start(config, "--step", "forecast", cycles[0])
                self.assertEqual(killed.returncode, 1, killed.stdout + killed.stderr)
                with open(config, "a") as f:
                    f.write(f"FORECAST={cc.FAKEFORECAST} 24\n")
                changed = readbytes(os.path.join(folder, "case/restart/CGRID.nc")) != before
                plain = start(config, "--step", "forecast", cycles[0])
                if changed:
                    refused += 1
                    self.assertEqual(plain.returncode, 1, plain.stdout + plain.stderr)
                    self.assertIn("the restart has changed since", plain.stdout)
                    with open(config, "a") as f:
                        f.write(recover)
                    plain = start(config, "--step", "forecast", cycles[0])
                    self.assertIn(f"{cycles[0]} recover", plain.stdout)
                else:
                    rerun += 1
                logs = f"{folder}/out/logs/{cycles[0]}"
                told = "".join(readbytes(f"{logs}/{f}").decode() for f in sorted(os.listdir(logs)) if ".log" in f)
                self.assertEqual(plain.returncode, 0, plain.stdout + plain.stderr + told)
                self.assertEqual(self.endstate(folder), onecycle)
        self.assertTrue(refused and rerun, (refused, rerun))

    def editconfigat(self, config, line):
        with open(config) as f:
            text = f.read()
        with open(config, "w") as f:
            f.write(text.replace(line, ""))

    def test_programs_start_with_one_thread_unless_the_caller_or_the_configuration_says_otherwise(self):
        base = {k: v for k, v in os.environ.items() if k not in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS")}
        cases = (
            ("neither", {}, "", "1 1"),
            ("caller", {"OMP_NUM_THREADS": "3"}, "", "1 3"),
            ("configuration", {}, "OPENBLAS_NUM_THREADS=4\n", "4 1"),
            ("configuration-over-caller", {"OMP_NUM_THREADS": "3"}, "OMP_NUM_THREADS=2\n", "1 2"),
        )
        for name, env, setting, expected in cases:
            with self.subTest(name):
                folder = os.path.join(self.root, name)
                os.makedirs(folder)
                cc.makecase(os.path.join(folder, "case"), [cc.CYCLES[0][:8]])
                conf = cc.writeconfig(folder, "case", "out")
                with open(conf) as f:
                    text = f.read()
                # The analysis command tells what it was started with, then analyses.
                text = text.replace(
                    "ANALYSIS=", 'ANALYSIS=printf "%s %s\\n" "$OPENBLAS_NUM_THREADS" "$OMP_NUM_THREADS" > threads; '
                )
                with open(conf, "w") as f:
                    f.write(text + setting)
                r = subprocess.run(
                    [cc.RUNNER, "--config", conf, cc.CYCLES[0]], capture_output=True, text=True, env={**base, **env}
                )
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertEqual(readbytes(os.path.join(folder, "threads")).decode(), expected + "\n")

    def test_inputs_named_one_by_one_give_what_the_folder_layout_gives(self):
        # The met and grid files as CMAQ's run scripts name them, flat, under names of their own.
        named = os.path.join(self.root, "named")
        cc.makecase(os.path.join(named, "case"), [c[:8] for c in cc.CYCLES])
        mcip = os.path.join(named, "mcip")
        os.makedirs(mcip)
        for c in cc.CYCLES:
            day = f"{c[:4]}/{c[4:6]}/{c[6:8]}"
            for kind, folder in (("METCRO2D", "met"), ("METCRO3D", "met"), ("GRIDCRO2D", "grid")):
                os.rename(f"{named}/case/{folder}/{day}/{kind}_20{c[2:8]}.nc4", f"{mcip}/{kind}.{c[:8]}.nc")
        config = cc.writeconfig(named, "case", "out")
        with open(config) as f:
            text = f.read()
        for line in ("METFILEDATE={YYMMDD}\n", "METDIR=case/met\n", "PATHGRID=case/grid\n"):
            self.assertIn(line, text)
            text = text.replace(line, "")
        with open(config, "w") as f:
            f.write(text + "".join(f"{k}=mcip/{v}.{{YYYYMMDD}}.nc\n" for k, v in NAMED))
        dry = run(config, cc.CYCLES[0], cc.CYCLES[1], "--dry-run")
        self.assertEqual(dry.returncode, 0, dry.stdout + dry.stderr)
        for r in (run(config, cc.CYCLES[0], cc.CYCLES[1]), run(self.config, cc.CYCLES[0], cc.CYCLES[1])):
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        for c in cc.CYCLES[:2]:
            for ours, theirs in zip(cc.outputs(f"{named}/out", c)[::2], cc.outputs(self.out, c)[::2]):
                self.assertEqual(readbytes(ours), readbytes(theirs), ours)
            # The links are gone after the step; the files they named stay.
            self.assertEqual(sorted(os.listdir(f"{named}/out/logs/{c}")), sorted(os.listdir(f"{self.out}/logs/{c}")))
        self.assertEqual(readbytes(f"{named}/case/restart/CGRID.nc"), readbytes(self.restart))
        self.assertEqual(len(os.listdir(mcip)), 9)
        # A named file that is not there is named by its setting, before anything runs.
        os.remove(f"{mcip}/METCRO3D.{cc.CYCLES[2][:8]}.nc")
        dry = run(config, cc.CYCLES[2], "--dry-run")
        self.assertEqual(dry.returncode, 1)
        self.assertIn(f"  MISSING    convert input mcip/METCRO3D.{cc.CYCLES[2][:8]}.nc (MET3DFILE)\n", dry.stdout)

    def test_a_netcdf4_restart_is_read_through_netcdf4_by_a_runner_started_without_the_site_module(self):
        # The runner starts as python3 -S; a restart of another format than classic makes it
        # load Debian's numpy and netCDF4 for the lineage's checks.
        with open(cc.RUNNER) as f:
            self.assertEqual(f.readline(), "#!/usr/bin/python3 -S\n")
        classic = self.restart + ".classic"
        os.rename(self.restart, classic)
        subprocess.run(["nccopy", "-k", "netCDF-4", classic, self.restart], check=True)
        os.remove(classic)
        r = run(self.config, cc.CYCLES[0], cc.CYCLES[1])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(cc.steplines(r.stdout), [(c, s, "ok") for c in cc.CYCLES[:2] for s in cc.STEPS], r.stdout)
        r = run(self.config, cc.CYCLES[0], cc.CYCLES[1])
        self.assertEqual([outcome for _, _, outcome in cc.steplines(r.stdout)], [], r.stdout)
        self.assertIn("0 cycle(s) run, 2 skipped", r.stdout)

    def test_a_step_that_draws_nothing_loads_no_numerical_library(self):
        # On a classic restart the checks read the restart's bytes, and the
        # update's surface summary the increment file's.
        for step in ("convert", "analyse", "update"):
            with self.subTest(step):
                r = subprocess.run(
                    [sys.executable, "-X", "importtime", cc.RUNNER, "--config", self.config, "--step", step]
                    + [cc.CYCLES[0]],
                    capture_output=True,
                    text=True,
                )
                self.assertEqual(cc.steplines(r.stdout), [(cc.CYCLES[0], step, "ok")], r.stdout + r.stderr)
                lines = r.stderr.splitlines()
                loaded = {line.rsplit("|", 1)[1].strip() for line in lines if line.startswith("import time:")}
                self.assertIn("cmaqgsi.lineage", loaded)
                self.assertFalse({"numpy", "netCDF4"} & loaded, sorted(loaded))
        self.assertIn("surface increment mean ", r.stdout)

    def test_configuration_errors_run_nothing(self):
        cases = [
            ("", "LOGDIR is not set"),
            ("UPDATER=tamsel3\n", "UPDATER must be one of"),
            ("METDIR=case/{MEMBER}\n", "give --member"),
            ("ITIME={HOUR}\n", "unknown placeholder {HOUR}"),
            ("not a setting\n", "not a NAME=value line"),
            ("METFILDATE={YYMMDD}\n", "unknown setting METFILDATE; did you mean METFILEDATE?"),
            ("GRIDFILE=grid.nc\n", "GRIDFILE set without MET2DFILE, MET3DFILE: name all three"),
            (
                "GRIDFILE=g.nc\nMET2DFILE=m2.nc\nMET3DFILE=m3.nc\n",
                "METDIR, PATHGRID, METFILEDATE and GRIDFILE, MET2DFILE, MET3DFILE are both set",
            ),
            ("QUICKLOOK=sure\n", "QUICKLOOK must be yes or no (or true/false, 1/0), not 'sure'"),
            ("QUICKLOOK_RANGE=5 -5\n", "QUICKLOOK_RANGE must be two numbers LOW HIGH in ppbV, LOW below HIGH"),
            ("QUICKLOOK_RANGE=-5\n", "QUICKLOOK_RANGE must be two numbers"),
            ("KEEP_CYCLES=0\n", "KEEP_CYCLES must be a whole number of cycles, at least 1, not '0'"),
        ]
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


# The converter's inputs named one by one, and the kind of file each names.
NAMED = (("MET2DFILE", "METCRO2D"), ("MET3DFILE", "METCRO3D"), ("GRIDFILE", "GRIDCRO2D"))
MEMBERS = 3
ENSEMBLE_CYCLES = cc.CYCLES[:2]
# The stand-in ensemble analysis's factor on every member's departure from the ensemble mean.
SHRINK = 0.6


def no2(path):
    """NO2 of the first record of a file in the first-guess layout, ppbV, in double precision."""
    with netCDF4.Dataset(path) as ds:
        return ds["NO2"][0].astype("f8") * 1000.0


class EnsembleAnalysis(unittest.TestCase):
    """Three members, two daily cycles, one analysis of the whole ensemble per cycle (the stand-in)."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="cycle-ensemble-")
        self.root = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def folder(self, name, analysis=None, extra=""):
        """A case of three members under root/name, and its configuration."""
        top = os.path.join(self.root, name)
        os.makedirs(top)
        cc.makeensemblecase(os.path.join(top, "case"), [c[:8] for c in cc.CYCLES], MEMBERS)
        config = cc.writeensembleconfig(top, "case", "out", analysis)
        with open(config, "a") as f:
            f.write(extra)
        return top, config

    def files(self, top):
        """Every member's restart and increments, as bytes: what two routes must leave alike."""
        paths = [f"{top}/case/restart/m{m}/CGRID.nc" for m in range(1, MEMBERS + 1)]
        paths += [cc.memberoutputs(f"{top}/out", c, m)[2] for c in ENSEMBLE_CYCLES for m in range(1, MEMBERS + 1)]
        return {os.path.relpath(p, top): readbytes(p) for p in paths}

    def test_every_member_goes_through_one_analysis_and_steps_run_one_by_one_give_the_same_files(self):
        whole, config = self.folder("whole", extra="QUICKLOOK=yes\n")
        # The dry run knows that the ensemble analysis makes every member's analysis.
        plan = run(config, *ENSEMBLE_CYCLES, "--members", str(MEMBERS), "--dry-run")
        self.assertEqual(plan.returncode, 0, plan.stdout + plan.stderr)
        self.assertEqual(
            [line for line in plan.stdout.splitlines() if line[:1].isdigit()],
            [f"{c} m{m}: to run" for c in ENSEMBLE_CYCLES for m in range(1, MEMBERS + 1)],
        )
        r = run(config, *ENSEMBLE_CYCLES, "--members", str(MEMBERS))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        members = [f"{c} m{m}" for c in ENSEMBLE_CYCLES for m in range(1, MEMBERS + 1)]
        expected = []
        for c in ENSEMBLE_CYCLES:
            ms = [f"{c} m{m}" for m in range(1, MEMBERS + 1)]
            expected += [(m, "convert") for m in ms] + [(c, "ensemble_analysis")]
            expected += [(m, "update") for m in ms] + [(m, "forecast") for m in ms] + [(c, "ensemble")]
        lines = [(who, step, outcome) for who, step, outcome in cc.steplines(r.stdout) if step != "quicklook"]
        self.assertEqual([line[:2] for line in lines], expected, r.stdout)
        self.assertTrue(all(outcome.startswith("ok") for _, _, outcome in lines), r.stdout)
        self.assertIn(f"summary: 2 cycle(s) of {MEMBERS} members run, 0 skipped, 0 failed", r.stdout)
        self.assertEqual(len(members), len(ENSEMBLE_CYCLES) * MEMBERS)

        # The suite's route: each step alone, members one by one, the ensemble's steps once per cycle.
        steps, stepconfig = self.folder("steps")
        for c in ENSEMBLE_CYCLES:
            calls = [("--step", "convert", c, "--member", str(m)) for m in range(1, MEMBERS + 1)]
            calls += [("--step", "ensemble_analysis", c, "--members", str(MEMBERS))]
            calls += [
                ("--step", name, c, "--member", str(m))
                for name in ("update", "forecast")
                for m in range(1, MEMBERS + 1)
            ]
            calls += [("--step", "ensemble", c, "--members", str(MEMBERS))]
            for call in calls:
                one = run(stepconfig, *call)
                self.assertEqual(one.returncode, 0, f"{call}\n{one.stdout}{one.stderr}")
        self.assertEqual(self.files(whole), self.files(steps))

        # What the analysis did to the ensemble: the spread around the mean shrunk by the stand-in's
        # factor in every cell, the mean moved; and the statistics file says so, layer by layer.
        with open(f"{whole}/out/logs/ensemble.stats.csv") as f:
            table = f.read().splitlines()
        header = table[0].split(",")
        self.assertEqual(header[:3], ["cycle", "layer", "members"])
        self.assertEqual(sum(line.startswith("cycle,") for line in table), 1, "the header once")
        rows = [dict(zip(header, line.split(","))) for line in table[1:]]
        nlay = int(cc.GRID[cc.GRID.index("--nlay") + 1])
        self.assertEqual(
            [(row["cycle"], row["layer"]) for row in rows],
            [(c, str(k)) for c in ENSEMBLE_CYCLES for k in range(1, nlay + 1)],
        )
        for c in ENSEMBLE_CYCLES:
            outs = [cc.memberoutputs(f"{whole}/out", c, m) for m in range(1, MEMBERS + 1)]
            bg = np.stack([no2(o[0]) for o in outs])
            an = np.stack([no2(o[1]) for o in outs])
            before, after = bg.std(axis=0, ddof=1), an.std(axis=0, ddof=1)
            self.assertGreater(before.min(), 0.0, "distinct members")
            # Up to the rounding of the members' values to 32-bit floats.
            rounding = 4 * np.finfo(np.float32).eps * np.abs(an).max(axis=0)
            self.assertTrue((np.abs(after - SHRINK * before) <= 1e-4 * before + rounding).all())
            increment = an.mean(axis=0) - bg.mean(axis=0)
            self.assertGreater(np.abs(increment[0]).max(), 0.1, "the mean moved, ppbV")
            for k in range(nlay):
                row = next(row for row in rows if row["cycle"] == c and row["layer"] == str(k + 1))
                spreadbefore = math.sqrt((before[k] ** 2).mean())
                spreadafter = math.sqrt((after[k] ** 2).mean())
                expect = {
                    "members": MEMBERS,
                    "background_mean_ppbV": bg.mean(axis=0)[k].mean(),
                    "analysis_mean_ppbV": an.mean(axis=0)[k].mean(),
                    "mean_increment_ppbV": increment[k].mean(),
                    "mean_increment_rms_ppbV": math.sqrt((increment[k] ** 2).mean()),
                    "background_spread_ppbV": spreadbefore,
                    "analysis_spread_ppbV": spreadafter,
                    "spread_reduction": 1.0 - spreadafter / spreadbefore,
                }
                for name, value in expect.items():
                    self.assertAlmostEqual(float(row[name]), value, delta=1e-9 + 1e-7 * abs(value), msg=(c, k, name))
                self.assertAlmostEqual(float(row["spread_reduction"]), 1.0 - SHRINK, places=4)
            self.assertTrue(os.path.isfile(f"{whole}/out/logs/{c}/ensemble.png"))

        # The history of every member and of the ensemble at once.
        stats = [f"{whole}/out/logs/increments.m{m}.stats.csv" for m in range(1, MEMBERS + 1)]
        history = subprocess.run(
            [
                os.path.join(cc.APPS, "cmaqgsi-quicklook"),
                "--history",
                *stats,
                f"{whole}/out/logs/ensemble.stats.csv",
                "--out",
                f"{whole}/history.png",
            ],
            capture_output=True,
            text=True,
        )
        self.assertEqual(history.returncode, 0, history.stdout + history.stderr)
        told = [line.split() for line in history.stdout.splitlines() if line[:1].isdigit()]
        self.assertEqual(
            sorted((words[0], words[1]) for words in told),
            sorted(
                [(c, str(m)) for c in ENSEMBLE_CYCLES for m in range(1, MEMBERS + 1)]
                + [(c, "ensemble") for c in ENSEMBLE_CYCLES]
            ),
        )
        for words in told:
            if words[1] == "ensemble":
                row = next(row for row in rows if row["cycle"] == words[0] and row["layer"] == "1")
                self.assertAlmostEqual(float(words[4]), float(row["background_spread_ppbV"]), delta=1e-4)
                self.assertAlmostEqual(float(words[5]), float(row["analysis_spread_ppbV"]), delta=1e-4)
        self.assertTrue(os.path.isfile(f"{whole}/history.png"))

    def test_a_member_whose_convert_fails_holds_the_analysis_and_a_rerun_completes_the_cycle_alike(self):
        straight, config = self.folder("straight")
        r = run(config, *ENSEMBLE_CYCLES, "--members", str(MEMBERS))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

        held, heldconfig = self.folder("held")
        restart = f"{held}/case/restart/m2/CGRID.nc"
        os.rename(restart, restart + ".away")
        r = run(heldconfig, *ENSEMBLE_CYCLES, "--members", str(MEMBERS))
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        c = ENSEMBLE_CYCLES[0]
        lines = cc.steplines(r.stdout)
        self.assertEqual(
            [line[:2] for line in lines], [(f"{c} m{m}", "convert") for m in (1, 2, 3)] + [(c, "ensemble_analysis")]
        )
        self.assertEqual(lines[-1][2], "HELD: it waits for the convert of member 2, which did not complete", r.stdout)
        self.assertFalse(any(os.path.exists(cc.memberoutputs(f"{held}/out", c, m)[1]) for m in (1, 2, 3)))

        # Alone, as a suite task: refused with the member named, in the abort reason too; a member's
        # update waits for the ensemble analysis.
        reason = os.path.join(self.root, "reason")
        alone = run(heldconfig, "--step", "ensemble_analysis", c, "--members", str(MEMBERS), "--ecflow", reason)
        self.assertEqual(alone.returncode, 1, alone.stdout + alone.stderr)
        self.assertIn("REFUSED: it waits for the convert of member 2 of cycle " + c, alone.stdout)
        with open(reason) as f:
            self.assertIn("convert of member 2 of cycle", f.read())
        update = run(heldconfig, "--step", "update", c, "--member", "1")
        self.assertEqual(update.returncode, 1, update.stdout + update.stderr)
        self.assertIn(f"REFUSED: the ensemble_analysis step of cycle {c} is not done", update.stdout)

        os.rename(restart + ".away", restart)
        resumed = run(heldconfig, *ENSEMBLE_CYCLES, "--members", str(MEMBERS))
        self.assertEqual(resumed.returncode, 0, resumed.stdout + resumed.stderr)
        self.assertIn(f"{c} m1 convert   done before, skipped", resumed.stdout)
        self.assertIn((f"{c} m2", "convert", "ok"), cc.steplines(resumed.stdout))
        self.assertEqual(self.files(straight), self.files(held))

        again = run(heldconfig, *ENSEMBLE_CYCLES, "--members", str(MEMBERS))
        self.assertEqual(again.returncode, 0, again.stdout + again.stderr)
        self.assertIn("summary: 0 cycle(s) of 3 members run, 2 skipped", again.stdout)

    def test_an_analysis_a_member_did_not_get_fails_the_step_naming_the_member(self):
        # The command ends with status 0 having removed the third member's analysis.
        top, config = self.folder(
            "lost", analysis=f'{cc.FAKEENSEMBLE} {{FIRSTGUESSES}} -- {{SIGF00S}} && set -- {{SIGF00S}} && rm "$3"'
        )
        r = run(config, ENSEMBLE_CYCLES[0], "--members", str(MEMBERS))
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        last = cc.steplines(r.stdout)[-1]
        sigf00 = cc.memberoutputs("out", ENSEMBLE_CYCLES[0], 3)[1]
        self.assertEqual(
            last,
            (
                ENSEMBLE_CYCLES[0],
                "ensemble_analysis",
                f"FAILED: the analysis of member 3 {sigf00} was not written by this attempt: there is no such file",
            ),
        )
        self.assertFalse(any("update" == step for _, step, _ in cc.steplines(r.stdout)))

    def test_an_ensemble_step_that_fails_stops_no_cycle(self):
        top, config = self.folder("picture")
        os.makedirs(f"{top}/out/logs")
        foreign = f"{top}/out/logs/ensemble.stats.csv"
        with open(foreign, "w") as f:
            f.write("cycle,member,layer\n")
        r = run(config, *ENSEMBLE_CYCLES, "--members", str(MEMBERS))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        drawn = [(who, outcome) for who, step, outcome in cc.steplines(r.stdout) if step == "ensemble"]
        self.assertEqual([who for who, _ in drawn], ENSEMBLE_CYCLES, r.stdout)
        for _, outcome in drawn:
            self.assertRegex(outcome, r"^failed \(.*\), the cycle goes on; log: ")
        self.assertIn(f"summary: 2 cycle(s) of {MEMBERS} members run, 0 skipped, 0 failed", r.stdout)
        with open(foreign) as f:
            self.assertEqual(f.read(), "cycle,member,layer\n", "a file of another layout is left as it is")
        with open(f"{top}/out/logs/{ENSEMBLE_CYCLES[0]}/ensemble.log") as f:
            self.assertIn("header differs", f.read())
        # As a task of its own, the failure shows in its status.
        alone = run(config, "--step", "ensemble", ENSEMBLE_CYCLES[0], "--members", str(MEMBERS))
        self.assertEqual(alone.returncode, 1, alone.stdout + alone.stderr)

    def test_ensemble_settings_are_checked_before_anything_runs(self):
        top, config = self.folder("settings")
        with open(config) as f:
            text = f.read()
        fakegsi = f"ANALYSIS={cc.FAKEGSI} {{FIRSTGUESS}} {{SIGF00}}\n"
        cases = [
            # (configuration text, runner arguments, message)
            (text + fakegsi, ["--members", "3"], "ANALYSIS and ENSEMBLE_ANALYSIS are both set"),
            (text, [], "ENSEMBLE_ANALYSIS analyses every member at once: give --members N"),
            (text, ["--member", "1"], "give --members N"),
            (text, ["--members", "1"], "--members needs at least 2"),
            (text.replace("LOGDIR=out/logs", "LOGDIR=out/m{MEMBER}/logs"), ["--members", "3"], "LOGDIR holds {MEMBER}"),
            (text.replace("{FIRSTGUESSES}", "{FIRSTGUESS}"), ["--members", "3"], "unknown placeholder {FIRSTGUESS}"),
            (
                text.replace("CMAQRESTART=case/restart/m{MEMBER}/", "CMAQRESTART=case/restart/m1/"),
                ["--members", "3"],
                "CMAQRESTART lacks {MEMBER}",
            ),
            (text.replace("ENSEMBLE_ANALYSIS=", "ANALYSIS="), ["--members", "3"], "unknown placeholder {FIRSTGUESSES}"),
        ]
        for body, args, message in cases:
            with self.subTest(args=args, message=message):
                with open(config, "w") as f:
                    f.write(body)
                r = run(config, ENSEMBLE_CYCLES[0], *args)
                self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
                self.assertIn(message, r.stderr)
                self.assertFalse(os.path.exists(f"{top}/out"))

    def test_the_stand_in_ensemble_analysis_writes_every_analysis_or_none(self):
        top, config = self.folder("standin")
        c = ENSEMBLE_CYCLES[0]
        for m in range(1, MEMBERS + 1):
            self.assertEqual(run(config, "--step", "convert", c, "--member", str(m)).returncode, 0)
        guesses = [cc.memberoutputs(f"{top}/out", c, m)[0] for m in range(1, MEMBERS + 1)]
        analyses = [os.path.join(top, f"a{m}") for m in range(1, MEMBERS + 1)]
        other = os.path.join(top, "other grid")
        subprocess.run(
            [
                cc.CMAQCASE,
                "--date",
                c[:8],
                "--out",
                top,
                "--ncol",
                "5",
                "--nrow",
                "4",
                "--nlay",
                "2",
                "--analysis",
                other,
            ],
            check=True,
            stdout=subprocess.DEVNULL,
        )
        cases = [
            # (first guesses, analyses, message on standard error)
            (guesses, analyses[:2], "one analysis per first guess"),
            (guesses[:1], analyses[:1], "an ensemble needs two members or more"),
            (guesses[:2] + [other], analyses, f"{other} is not on the grid of {guesses[0]}"),
            (guesses[:2] + [guesses[2] + ".gone"], analyses, "cannot open " + guesses[2] + ".gone"),
            (guesses, analyses[:2] + [os.path.join(top, "no folder", "a3")], "cannot copy"),
        ]
        for firsts, outs, message in cases:
            with self.subTest(message=message):
                r = subprocess.run([cc.FAKEENSEMBLE, *firsts, "--", *outs], capture_output=True, text=True)
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertIn(message, r.stderr)
                self.assertEqual([p for p in os.listdir(top) if p.startswith("a")], [], "no analysis, no partial")
        r = subprocess.run([cc.FAKEENSEMBLE, *guesses, "--", *analyses], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(r.stdout.splitlines()[-MEMBERS:], [f"fakeensemble: wrote {a}" for a in analyses])
        again = [a + ".again" for a in analyses]
        subprocess.run([cc.FAKEENSEMBLE, *guesses, "--", *again], check=True, stdout=subprocess.DEVNULL)
        self.assertEqual([readbytes(a) for a in analyses], [readbytes(a) for a in again], "deterministic")

    def test_the_ensemble_steps_that_draw_nothing_load_no_numerical_library(self):
        top, config = self.folder("imports")
        c = ENSEMBLE_CYCLES[0]
        # The update loads them for the summary line of its increment, by design; the ensemble's analysis
        # step only runs a command and checks its files.
        calls = [["--step", "convert", c, "--member", str(m)] for m in range(1, MEMBERS + 1)]
        for call in calls + [["--step", "ensemble_analysis", c, "--members", "3"]]:
            r = subprocess.run(
                [sys.executable, "-X", "importtime", cc.RUNNER, "--config", config, *call],
                capture_output=True,
                text=True,
            )
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            loaded = {
                line.rsplit("|", 1)[1].strip() for line in r.stderr.splitlines() if line.startswith("import time:")
            }
            self.assertFalse({"numpy", "netCDF4"} & loaded, (call, sorted(loaded)))


class AnalysisOfThisAttempt(unittest.TestCase):
    """An analysis left by an earlier attempt never passes for this one's: the
    step must leave a whole regular file written while it ran, or it fails and
    the restart is not touched."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="cycle-analysis-")
        self.root = self.tmp.name
        cc.makecase(os.path.join(self.root, "case"), [c[:8] for c in cc.CYCLES])
        self.config = cc.writeconfig(self.root, "case", "out")
        self.cycle = cc.CYCLES[0]
        self.firstguess, self.sigf00, _ = cc.outputs(os.path.join(self.root, "out"), self.cycle)
        self.restart = os.path.join(self.root, "case", "restart", "CGRID.nc")

    def tearDown(self):
        self.tmp.cleanup()

    def earlieranalysis(self):
        """The first guess converted and an analysis of two hours ago, as an attempt killed before its mark left it."""
        r = run(self.config, "--step", "convert", self.cycle)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        os.makedirs(os.path.dirname(self.sigf00), exist_ok=True)
        subprocess.run([cc.FAKEGSI, self.firstguess, self.sigf00], check=True, stdout=subprocess.DEVNULL)
        old = time.time() - 7200
        os.utime(self.sigf00, (old, old))
        return readbytes(self.sigf00)

    def withanalysis(self, command):
        with open(self.config) as f:
            text = f.read()
        line = f"ANALYSIS={cc.FAKEGSI} {{FIRSTGUESS}} {{SIGF00}}\n"
        self.assertIn(line, text)
        with open(self.config, "w") as f:
            f.write(text.replace(line, f"ANALYSIS={command}\n"))

    def test_an_analysis_not_written_whole_by_this_attempt_fails_the_step(self):
        cases = [  # name, analysis command, why (a pattern), or None for the good case
            ("writes nothing and exits 0", "true", r"there is no such file"),
            (
                "puts the earlier file back",
                "cp -p {SIGF00}.before {SIGF00}",
                r"it is older than the step \(last written \S+Z, the step began \S+Z\)$",
            ),
            (
                "writes half a file",
                "head -c 3000 {SIGF00}.before > {SIGF00}",
                r"it is cut short at 3000 of (\d+) bytes",
            ),
            ("writes a link", "ln -s {SIGF00}.before {SIGF00}", r"it is a symbolic link, not a regular file"),
            ("writes a FIFO", "mkfifo {SIGF00}", r"it is a FIFO, not a regular file"),
            ("writes an empty file", ": > {SIGF00}", r"it is empty"),
            ("writes a file that is not netCDF", "echo analysis > {SIGF00}", r"it is not a netCDF file"),
            ("writes an analysis", f"{cc.FAKEGSI} {{FIRSTGUESS}} {{SIGF00}}", None),
        ]
        for name, command, why in cases:
            with self.subTest(name):
                self.tearDown()
                self.setUp()
                earlier = self.earlieranalysis()
                pristine = readbytes(self.restart)
                self.withanalysis(command)
                r = run(self.config, self.cycle)
                lines = {step: outcome for _, step, outcome in cc.steplines(r.stdout)}
                if why is None:
                    self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                    self.assertEqual(lines["analyse"], "ok")
                    self.assertNotEqual(readbytes(self.restart), pristine, "the analysis went into the restart")
                    self.assertEqual(readbytes(self.sigf00 + ".before"), earlier, "the earlier analysis is kept")
                    continue
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                rel = os.path.relpath(self.sigf00, self.root)
                m = re.match(
                    "FAILED: analysis " + re.escape(rel) + " was not written by this attempt: " + why,
                    lines.get("analyse", ""),
                )
                self.assertIsNotNone(m, r.stdout)
                if m.groups():
                    self.assertEqual(int(m.group(1)), len(earlier), "the size its header declares")
                self.assertNotIn("update", lines, r.stdout)
                self.assertEqual(readbytes(self.restart), pristine, "the restart is not touched")
                self.assertEqual(readbytes(self.sigf00 + ".before"), earlier, "the earlier analysis is kept")

    def test_the_earlier_analysis_kept_aside_is_tidied_with_its_cycle(self):
        self.earlieranalysis()
        with open(self.config, "a") as f:
            f.write("KEEP_CYCLES=1\n")
        r = run(self.config, cc.CYCLES[0], cc.CYCLES[1])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        rel = [os.path.relpath(p, self.root) for p in (self.firstguess, self.sigf00, self.sigf00 + ".before")]
        self.assertIn(
            f"removed the first guess {rel[0]} and the analysis {rel[1]} and the earlier analysis {rel[2]} "
            f"of cycle {self.cycle} (KEEP_CYCLES=1)",
            r.stdout,
        )
        self.assertFalse(os.path.exists(os.path.dirname(self.sigf00)), "the cycle's analysis folder goes with them")


class UnwritableLogFolder(unittest.TestCase):
    """A log folder that is read-only or full stops the run with one line that names it and the cause,
    status 1, and leaves no partial log or mark behind: the next run goes on from the last mark."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="cycle-logfolder-")
        self.root = self.tmp.name
        self.logs = os.path.join(self.root, "logs")
        os.mkdir(self.logs)
        r = subprocess.run(
            ["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", self.logs], capture_output=True, text=True
        )
        if r.returncode != 0:
            self.tmp.cleanup()
            self.skipTest("cannot mount a small tmpfs for the log folder: " + (r.stderr.strip() or "no mount"))
        cc.makecase(os.path.join(self.root, "case"), [cc.CYCLES[0][:8]])
        self.config = cc.writeconfig(self.root, "case", "out")
        with open(self.config) as f:
            text = f.read()
        with open(self.config, "w") as f:
            f.write(text.replace("LOGDIR=out/logs\n", "LOGDIR=logs\n"))

    def tearDown(self):
        subprocess.run(["umount", "-l", self.logs], capture_output=True)
        self.tmp.cleanup()

    def fill(self):
        fd = os.open(os.path.join(self.logs, "filler"), os.O_WRONLY | os.O_CREAT)
        try:
            while os.write(fd, b"\0" * 4096):
                pass
        except OSError:
            pass
        finally:
            os.close(fd)

    def files(self):
        return sorted(
            os.path.relpath(os.path.join(folder, name), self.logs)
            for folder, _, names in os.walk(self.logs)
            for name in names
        )

    def test_a_log_folder_that_cannot_be_written_stops_the_run_in_one_line(self):
        cycle = cc.CYCLES[0]
        fill = "dd if=/dev/zero of=" + os.path.join(self.logs, "filler") + " bs=4k 2>/dev/null"
        cases = [  # name, before the run, analysis command, folder named, cause, files the folder holds after
            ("read-only", "ro", None, "", "Read-only file system", []),
            ("full", "full", None, cycle, "No space left on device", ["filler", "runner.lock"]),
            (
                "full once the analysis has run",
                None,
                f"{cc.FAKEGSI} {{FIRSTGUESS}} {{SIGF00}}; {fill}; true",
                cycle,
                "No space left on device",
                [
                    f"{cycle}/analyse.1.log",
                    f"{cycle}/analyse.log",
                    f"{cycle}/convert.1.log",
                    f"{cycle}/convert.done",
                    f"{cycle}/convert.log",
                    f"{cycle}/convert.restart",
                    f"{cycle}/status",  # the run page's cell: what it was doing when the disk filled
                    "filler",
                    "runner.lock",
                ],
            ),
        ]
        for name, before, analysis, folder, cause, left in cases:
            with self.subTest(name):
                subprocess.run(["mount", "-o", "remount,rw", self.logs], check=True)
                for entry in os.listdir(self.logs):
                    path = os.path.join(self.logs, entry)
                    shutil.rmtree(path) if os.path.isdir(path) else os.remove(path)
                if analysis:
                    with open(self.config) as f:
                        text = re.sub(r"(?m)^ANALYSIS=.*$", lambda _: "ANALYSIS=" + analysis, f.read())
                    with open(self.config, "w") as f:
                        f.write(text)
                if before == "full":
                    self.fill()
                elif before == "ro":
                    subprocess.run(["mount", "-o", "remount,ro", self.logs], check=True)
                r = run(self.config, cycle)
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                named = os.path.join(self.logs, folder) if folder else self.logs
                self.assertEqual(r.stderr, f"cmaqgsi-cycle: cannot write in the log folder {named}: {cause}\n")
                self.assertNotIn("Traceback", r.stdout)
                self.assertEqual(self.files(), left)


class DryRunFindsRefusals(unittest.TestCase):
    """The dry run finds what the real run refuses: the restart's valid time and
    lineage, the build's grid against the inputs, the met records' valid time,
    METFILEDATE's form and misspelt placeholders, each with its setting and the
    configuration's line."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="cycle-dryrun-")
        self.root = self.tmp.name
        self.case = os.path.join(self.root, "case")
        cc.makecase(self.case, [c[:8] for c in cc.CYCLES[:2]])
        self.config = cc.writeconfig(self.root, "case", "out")
        self.restart = os.path.join(self.case, "restart", "CGRID.nc")

    def tearDown(self):
        self.tmp.cleanup()

    def othergrid(self, grid):
        """A case of the first day on another grid."""
        other = os.path.join(self.root, "other")
        subprocess.run(
            [cc.CMAQCASE, "--date", cc.CYCLES[0][:8], "--out", other, "--hours", "12"] + grid,
            check=True,
            stdout=subprocess.DEVNULL,
        )
        return other

    def gridfile(self, root, day):
        return f"{root}/grid/{day[:4]}/{day[4:6]}/{day[6:8]}/GRIDCRO2D_20{day[2:8]}.nc4"

    def foreigngrid(self):
        other = self.othergrid(["--ncol", "22", "--nrow", "17", "--nlay", "6"])
        shutil.copy(self.gridfile(other, cc.CYCLES[0]), self.gridfile(self.case, cc.CYCLES[0]))

    def foreignrestart(self):
        other = self.othergrid(["--ncol", "23", "--nrow", "17", "--nlay", "5"])
        shutil.copy(os.path.join(other, "restart", "CGRID.nc"), self.restart)
        settflag(self.restart, cc.CYCLES[0])

    def yesterdaysmet(self):
        # The first day's files under the second day's folders, as METFILEDATE=200701 reads them.
        for kind in ("met/{}/METCRO2D", "met/{}/METCRO3D", "grid/{}/GRIDCRO2D"):
            d0, d1 = (f"{c[:4]}/{c[4:6]}/{c[6:8]}" for c in cc.CYCLES[:2])
            shutil.copy(f"{self.case}/{kind.format(d0)}_20200701.nc4", f"{self.case}/{kind.format(d1)}_20200701.nc4")

    def metfrom12z(self):
        with netCDF4.Dataset(cc.metfile(self.case, cc.CYCLES[0]).replace("METCRO3D", "METCRO2D"), "a") as ds:
            ds.STIME = 120000

    def notnetcdf(self):
        with open(cc.metfile(self.case, cc.CYCLES[0]).replace("METCRO3D", "METCRO2D"), "w") as f:
            f.write("not a netCDF file\n")

    def gridless(self):
        # A converter whose --version tells no grid, over a grid file of another grid.
        self.foreigngrid()
        path = os.path.join(self.root, "bin", "pelgrane2020")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write("#!/bin/sh\necho pelgrane2020 0.9\n")
        os.chmod(path, 0o755)

    def unknownlineage(self):
        with open(self.restart + ".lineage", "w") as f:
            f.write("declared new 2020-07-01T00:00:00Z 00000000 0 someone\n")

    def edit(self, old, new):
        with open(self.config) as f:
            text = f.read()
        self.assertIn(old, text)
        with open(self.config, "w") as f:
            f.write(text.replace(old, new))

    def test_the_dry_run_finds_what_the_run_refuses(self):
        conf = self.config
        met = "case/met/2020/07"
        cases = [  # name, configuration line and its replacement, case change, cycles, status, lines expected
            ("a good case", None, None, cc.CYCLES[:2], 0, []),
            (
                "restart valid at another time",
                None,
                lambda: settflag(self.restart, cc.CYCLES[1]),
                cc.CYCLES[:1],
                1,
                [
                    f"  REFUSED    convert on the restart (CMAQRESTART, {conf}:8): the restart case/restart/CGRID.nc "
                    "is valid at 2020070212 (TFLAG 2020184 120000), not at cycle 2020070112; CHECKRESTARTTIME=no "
                    "turns this check off where the forecast keeps TFLAG fixed"
                ],
            ),
            (
                "restart in a state its lineage does not know",
                None,
                self.unknownlineage,
                cc.CYCLES[:1],
                1,
                [
                    f"  REFUSED    convert on the restart (CMAQRESTART, {conf}:8): the restart case/restart/CGRID.nc "
                    "holds no state that its lineage (case/restart/CGRID.nc.analyses and case/restart/CGRID.nc.lineage) "
                    "knows; restore the restart with its lineage files from one backup (copy case/restart/CGRID.nc* "
                    "back), or declare what it holds: --restart-is <cycle> (restored to the start of cycle <cycle>) "
                    "or --restart-is new"
                ],
            ),
            (
                "grid file of another grid",
                None,
                self.foreigngrid,
                cc.CYCLES[:2],
                1,
                [
                    "  WRONG GRID convert input case/grid/2020/07/01/GRIDCRO2D_20200701.nc4 "
                    f"(PATHGRID, {conf}:6) has 22 columns, 17 rows; the converter {cc.CONVERTER} is built for 23 "
                    "columns, 17 rows, 6 layers"
                ],
            ),
            (
                "restart of other layers",
                None,
                self.foreignrestart,
                cc.CYCLES[:1],
                1,
                [
                    f"  WRONG GRID convert input case/restart/CGRID.nc (CMAQRESTART, {conf}:8) has 23 columns, 17 "
                    f"rows, 5 layers; the converter {cc.CONVERTER} is built for 23 columns, 17 rows, 6 layers; to "
                    "build them for this grid: bash scripts/build --grid 23x17x5 --prefix DIR, then BINDIR=DIR/bin"
                ],
            ),
            (
                "another day's met files",
                ("METFILEDATE={YYMMDD}", "METFILEDATE=200701"),
                self.yesterdaysmet,
                cc.CYCLES[:2],
                1,
                [
                    f"  WRONG TIME convert input {met}/02/{kind}_20200701.nc4 (METDIR, {conf}:5) record 13 is valid "
                    "at 2020183 120000, not at the cycle's 2020184 120000"
                    for kind in ("METCRO2D", "METCRO3D")
                ],
            ),
            (
                "met file beginning at 12Z",
                None,
                self.metfrom12z,
                cc.CYCLES[:1],
                1,
                [
                    f"  WRONG TIME convert input {met}/01/METCRO2D_20200701.nc4 (METDIR, {conf}:5) record 13 is "
                    "valid at 2020184 000000, not at the cycle's 2020183 120000"
                ],
            ),
            (
                "met file that is not netCDF",
                None,
                self.notnetcdf,
                cc.CYCLES[:1],
                1,
                [
                    f"  UNREADABLE convert input {met}/01/METCRO2D_20200701.nc4 (METDIR, {conf}:5): cannot be read: "
                    "NetCDF: Unknown file format"
                ],
            ),
            (
                "converter that tells no grid",
                ("CONVERTER=" + cc.CONVERTER, "CONVERTER=bin/pelgrane2020"),
                self.gridless,
                cc.CYCLES[:1],
                0,
                [
                    "  NOTE       the converter bin/pelgrane2020 tells no grid on --version: the inputs' grids are "
                    "not compared"
                ],
            ),
            (
                "METFILEDATE of eight digits",
                ("METFILEDATE={YYMMDD}", "METFILEDATE={YYYYMMDD}"),
                None,
                cc.CYCLES[:1],
                1,
                [
                    f"  BAD FORM   METFILEDATE=20200701 (METFILEDATE, {conf}:4) is not a date YYMMDD (six digits, as "
                    "{YYMMDD} gives): the converter reads METCRO2D_2020200701.nc4",
                ]
                + [
                    f"  MISSING    convert input case/{kind}_2020200701.nc4 ({setting})"
                    for kind, setting in (
                        ("met/2020/07/01/METCRO2D", "METDIR"),
                        ("met/2020/07/01/METCRO3D", "METDIR"),
                        ("grid/2020/07/01/GRIDCRO2D", "PATHGRID"),
                    )
                ],
            ),
        ]
        for name, line, change, cycles, status, expected in cases:
            with self.subTest(name):
                # Each case on a case of its own.
                shutil.rmtree(self.case)
                cc.makecase(self.case, [c[:8] for c in cc.CYCLES[:2]])
                cc.writeconfig(self.root, "case", "out")
                if line:
                    self.edit(*line)
                if change:
                    change()
                r = run(self.config, *cycles, "--dry-run")
                self.assertEqual(r.returncode, status, r.stdout + r.stderr)
                lines = r.stdout.splitlines()
                for want in expected:
                    self.assertIn(want, lines, r.stdout)
                found = [x for x in lines if re.match(r"  (REFUSED|WRONG|BAD|MISSING|UNREADABLE|NOT WRITABLE)", x)]
                problems = [x for x in expected if not x.startswith("  NOTE")]
                self.assertEqual(found, problems, r.stdout)
                if problems:
                    self.assertEqual(lines[-1], f"dry run: {len(problems)} problem(s) found; nothing was run")
                self.assertFalse(os.path.exists(os.path.join(self.root, "out")), "a dry run runs nothing")

    def test_a_run_on_another_grid_fails_with_the_mismatch_as_its_first_error(self):
        self.foreigngrid()
        r = run(self.config, cc.CYCLES[0])
        self.assertEqual(cc.steplines(r.stdout), [(cc.CYCLES[0], "convert", "FAILED: exit status 1")], r.stdout)
        self.assertEqual(r.stderr.splitlines()[0], "first error: dimensions dont match surfile col 23 22", r.stderr)

    def test_a_misspelt_placeholder_is_refused_with_its_line(self):
        cases = [  # setting line, its misspelt form, what the refusal names
            ("ITIME={HH}", "ITIME={hh}", "ITIME holds {hh}, a misspelt placeholder: write {HH}"),
            (
                "METDIR=case/met",
                "METDIR=case/met/{ YYYY }",
                "METDIR holds { YYYY }, a misspelt placeholder: write {YYYY}",
            ),
            ("CMAQGSIDIFFDIR=out/diff", "CMAQGSIDIFFDIR=out/diff{HH", "CMAQGSIDIFFDIR holds {HH, a misspelt"),
            ("LOGDIR=out/logs", "LOGDIR=out/logs/YYYYMMDD}", "LOGDIR holds YYYYMMDD}, a misspelt placeholder"),
        ]
        with open(self.config) as f:
            text = f.read()
        number = {line: n for n, line in enumerate(text.splitlines(), 1)}
        for good, bad, message in cases:
            with self.subTest(bad):
                with open(self.config, "w") as f:
                    f.write(text.replace(good + "\n", bad + "\n"))
                # The run refuses it as it reads the configuration, and so does the dry run.
                for args in (["--dry-run"], []):
                    r = run(self.config, cc.CYCLES[0], *args)
                    self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
                    self.assertIn(f"{self.config}:{number[good]}: {message}", r.stderr)
                    self.assertFalse(os.path.exists(os.path.join(self.root, "out")))

    def test_marks_the_lineage_contradicts_are_not_taken_as_done(self):
        pristine = readbytes(self.restart)
        r = run(self.config, cc.CYCLES[0])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        # The restart restored, with its lineage, from before the cycle: the cycle's marks are stale.
        with open(self.restart, "wb") as f:
            f.write(pristine)
        for name in (".lineage", ".analyses"):
            os.remove(self.restart + name)
        plan = run(self.config, cc.CYCLES[0], "--dry-run")
        self.assertEqual(plan.returncode, 0, plan.stdout + plan.stderr)
        self.assertEqual(
            plan.stdout.splitlines()[0],
            f"{cc.CYCLES[0]}: to run again: its marks are stale (the restart's lineage does not show its steps)",
        )
        again = run(self.config, cc.CYCLES[0])
        self.assertEqual(again.returncode, 0, again.stdout + again.stderr)
        self.assertEqual(
            [s for c, s, o in cc.steplines(again.stdout) if o == "ok"], ["update", "forecast"], again.stdout
        )


if __name__ == "__main__":
    unittest.main()
