"""The suite that cmaqgsi-suite writes, run by a real ecFlow server on two
daily cycles by two members of a small case: every task completes and leaves
its outputs, and a completed update queued again runs nothing; with one
member's met file missing, that member stops at the failing task while the
other member completes."""

import contextlib
import datetime
import os
import pwd
import random
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import netCDF4
import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cyclecase as cc  # noqa: E402

try:
    import ecflow
except ImportError:
    sys.exit("python3-ecflow is missing (bash scripts/setup installs it)")
for tool in ("ecflow_server", "ecflow_client"):
    if not shutil.which(tool):
        sys.exit(f"{tool} is missing (bash scripts/setup installs it)")

CYCLES = cc.CYCLES[:2]


def groupalive(pgid):
    """Whether a process of the group lives (zombies do not count)."""
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if fields[0] != "Z" and int(fields[2]) == pgid:
            return True
    return False


MEMBERS = (1, 2)
TIMEOUT = 300


def freeport():
    """A port free now, below the kernel's ephemeral range: the server refuses ports above 49151."""
    for port in random.sample(range(20000, 32000), 200):
        with socket.socket() as s:
            try:
                s.bind(("localhost", port))
                return port
            except OSError:
                pass
    raise RuntimeError("no free port for the server")


def labels(node):
    return {label.name(): label.new_value() or label.value() for label in node.labels}


class Suite(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="ecflow-suite-")
        cls.addClassCleanup(cls.tmp.cleanup)
        home = os.path.join(cls.tmp.name, "ecf_home")
        os.mkdir(home)
        port = freeport()
        cls.serverlog = open(os.path.join(home, "server.out"), "w")
        cls.addClassCleanup(cls.serverlog.close)
        # Jobs inherit the server's environment: their clients give up on a gone server soon.
        env = {**os.environ, "ECF_HOME": home, "ECF_TIMEOUT": "60"}
        cls.server = subprocess.Popen(
            ["ecflow_server", f"--port={port}"], cwd=home, stdout=cls.serverlog, stderr=subprocess.STDOUT, env=env
        )
        cls.addClassCleanup(cls.stopserver)
        cls.client = ecflow.Client("localhost", port)
        deadline = time.monotonic() + 30
        while True:
            try:
                cls.client.ping()
                break
            except RuntimeError:
                if cls.server.poll() is not None or time.monotonic() > deadline:
                    raise
                time.sleep(0.2)
        # A new server starts halted.
        cls.client.restart_server()

    @classmethod
    def stopserver(cls):
        try:
            # Tasks still running (after a failed check) are killed while the server can hear them abort.
            cls.client.sync_local()
            running = [
                t.get_abs_node_path()
                for t in cls.client.get_defs().get_all_tasks()
                if str(t.get_state()) in ("submitted", "active")
            ]
            if running:
                cls.client.kill(running)
                time.sleep(3)
        except Exception:
            pass
        cc.stopserver(cls.client, cls.server)

    def runsuite(self, name, missing=None, forced=()):
        """Writes a case per member and the suite, loads and begins it (the
        tasks `forced` complete by hand from the start), and waits until no
        task can move on; returns the task states by path."""
        root = os.path.join(self.tmp.name, name)
        for m in MEMBERS:
            cc.makecase(os.path.join(root, f"case/m{m}"), [c[:8] for c in CYCLES])
        if missing:
            os.remove(missing(root))
        config = cc.writeconfig(root, "case/m{MEMBER}", "out/m{MEMBER}")
        out = os.path.join(root, "suite")
        subprocess.run(
            [
                cc.SUITE,
                "--config",
                config,
                CYCLES[0],
                CYCLES[-1],
                "--members",
                str(len(MEMBERS)),
                "--out",
                out,
                "--name",
                name,
            ],
            check=True,
            stdout=subprocess.DEVNULL,
        )
        defs = ecflow.Defs(os.path.join(out, name + ".def"))
        for path in forced:
            defs.find_abs_node(path).add_defstatus(ecflow.DState.complete)
        self.client.load(defs)
        self.client.begin_suite(name)
        deadline = time.monotonic() + TIMEOUT
        while True:
            self.client.sync_local()
            states = {
                t.get_abs_node_path(): str(t.get_state())
                for t in self.client.get_defs().get_all_tasks()
                if t.get_abs_node_path().startswith(f"/{name}/")
            }
            active = [p for p, s in states.items() if s in ("submitted", "active")]
            if not active and all(
                s == "complete" or s == "aborted" or not self.runnable(p, states) for p, s in states.items()
            ):
                return root, states
            self.assertLess(time.monotonic(), deadline, f"suite {name} not done in {TIMEOUT} s: {states}")
            time.sleep(0.5)

    @staticmethod
    def runnable(path, states):
        """A queued task can still run unless a task of its member has aborted: each
        member's tasks form one chain, and everything after an aborted task waits on it."""
        member = path.rsplit("/", 2)[1]
        return not any(s == "aborted" and p.rsplit("/", 2)[1] == member for p, s in states.items())

    def test_every_task_completes_and_leaves_its_outputs(self):
        root, states = self.runsuite("whole")
        self.assertEqual(len(states), len(CYCLES) * len(MEMBERS) * len(cc.STEPS))
        self.assertEqual(set(states.values()), {"complete"}, states)
        # Each member's family shows its last completed step, each update task its increment.
        defs = self.client.get_defs()
        for m in MEMBERS:
            for c in CYCLES:
                family = defs.find_abs_node(f"/whole/c{c}/m{m}")
                self.assertRegex(labels(family)["completed"], r"^forecast at 20\d\d-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
                summary = labels(defs.find_abs_node(f"/whole/c{c}/m{m}/update"))["increment"]
                with netCDF4.Dataset(cc.outputs(os.path.join(root, f"out/m{m}"), c)[2]) as ds:
                    surface = np.asarray(ds["INCNO2"][0, 0], dtype=np.float64) * 1000.0
                self.assertEqual(
                    summary,
                    f"surface increment mean {surface.mean():.4g} RMS "
                    f"{np.sqrt(np.mean(surface ** 2)):.4g} min {surface.min():.4g} max "
                    f"{surface.max():.4g} ppbV, {np.count_nonzero(surface)} cells changed",
                )
        for m in MEMBERS:
            for c in CYCLES:
                for path in cc.outputs(os.path.join(root, f"out/m{m}"), c):
                    self.assertTrue(os.path.isfile(path), path)

        # The first cycle's update queued again once the restart has taken the
        # next cycle: the task completes without running the updater.
        restart = f"{root}/case/m1/restart/CGRID.nc"
        with open(restart, "rb") as f:
            later = f.read()
        task = f"/whole/c{CYCLES[0]}/m1/update"
        jobs = os.path.join(root, "suite" + os.path.dirname(task))
        with open(os.path.join(jobs, "update.1")) as f:
            first = f.read()
        self.assertRegex(first, r"attempt: task /whole/\S+/update try 1, job \d+ start 0 on \S+ at 20\d\d-")
        # The host and the start in UTC, as `hostname` and `date -u` tell them.
        self.assertRegex(
            first,
            rf"(?m)^attempt: .* on {re.escape(socket.gethostname())} at \d{{4}}-\d\d-\d\dT\d\d:\d\d:\d\dZ$",
        )
        self.client.requeue(task)
        deadline = time.monotonic() + TIMEOUT
        while True:
            self.client.sync_local()
            state = str(self.client.get_defs().find_abs_node(task).get_state())
            if state in ("complete", "aborted") and os.path.exists(os.path.join(jobs, "update.1")):
                break
            self.assertLess(time.monotonic(), deadline, f"{task} not run again in {TIMEOUT} s: {state}")
            time.sleep(0.5)
        self.assertEqual(state, "complete")
        # Queued again, the task's try number starts over: the first output is kept beside the new one.
        with open(os.path.join(jobs, "update.1")) as f:
            self.assertIn(f"{CYCLES[0]} m1 update    done before, skipped", f.read())
        with open(os.path.join(jobs, "update.1.1")) as f:
            self.assertEqual(f.read(), first)
        with open(restart, "rb") as f:
            self.assertEqual(f.read(), later, "the restart keeps the later cycle's state")

    def test_a_member_with_a_missing_input_stops_and_the_other_completes(self):
        root, states = self.runsuite("broken", missing=lambda root: cc.metfile(f"{root}/case/m2", CYCLES[0]))
        failing = f"/broken/c{CYCLES[0]}/m2/convert"
        expected = {}
        for c in CYCLES:
            for m in MEMBERS:
                for step in cc.STEPS:
                    path = f"/broken/c{c}/m{m}/{step}"
                    expected[path] = ("aborted" if path == failing else "queued") if m == 2 else "complete"
        self.assertEqual(states, expected)
        # The abort says why: the failed step's first error line, readable by
        # a client that loads the whole suite afresh (as a viewer does).
        fresh = ecflow.Client("localhost", self.client.get_port())
        fresh.sync_local()
        defs = fresh.get_defs()
        reason = defs.find_abs_node(failing).get_aborted_reason()
        self.assertRegex(
            reason, r"^convert - error reading pres file \S+/METCRO3D_20200701.nc4 / " r"No such file or directory$"
        )
        self.assertEqual(labels(defs.find_abs_node(f"/broken/c{CYCLES[0]}/m2"))["completed"], "")
        self.assertTrue(labels(defs.find_abs_node(f"/broken/c{CYCLES[-1]}/m1"))["completed"].startswith("forecast at "))
        with open(f"{root}/suite{failing}.1") as f:
            self.assertIn(f"{CYCLES[0]} m2 convert", f.read())
        for c in CYCLES:
            for path in cc.outputs(f"{root}/out/m1", c):
                self.assertTrue(os.path.isfile(path), path)
        self.assertFalse(any(os.path.exists(p) for c in CYCLES for p in cc.outputs(f"{root}/out/m2", c)))

    def test_a_step_whose_predecessor_was_forced_complete_aborts_and_says_why(self):
        forced = f"/forced/c{CYCLES[0]}/m1/convert"
        root, states = self.runsuite("forced", forced=[forced])
        refused = f"/forced/c{CYCLES[0]}/m1/analyse"
        expected = {}
        for c in CYCLES:
            for m in MEMBERS:
                for step in cc.STEPS:
                    path = f"/forced/c{c}/m{m}/{step}"
                    expected[path] = "complete" if m == 2 or path == forced else "queued"
        expected[refused] = "aborted"
        self.assertEqual(states, expected)
        fresh = ecflow.Client("localhost", self.client.get_port())
        fresh.sync_local()
        self.assertEqual(
            fresh.get_defs().find_abs_node(refused).get_aborted_reason(),
            f"analyse refused - the convert step of cycle {CYCLES[0]} is not done (no mark, or one the "
            f"restart's lineage contradicts): run it first (cmaqgsi-cycle --config FILE --step convert {CYCLES[0]})",
        )
        self.assertFalse(any(os.path.exists(p) for c in CYCLES for p in cc.outputs(f"{root}/out/m1", c)))
        self.assertFalse(os.path.exists(f"{root}/case/m1/restart/CGRID.nc.analyses"))


class Definition(unittest.TestCase):
    """The definition as written, read back by ecFlow."""

    def test_the_quick_look_is_a_task_no_other_waits_for(self):
        with tempfile.TemporaryDirectory(prefix="ecflow-def-") as root:
            for m in MEMBERS:
                cc.makecase(os.path.join(root, f"case/m{m}"), [c[:8] for c in CYCLES])
            config = cc.writeconfig(root, "case/m{MEMBER}", "out/m{MEMBER}")
            with open(config, "a") as f:
                f.write("QUICKLOOK=yes\n")
            out = os.path.join(root, "suite")
            subprocess.run(
                [cc.SUITE, "--config", config, CYCLES[0], CYCLES[-1], "--members", str(len(MEMBERS)), "--out", out],
                check=True,
                stdout=subprocess.DEVNULL,
            )
            defs = ecflow.Defs(os.path.join(out, "cmaqgsi.def"))
            self.assertEqual(defs.check(), "")
            triggers = {
                t.get_abs_node_path(): t.get_trigger().get_expression() if t.get_trigger() else None
                for t in defs.get_all_tasks()
            }
            looks = [p for p in triggers if p.endswith("/quicklook")]
            self.assertEqual(len(looks), len(CYCLES) * len(MEMBERS))
            for path in looks:
                self.assertEqual(triggers[path], "update == complete", path)
            self.assertFalse([p for p, t in triggers.items() if t and "quicklook" in t], "nothing waits for a picture")
            self.assertTrue(os.path.isfile(os.path.join(out, "quicklook.ecf")))

    def test_nothing_waits_for_the_ensembles_picture_and_its_analysis_has_its_own_resources(self):
        cases = [  # arguments after FIRST, the families that hold a cycle
            ([CYCLES[-1]], [f"/cmaqgsi/c{c}" for c in CYCLES]),
            (["--forever", "--realtime", "--batch", "slurm"], ["/cmaqgsi/days/h12"]),
        ]
        for args, families in cases:
            with self.subTest(args=args), tempfile.TemporaryDirectory(prefix="ecflow-def-") as root:
                config = cc.writeensembleconfig(root, "case", "out")
                with open(config, "a") as f:
                    f.write("QUICKLOOK=yes\nBATCH_TASKS=1\nBATCH_ENSEMBLE_ANALYSIS_TASKS=4\n")
                out = os.path.join(root, "suite")
                subprocess.run(
                    [cc.SUITE, "--config", config, CYCLES[0], *args, "--members", "3", "--out", out],
                    check=True,
                    stdout=subprocess.DEVNULL,
                )
                defs = ecflow.Defs(os.path.join(out, "cmaqgsi.def"))
                self.assertEqual(defs.check(), "")
                triggers = {
                    t.get_abs_node_path(): t.get_trigger().get_expression() if t.get_trigger() else None
                    for t in defs.get_all_tasks()
                }
                self.assertFalse([p for p, t in triggers.items() if t and re.search(r"/ensemble\b(?!_)", t)])
                for family in families:
                    self.assertEqual(
                        triggers[f"{family}/ensemble"],
                        " and ".join(f"{family}/m{m}/update == complete" for m in (1, 2, 3)),
                    )
                    if "slurm" in args:
                        task = defs.find_abs_node(f"{family}/ensemble_analysis")
                        own = {v.name(): v.value() for v in task.variables}
                        self.assertEqual((own["BATCH_TASKS"], own["CMAQGSI_JOBNAME"]), ("4", "12ea.cmaqgsi"))


class SlurmSubmission(unittest.TestCase):
    """The Slurm commands of the suite run by hand with stand-ins for sbatch, squeue and ecflow_client:
    a task whose submission has not returned a job id yet is left alone by the status command."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="slurm-submission-")
        self.addCleanup(self.tmp.cleanup)
        root = self.tmp.name
        cc.makecase(os.path.join(root, "case"), [CYCLES[0][:8]])
        config = cc.writeconfig(root, "case", "out")
        self.out = os.path.join(root, "suite")
        subprocess.run(
            [cc.SUITE, "--config", config, CYCLES[0], CYCLES[0], "--out", self.out, "--batch", "slurm"],
            check=True,
            stdout=subprocess.DEVNULL,
        )
        suite = ecflow.Defs(os.path.join(self.out, "cmaqgsi.def")).find_suite("cmaqgsi")
        self.commands = {v.name(): v.value() for v in suite.variables}
        self.job = os.path.join(root, "convert.job1")
        self.bin = os.path.join(root, "bin")
        os.mkdir(self.bin)
        # The stand-ins: sbatch notes whether the submission's marker is there, then answers as told.
        self.tool("sbatch", 'shift; ls "$1.submitting" > "$1.seen" 2>&1; cat "$1.answer"; exit $(cat "$1.status")')
        self.tool("squeue", 'cat "$STANDIN_SQUEUE"')
        self.tool("ecflow_client", 'echo "$@" >> "$STANDIN_CLIENT"')

    def tool(self, name, body):
        path = os.path.join(self.bin, name)
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + body + "\n")
        os.chmod(path, 0o755)

    def shell(self, name):
        """A suite command as the server runs it, with the task's variables put in."""
        text = self.commands[name]
        for key, value in (
            ("ECF_JOBOUT", self.job + ".out"),
            ("ECF_JOB", self.job),
            ("ECF_NAME", "/cmaqgsi/c2020070112/convert"),
            ("ECF_HOST", "localhost"),
            ("ECF_PORT", "3141"),
        ):
            text = text.replace(f"%{key}%", value)
        env = {
            **os.environ,
            "PATH": self.bin + ":" + os.environ["PATH"],
            "STANDIN_SQUEUE": self.job + ".squeue",
            "STANDIN_CLIENT": self.job + ".client",
        }
        return subprocess.run(["sh", "-c", text], env=env, capture_output=True, text=True)

    def write(self, suffix, text):
        with open(self.job + suffix, "w") as f:
            f.write(text)

    def read(self, suffix):
        try:
            with open(self.job + suffix) as f:
                return f.read()
        except FileNotFoundError:
            return None

    def test_the_submission_names_itself_until_sbatch_returns(self):
        for answer, status, idfile in (("4242\n", 0, "4242\n"), ("", 1, None)):
            with self.subTest(status=status):
                with contextlib.suppress(FileNotFoundError):
                    os.remove(self.job + ".slurm")
                self.write(".answer", answer)
                self.write(".status", str(status))
                r = self.shell("ECF_JOB_CMD")
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertEqual(self.read(".seen"), self.job + ".submitting\n", "named while sbatch runs")
                self.assertIsNone(self.read(".submitting"), "and no more once it returned")
                self.assertEqual(self.read(".slurm"), idfile)

    def test_the_status_command_leaves_a_submission_in_progress_alone(self):
        sleeper = subprocess.Popen(["sleep", "60"])
        self.addCleanup(sleeper.wait)
        self.addCleanup(sleeper.kill)
        gone = subprocess.Popen(["true"])
        gone.wait()
        cases = [  # name, process running sbatch, id file, squeue's answer, aborted, words in the status file
            ("submitting, no id yet", sleeper.pid, None, "", False, "its submission is in progress"),
            ("resubmitting, the last job's id", sleeper.pid, "17", "COMPLETED\n", False, "in progress"),
            ("submission gone without an id", gone.pid, None, "", True, "no job id in"),
            ("no submission, no id", None, None, "", True, "no job id in"),
            ("submitted, running", None, "17", "RUNNING\n", False, "Slurm job 17: RUNNING"),
            ("submitted, gone", None, "17", "COMPLETED\n", True, "its job is gone (COMPLETED)"),
        ]
        for name, pid, jobid, state, aborted, words in cases:
            with self.subTest(name):
                for suffix in (".submitting", ".slurm", ".client"):
                    with contextlib.suppress(FileNotFoundError):
                        os.remove(self.job + suffix)
                if pid is not None:
                    self.write(".submitting", f"{pid}\n")
                if jobid is not None:
                    self.write(".slurm", jobid + "\n")
                self.write(".squeue", state)
                r = self.shell("ECF_STATUS_CMD")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn(words, self.read(".stat"))
                told = self.read(".client")
                if aborted:
                    self.assertEqual(told, "--force=aborted /cmaqgsi/c2020070112/convert\n")
                else:
                    self.assertIsNone(told, self.read(".stat"))


class LocalKill(unittest.TestCase):
    """Under --batch local, the server's kill command ends the step with everything it started,
    and the task aborts saying it was killed."""

    # A server of its own, started and stopped as the suite's.
    setUpClass = classmethod(Suite.setUpClass.__func__)
    stopserver = classmethod(Suite.stopserver.__func__)

    def test_the_kill_command_ends_the_step_and_the_abort_says_so(self):
        name = "killed"
        root = os.path.join(self.tmp.name, name)
        cc.makecase(os.path.join(root, "case"), [CYCLES[0][:8]])
        config = cc.writeconfig(root, "case", "out")
        pidfile = os.path.join(root, "analysis.pid")
        with open(config) as f:
            text = f.read()
        with open(config, "w") as f:
            f.write(
                text.replace(
                    f"ANALYSIS={cc.FAKEGSI} {{FIRSTGUESS}} {{SIGF00}}\n",
                    f"ANALYSIS=echo $$ > {pidfile}; exec sleep 100\n",
                )
            )
        out = os.path.join(root, "suite")
        subprocess.run(
            [cc.SUITE, "--config", config, CYCLES[0], CYCLES[0], "--out", out, "--name", name],
            check=True,
            stdout=subprocess.DEVNULL,
        )
        self.client.load(os.path.join(out, name + ".def"))
        self.client.begin_suite(name)
        task = f"/{name}/c{CYCLES[0]}/analyse"
        deadline = time.monotonic() + TIMEOUT
        while not os.path.exists(pidfile) or os.path.getsize(pidfile) == 0:
            self.assertLess(time.monotonic(), deadline, "the analysis never started")
            time.sleep(0.2)
        with open(pidfile) as f:
            step = os.getpgid(int(f.read()))
        while True:
            self.client.sync_local()
            node = self.client.get_defs().find_abs_node(task)
            if str(node.get_state()) == "active":
                break
            self.assertLess(time.monotonic(), deadline, f"{task} is {node.get_state()}")
            time.sleep(0.2)
        job = int(node.find_gen_variable("ECF_RID").value())
        self.client.kill([task])
        deadline = time.monotonic() + 20
        while True:
            self.client.sync_local()
            node = self.client.get_defs().find_abs_node(task)
            alive = [g for g in (step, job) if groupalive(g)]
            if str(node.get_state()) == "aborted" and not alive:
                break
            self.assertLess(time.monotonic(), deadline, f"{task} is {node.get_state()}, groups alive {alive}")
            time.sleep(0.2)
        self.assertEqual(
            node.get_aborted_reason(), "killed by the kill command of the ecFlow server - stopped by SIGTERM"
        )


# Cycles 12 hours apart across two day boundaries: the repeat's first day
# holds 2020070112 and 2020070200, its second 2020070212 and 2020070300,
# whose met day (20200703) the case lacks, so that the suite stops there.
TWICEDAILY = ["2020070112", "2020070200", "2020070212"]


def twicedailycase(root, member):
    """A member's case with met data at 00 and 12 UTC of the first two days."""
    for day in ("20200701", "20200702"):
        subprocess.run(
            [cc.CMAQCASE, "--date", day, "--out", f"{root}/case/m{member}", "--hours", "0,12"]
            + ["--restart-time", "2020070112"]
            + cc.GRID,
            check=True,
            stdout=subprocess.DEVNULL,
        )


def twicedailyconfig(root, extra=""):
    """The test configuration at STEP=12, the stand-in forecast moving the restart on by 12 hours."""
    config = cc.writeconfig(root, "case/m{MEMBER}", "out/m{MEMBER}")
    with open(config) as f:
        text = f.read()
    text = text.replace("STEP=24\n", "STEP=12\n").replace(
        f"FORECAST={cc.FAKEFORECAST} 24", f"FORECAST={cc.FAKEFORECAST} 12"
    )
    with open(config, "w") as f:
        f.write(text + extra)
    return config


def treebytes(folder):
    """Every file under folder but the logs, by relative path."""
    found = {}
    for top, dirs, files in os.walk(folder):
        dirs[:] = [d for d in dirs if d != "logs"]
        for name in files:
            path = os.path.join(top, name)
            with open(path, "rb") as f:
                found[os.path.relpath(path, folder)] = f.read()
    return found


def startserver(home, port, log):
    """An ecflow_server on port with its checkpoint and log in home; its client once it answers."""
    env = {**os.environ, "ECF_HOME": home, "ECF_TIMEOUT": "60"}
    server = subprocess.Popen(
        ["ecflow_server", f"--port={port}"], cwd=home, stdout=log, stderr=subprocess.STDOUT, env=env
    )
    client = ecflow.Client("localhost", port)
    deadline = time.monotonic() + 30
    while True:
        try:
            client.ping()
            return server, client
        except RuntimeError:
            if server.poll() is not None or time.monotonic() > deadline:
                raise
            time.sleep(0.2)


class Forever(unittest.TestCase):
    """A suite for ever (STEP=12, two members, one task active at a time) on a
    server stopped mid-cycle and started again from its checkpoint: its cycles
    leave what cmaqgsi-cycle leaves, byte for byte, and it goes on across the
    day boundaries until a cycle's met files are missing."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="ecflow-forever-")
        self.addCleanup(self.tmp.cleanup)
        self.home = os.path.join(self.tmp.name, "ecf_home")
        os.mkdir(self.home)
        self.port = freeport()
        self.log = open(os.path.join(self.home, "server.out"), "a")
        self.addCleanup(self.log.close)
        self.server, self.client = startserver(self.home, self.port, self.log)
        self.addCleanup(lambda: cc.stopserver(self.client, self.server))
        self.client.restart_server()

    def reference(self, extra):
        """The three cycles run by cmaqgsi-cycle alone, on member 1's case."""
        ref = os.path.join(self.tmp.name, "reference")
        twicedailycase(ref, 1)
        config = twicedailyconfig(ref, extra)
        r = subprocess.run(
            [cc.RUNNER, "--config", config, TWICEDAILY[0], TWICEDAILY[-1], "--member", "1"],
            capture_output=True,
            text=True,
        )
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        with open(f"{ref}/case/m1/restart/CGRID.nc", "rb") as f:
            return treebytes(f"{ref}/out/m1"), f.read()

    def states(self, name):
        self.client.sync_local()
        defs = self.client.get_defs()
        return defs, {
            t.get_abs_node_path(): str(t.get_state())
            for t in defs.get_all_tasks()
            if t.get_abs_node_path().startswith(f"/{name}/")
        }

    def test_cycles_across_days_through_a_server_restart_match_the_runner(self):
        name = "forever"
        # A slow analysis, so that the server is stopped while a step runs; KEEP_CYCLES tidies in the suite.
        extra = "KEEP_CYCLES=2\nMAX_ACTIVE=1\n"
        outputs, restart = self.reference(extra)
        self.assertNotIn(f"first guess;20200701/{TWICEDAILY[0]}/sigf00", outputs, "KEEP_CYCLES has tidied")
        root = os.path.join(self.tmp.name, name)
        for m in MEMBERS:
            twicedailycase(root, m)
        config = twicedailyconfig(root, extra)
        with open(config) as f:
            text = f.read().replace("ANALYSIS=", "ANALYSIS=sleep 1; ")
        with open(config, "w") as f:
            f.write(text)
        out = os.path.join(root, "suite")
        subprocess.run(
            [cc.SUITE, "--config", config, TWICEDAILY[0], "--forever", "--members", "2", "--out", out, "--name", name],
            check=True,
            stdout=subprocess.DEVNULL,
        )
        self.client.load(os.path.join(out, name + ".def"))
        self.client.begin_suite(name)
        stuck = {f"/{name}/days/h00/m{m}/convert" for m in MEMBERS}
        busiest, restarted = 0, False
        deadline = time.monotonic() + TIMEOUT
        while True:
            defs, states = self.states(name)
            busy = [p for p, s in states.items() if s in ("submitted", "active")]
            busiest = max(busiest, len(busy))
            day = defs.find_abs_node(f"/{name}/days").get_repeat().value()
            if not restarted and states[f"/{name}/days/h00/m1/analyse"] == "active":
                # Stopped mid-cycle, as an operator stops it: halt, checkpoint, terminate; then started again.
                for command in ("--halt=yes", "--check_pt", "--terminate=yes"):
                    subprocess.run(
                        ["ecflow_client", f"--port={self.port}", "--host=localhost", command],
                        check=True,
                        stdout=subprocess.DEVNULL,
                    )
                self.server.wait(timeout=20)
                time.sleep(2)
                self.server, self.client = startserver(self.home, self.port, self.log)
                self.client.restart_server()
                restarted = True
                continue
            if day == 20200702 and all(states[p] == "aborted" for p in stuck) and not busy:
                break
            self.assertLess(
                time.monotonic(), deadline, f"suite {name} not at its fourth cycle in {TIMEOUT} s: {states}"
            )
            time.sleep(0.2)
        self.assertTrue(restarted, "the server was stopped mid-cycle")
        self.assertEqual(busiest, 1, "MAX_ACTIVE=1: never more than one task submitted or active")
        # The fourth cycle, 2020070300, is the second day's hour past midnight: it reads the third day's file.
        fresh = ecflow.Client("localhost", self.port)
        fresh.sync_local()
        for path in stuck:
            self.assertRegex(
                fresh.get_defs().find_abs_node(path).get_aborted_reason(),
                r"^convert - \S+/grid/2020/07/03/GRIDCRO2D_20200703.nc4 does not exist$",
            )
        expected = {p: "complete" for p in states}
        expected.update({p: "aborted" for p in stuck})
        expected.update({p.replace("/convert", f"/{s}"): "queued" for p in stuck for s in cc.STEPS[1:]})
        self.assertEqual(states, expected)
        for m in MEMBERS:
            self.assertEqual(treebytes(f"{root}/out/m{m}"), outputs, f"member {m}'s outputs")
            with open(f"{root}/case/m{m}/restart/CGRID.nc", "rb") as f:
                self.assertTrue(f.read() == restart, f"member {m}'s restart differs from the runner's")
            family = fresh.get_defs().find_abs_node(f"/{name}/days/h12/m{m}")
            self.assertTrue(labels(family)["completed"].startswith("forecast at "))
        # Each task ran the cycle its day and hour make.
        with open(f"{out}/{name}/days/h00/m2/update.1") as f:
            self.assertIn(f"{TWICEDAILY[1]} m2 update", f.read())


# Members of an ensemble that one analysis per cycle takes together.
ENSEMBLE = 3


def ensembleroot(root, days, members=ENSEMBLE, hours="12", extra=""):
    """An ensemble case under root/case (one restart per member, each its own NO2) whose members read
    met files of their own folders (case/met<M>, alike until a test breaks one), and its configuration:
    the stand-in ensemble analysis once per cycle; with hours 0,12, cycles 12 hours apart."""
    for day in days:
        subprocess.run(
            [cc.CMAQCASE, "--date", day, "--out", f"{root}/case", "--hours", hours]
            + ["--restart-time", days[0] + "12", "--members", str(members)]
            + cc.GRID,
            check=True,
            stdout=subprocess.DEVNULL,
        )
    for m in range(1, members + 1):
        os.symlink("met", f"{root}/case/met{m}")
    config = cc.writeensembleconfig(root, "case", "out")
    with open(config) as f:
        text = f.read().replace("METDIR=case/met\n", "METDIR=case/met{MEMBER}\n")
    if hours != "12":
        text = text.replace("STEP=24\n", "STEP=12\n").replace(f"{cc.FAKEFORECAST} 24", f"{cc.FAKEFORECAST} 12")
    with open(config, "w") as f:
        f.write(text + extra)
    return config


def ensembleresults(root, cycles, members=ENSEMBLE):
    """What the ensemble's cycles leave that must match the runner's: every member's restart and
    increments, and the ensemble's statistics (its rows in any order: two cycles' may come either way)."""
    names = [f"case/restart/m{m}/CGRID.nc" for m in range(1, members + 1)]
    names += [f"out/m{m}/diff/incno2.{c}" for c in cycles for m in range(1, members + 1)]
    files = {}
    for name in names:
        with open(os.path.join(root, name), "rb") as f:
            files[name] = f.read()
    with open(f"{root}/out/logs/ensemble.stats.csv") as f:
        files["ensemble.stats.csv, sorted"] = sorted(f.read().splitlines())
    return files


class EnsembleSuite(unittest.TestCase):
    """Three members, two daily cycles, one ensemble analysis per cycle as a task of the cycle's family:
    the suite leaves what cmaqgsi-cycle --members 3 leaves; a member whose convert fails holds the
    ensemble analysis, which says so, and the cycle completes alike once fixed and queued again.
    For ever, the cycle's tasks go on in each hour of the repeat's days."""

    @classmethod
    def setUpClass(cls):
        Suite.setUpClass.__func__(cls)
        cls.reference = {}

    stopserver = classmethod(Suite.stopserver.__func__)

    def runner(self, cycles, members=ENSEMBLE, hours="12", extra=""):
        """The runner's files for the cycles, on a case of its own (run once per kind of case)."""
        key = (tuple(cycles), members, hours, extra)
        if key not in self.reference:
            ref = os.path.join(self.tmp.name, f"reference{len(self.reference)}")
            config = ensembleroot(ref, sorted({c[:8] for c in cycles}), members, hours, extra)
            r = subprocess.run(
                [cc.RUNNER, "--config", config, cycles[0], cycles[-1], "--members", str(members)],
                capture_output=True,
                text=True,
            )
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.reference[key] = ensembleresults(ref, cycles, members)
        return self.reference[key]

    def assertSameFiles(self, got, expected):
        self.assertEqual(sorted(got), sorted(expected))
        for name in expected:
            self.assertTrue(got[name] == expected[name], f"{name} differs from the runner's")

    def begin(self, name, config, args):
        out = os.path.join(os.path.dirname(config), "suite")
        subprocess.run(
            [cc.SUITE, "--config", config, *args, "--out", out, "--name", name],
            check=True,
            stdout=subprocess.DEVNULL,
        )
        self.client.load(os.path.join(out, name + ".def"))
        self.client.begin_suite(name)

    def states(self, name):
        self.client.sync_local()
        defs = self.client.get_defs()
        return defs, {
            t.get_abs_node_path(): str(t.get_state())
            for t in defs.get_all_tasks()
            if t.get_abs_node_path().startswith(f"/{name}/")
        }

    def settle(self, name, done):
        """Waits until done(defs, states) holds and no task is submitted or active; the last states."""
        deadline = time.monotonic() + TIMEOUT
        while True:
            defs, states = self.states(name)
            if done(defs, states) and not any(s in ("submitted", "active") for s in states.values()):
                return states
            self.assertLess(time.monotonic(), deadline, f"suite {name} not there in {TIMEOUT} s: {states}")
            time.sleep(0.3)

    def finished(self, name):
        """Waits until every task completed, or one aborted and nothing runs any more; the states."""
        return self.settle(name, lambda defs, s: "aborted" in s.values() or set(s.values()) == {"complete"})

    def operator(self, *args):
        subprocess.run(
            ["ecflow_client", f"--port={self.client.get_port()}", "--host=localhost", *args],
            check=True,
            stdout=subprocess.DEVNULL,
        )

    def reason(self, path):
        fresh = ecflow.Client("localhost", self.client.get_port())
        fresh.sync_local()
        return fresh.get_defs().find_abs_node(path).get_aborted_reason()

    def test_the_ensemble_suite_leaves_the_runners_files(self):
        root = os.path.join(self.tmp.name, "ensemble")
        config = ensembleroot(root, [c[:8] for c in CYCLES])
        self.begin("ensemble", config, [CYCLES[0], CYCLES[-1], "--members", str(ENSEMBLE)])
        states = self.finished("ensemble")
        expected = [f"/ensemble/c{c}/m{m}/{s}" for c in CYCLES for m in range(1, ENSEMBLE + 1) for s in cc.STEPS]
        expected = [p for p in expected if not p.endswith("/analyse")]
        expected += [f"/ensemble/c{c}/{s}" for c in CYCLES for s in ("ensemble_analysis", "ensemble")]
        self.assertEqual(sorted(states), sorted(expected))
        self.assertEqual(set(states.values()), {"complete"}, states)
        self.assertSameFiles(ensembleresults(root, CYCLES), self.runner(CYCLES))
        for c in CYCLES:
            with open(f"{root}/suite/ensemble/c{c}/ensemble_analysis.1") as f:
                self.assertRegex(f.read(), rf"(?m)^\S+ {c} ensemble_analysis +[\d.]+ s  ok$")
            self.assertTrue(os.path.isfile(f"{root}/out/logs/{c}/ensemble.png"))
        # The tasks kept the run's page: every member's cell and the ensemble's done.
        with open(f"{root}/out/logs/index.html") as f:
            cells = re.findall(r'data-cycle="(\d+)" data-member="(\w+)" data-state="(\w+)"', f.read())
        members = [str(m) for m in range(1, ENSEMBLE + 1)] + ["ensemble"]
        self.assertEqual(sorted(cells), sorted((c, m, "done") for c in CYCLES for m in members))

    def test_a_member_whose_convert_fails_holds_the_ensemble_analysis_until_fixed_and_queued_again(self):
        name = "held"
        root = os.path.join(self.tmp.name, name)
        config = ensembleroot(root, [c[:8] for c in CYCLES])
        # Member 2's met file of the first cycle is broken: its own folder, the file overwritten.
        os.remove(f"{root}/case/met2")
        shutil.copytree(f"{root}/case/met", f"{root}/case/met2")
        broken = cc.metfile(f"{root}/case", CYCLES[0]).replace("/met/", "/met2/")
        with open(broken, "rb") as f:
            good = f.read()
        with open(broken, "wb") as f:
            f.write(b"not a netCDF file\n" * 100)
        self.begin(name, config, [CYCLES[0], CYCLES[-1], "--members", str(ENSEMBLE)])
        c = CYCLES[0]
        failed = f"/{name}/c{c}/m2/convert"
        converted = [f"/{name}/c{c}/m{m}/convert" for m in (1, 3)]
        states = self.settle(
            name, lambda defs, s: s[failed] == "aborted" and all(s[p] == "complete" for p in converted)
        )
        self.assertEqual(
            {p: s for p, s in states.items() if s != "queued"},
            {failed: "aborted"} | dict.fromkeys(converted, "complete"),
        )
        self.assertIn(os.path.relpath(broken, root), self.reason(failed))

        # Run by hand although a member's convert failed, the ensemble analysis aborts naming the member.
        analysis = f"/{name}/c{c}/ensemble_analysis"
        self.operator(f"--run={analysis}")
        states = self.settle(name, lambda defs, s: s[analysis] == "aborted")
        self.assertRegex(
            self.reason(analysis),
            rf"^ensemble_analysis refused - it waits for the convert of member 2 of cycle {c} \(not done",
        )
        self.assertFalse(
            [m for m in range(1, ENSEMBLE + 1) if os.path.exists(cc.memberoutputs(f"{root}/out", c, m)[1])]
        )
        self.assertEqual(states[f"/{name}/c{c}/m1/update"], "queued")

        with open(broken, "wb") as f:
            f.write(good)
        self.operator("--requeue=abort", f"/{name}/c{c}")
        states = self.finished(name)
        self.assertEqual(set(states.values()), {"complete"}, states)
        self.assertSameFiles(ensembleresults(root, CYCLES), self.runner(CYCLES))

    def test_an_ensemble_for_ever_cycles_across_days_within_the_limit(self):
        name = "ensembleforever"
        root = os.path.join(self.tmp.name, name)
        # The case's met files end with the second day: the fourth cycle, 2020070300, waits for them in vain.
        extra = "MAX_ACTIVE=2\nINPUT_WAIT=00:00\n"
        config = ensembleroot(root, ["20200701", "20200702"], 2, "0,12", extra)
        self.begin(name, config, [TWICEDAILY[0], "--forever", "--realtime", "--members", "2"])
        stuck = {f"/{name}/days/h00/m{m}/inputs" for m in (1, 2)}
        busiest = 0
        deadline = time.monotonic() + TIMEOUT
        while True:
            defs, states = self.states(name)
            busy = [p for p, s in states.items() if s in ("submitted", "active") and not p.endswith("/inputs")]
            busiest = max(busiest, len(busy))
            day = defs.find_abs_node(f"/{name}/days").get_repeat().value()
            if day == 20200702 and all(states[p] == "aborted" for p in stuck) and not busy:
                break
            self.assertFalse({p for p, s in states.items() if s == "aborted"} - stuck, states)
            self.assertLess(
                time.monotonic(), deadline, f"suite {name} not at its fourth cycle in {TIMEOUT} s: {states}"
            )
            time.sleep(0.2)
        self.assertLessEqual(busiest, 2, "MAX_ACTIVE=2 holds for the ensemble's tasks too")
        self.assertEqual(
            {p for p, s in states.items() if s != "complete"} - stuck,
            {
                f"/{name}/days/h00/{t}"
                for t in (
                    "m1/convert",
                    "m1/update",
                    "m1/forecast",
                    "m2/convert",
                    "m2/update",
                    "m2/forecast",
                    "ensemble_analysis",
                    "ensemble",
                )
            },
        )
        self.assertSameFiles(ensembleresults(root, TWICEDAILY, 2), self.runner(TWICEDAILY, 2, "0,12", extra))
        # The second day's 12 UTC cycle ran its ensemble analysis for its own cycle.
        with open(f"{root}/suite/{name}/days/h12/ensemble_analysis.1") as f:
            self.assertRegex(f.read(), rf"(?m)^\S+ {TWICEDAILY[2]} ensemble_analysis +[\d.]+ s  ok$")


class RealTime(unittest.TestCase):
    """A real-time suite: a cycle whose met file comes late waits for it and goes
    on once it is there; one whose met file never comes aborts after INPUT_WAIT
    naming it, its steps never run."""

    setUpClass = classmethod(Suite.setUpClass.__func__)
    stopserver = classmethod(Suite.stopserver.__func__)

    def test_a_cycle_waits_for_a_late_met_file_and_aborts_naming_one_that_never_comes(self):
        name = "realtime"
        root = os.path.join(self.tmp.name, name)
        for m in MEMBERS:
            twicedailycase(root, m)
        config = twicedailyconfig(root, "REALTIME_DELAY=00:00\nINPUT_WAIT=00:01\n")
        late = cc.metfile(f"{root}/case/m1", TWICEDAILY[0])
        os.rename(late, late + ".later")
        never = cc.metfile(f"{root}/case/m2", TWICEDAILY[0]).replace("METCRO3D", "METCRO2D")
        os.remove(never)
        out = os.path.join(root, "suite")
        subprocess.run(
            [cc.SUITE, "--config", config, TWICEDAILY[0], "--forever", "--realtime", "--members", "2"]
            + ["--out", out, "--name", name],
            check=True,
            stdout=subprocess.DEVNULL,
        )
        self.client.load(os.path.join(out, name + ".def"))
        self.client.begin_suite(name)
        m1, m2 = (f"/{name}/days/h12/m{m}/inputs" for m in MEMBERS)
        seen = None
        deadline = time.monotonic() + TIMEOUT
        while True:
            self.client.sync_local()
            defs = self.client.get_defs()
            state = {p: str(defs.find_abs_node(p).get_state()) for p in (m1, m2)}
            waiting = labels(defs.find_abs_node(m1))["waiting"]
            if seen is None and state[m1] == "active" and waiting:
                self.assertEqual(waiting, f"for {late} (METDIR) is missing")
                seen = time.monotonic()
            if seen is not None and time.monotonic() > seen + 3 and os.path.exists(late + ".later"):
                os.rename(late + ".later", late)
            done = str(defs.find_abs_node(f"/{name}/days/h00/m1/forecast").get_state()) == "complete"
            if done and state[m2] == "aborted":
                break
            self.assertLess(time.monotonic(), deadline, f"{state}, m1 waiting {waiting!r}")
            time.sleep(0.3)
        fresh = ecflow.Client("localhost", self.client.get_port())
        fresh.sync_local()
        defs = fresh.get_defs()
        self.assertEqual(
            defs.find_abs_node(m2).get_aborted_reason(),
            f"inputs - not there after INPUT_WAIT 00:01: {never} (METDIR) is missing",
        )
        self.assertEqual(str(defs.find_abs_node(m2.replace("inputs", "convert")).get_state()), "queued")
        self.assertEqual(labels(defs.find_abs_node(m1))["waiting"], "", "the label clears once the inputs are there")
        waited = {}
        for path in (m1, m2.replace("h12", "h00").replace("m2", "m1")):
            with open(f"{out}{path}.1") as f:
                m = re.search(
                    r"there: waited (\d+) min (\d+) s for the clock, (\d+) min (\d+) s for the inputs", f.read()
                )
            self.assertIsNotNone(m, path)
            waited[path] = (int(m[1]) * 60 + int(m[2]), int(m[3]) * 60 + int(m[4]))
        # Behind the clock, the cycles wait for no clock; the late file is waited for, the next cycle's is there.
        first, second = waited.values()
        self.assertEqual(first[0], 0)
        self.assertGreaterEqual(first[1], 3)
        self.assertEqual(second, (0, 0))
        print(f"real-time waits (clock, inputs) in s: {waited}", file=sys.stderr)


class Failures(unittest.TestCase):
    """A step command that is not found, and a job that dies before its step's first line:
    the abort says why."""

    setUpClass = classmethod(Suite.setUpClass.__func__)
    stopserver = classmethod(Suite.stopserver.__func__)

    def test_the_abort_names_what_was_not_found(self):
        cases = [  # name, edit of the configuration, edit of the suite, task that aborts, its reason
            (
                "notfound",
                ("ANALYSIS=" + cc.FAKEGSI, "ANALYSIS=cmaqgsi-nosuchtool"),
                None,
                "analyse",
                r"^analyse - sh - cmaqgsi-nosuchtool - not found$",
            ),
            (
                "norunner",
                None,
                ("CMAQGSI_CYCLE", "/nowhere/cmaqgsi-cycle"),
                "convert",
                r"^the job ended before its step did \(status 127\) - \S+/convert.job1: line \d+: "
                r"/nowhere/cmaqgsi-cycle - No such file or directory \(see its output \S+/convert.1\)$",
            ),
        ]
        for name, conf, variable, failing, reason in cases:
            with self.subTest(name):
                root = os.path.join(self.tmp.name, name)
                cc.makecase(os.path.join(root, "case"), [CYCLES[0][:8]])
                config = cc.writeconfig(root, "case", "out")
                if conf:
                    with open(config) as f:
                        text = f.read().replace(*conf)
                    with open(config, "w") as f:
                        f.write(text)
                out = os.path.join(root, "suite")
                subprocess.run(
                    [cc.SUITE, "--config", config, CYCLES[0], CYCLES[0], "--out", out, "--name", name],
                    check=True,
                    stdout=subprocess.DEVNULL,
                )
                defs = ecflow.Defs(os.path.join(out, name + ".def"))
                if variable:
                    defs.find_suite(name).add_variable(*variable)
                self.client.load(defs)
                self.client.begin_suite(name)
                task = f"/{name}/c{CYCLES[0]}/{failing}"
                deadline = time.monotonic() + TIMEOUT
                while True:
                    self.client.sync_local()
                    node = self.client.get_defs().find_abs_node(task)
                    if str(node.get_state()) == "aborted":
                        break
                    self.assertLess(time.monotonic(), deadline, f"{task} is {node.get_state()}")
                    time.sleep(0.3)
                fresh = ecflow.Client("localhost", self.client.get_port())
                fresh.sync_local()
                self.assertRegex(fresh.get_defs().find_abs_node(task).get_aborted_reason(), reason)


class WhiteList(unittest.TestCase):
    """The server's white list as the suite doc's recipe writes it: its user
    commands the server, another user may look but not change anything."""

    def test_another_user_reads_and_may_not_change(self):
        if os.getuid() != 0 or not shutil.which("runuser"):
            self.skipTest("needs root and runuser to send a command as another user")
        with tempfile.TemporaryDirectory(prefix="ecflow-whitelist-") as home:
            os.chmod(home, 0o755)
            port = freeport()
            me = pwd.getpwuid(os.getuid()).pw_name
            with open(os.path.join(home, f"{socket.gethostname()}.{port}.ecf.lists"), "w") as f:
                f.write(f"4.4.14\n{me}\n-*\n")
            with open(os.path.join(home, "server.out"), "w") as log:
                server, client = startserver(home, port, log)
                try:
                    client.restart_server()

                    def other(command):
                        return subprocess.run(
                            ["runuser", "-u", "nobody", "--", "env", f"ECF_PORT={port}", "ECF_HOST=localhost"]
                            + ["ecflow_client", command],
                            capture_output=True,
                            text=True,
                        )

                    refused = other("--halt=yes")
                    self.assertNotEqual(refused.returncode, 0)
                    self.assertIn("User nobody has no *write* access", refused.stdout + refused.stderr)
                    self.assertEqual(other("--get_state").returncode, 0)
                    self.assertEqual(other("--server_version").returncode, 0)
                    client.sync_local()
                    self.assertEqual(str(client.get_defs().get_server_state()), "RUNNING")
                finally:
                    cc.stopserver(client, server)


class Refusals(unittest.TestCase):
    """What cmaqgsi-suite refuses to write, with the line that says why (status 2, nothing written)."""

    def test_refused_settings_and_command_lines(self):
        cases = [  # added settings, arguments after --config FILE, words of the refusal
            ("BATCH_DIRECTIVES=-q normal\n", [CYCLES[0], "--batch", "slurm"], "-q is not an sbatch option"),
            ("BATCH_DIRECTIVES=--output=x\n", [CYCLES[0], "--batch", "slurm"], "the suite sets --output itself"),
            (
                "BATCH_DIRECTIVES=--ntasks=4\n",
                [CYCLES[0], "--batch", "slurm"],
                "set BATCH_TASKS (or BATCH_<STEP>_TASKS)",
            ),
            ("BATCH_DIRECTIVES=--comment='a'\n", [CYCLES[0], "--batch", "slurm"], "no quotes, blanks or %"),
            ("BATCH_ANALYZE_TASKS=64\n", [CYCLES[0]], "BATCH_ANALYZE_TASKS names no step the suite runs as a job"),
            ("STEP=5\n", ["--forever"], "STEP must divide 24 hours, not 5"),
            (
                "BATCH_TIME={HH}:00:00\n",
                ["--forever", "--batch", "slurm"],
                "with --forever a batch setting may hold only {STEP} and {MEMBER}",
            ),
            ("", [CYCLES[1], "--forever"], "give LAST, or --forever"),
            ("", [], "give LAST, or --forever"),
            ("MAX_ACTIVE=0\n", [CYCLES[1]], "MAX_ACTIVE must be a whole number of tasks, at least 1, not 0"),
            ("INPUT_WAIT=90\n", ["--forever", "--realtime"], "INPUT_WAIT must be HH:MM, not 90"),
        ]
        for extra, args, words in cases:
            with self.subTest(extra=extra, args=args):
                self.assertrefused(cc.writeconfig, extra, args, words)

    def assertrefused(self, writeconfig, extra, args, words):
        """The suite writer refuses the configuration with these settings added, writing nothing."""
        with tempfile.TemporaryDirectory(prefix="ecflow-refused-") as root:
            config = writeconfig(root, "case", "out")
            with open(config, "a") as f:
                f.write(extra)
            out = os.path.join(root, "suite")
            r = subprocess.run(
                [cc.SUITE, "--config", config, CYCLES[0], *args, "--out", out], capture_output=True, text=True
            )
            self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
            self.assertIn(words, r.stderr)
            self.assertFalse(os.path.exists(os.path.join(out, "cmaqgsi.def")))

    def test_refused_ensemble_settings(self):
        cases = [  # the configuration's kind, added settings, arguments after FIRST, words of the refusal
            ("ensemble", "", [CYCLES[0]], "give --members"),
            (
                "ensemble",
                "",
                [CYCLES[0], "--members", "1"],
                "ENSEMBLE_ANALYSIS analyses every member at once: give --members N (at least 2)",
            ),
            (
                "ensemble",
                "BATCH_ACCOUNT=project{MEMBER}\n",
                ["--forever", "--members", "3", "--batch", "slurm"],
                "BATCH_ACCOUNT holds {MEMBER} and the ensemble_analysis task runs for every member: "
                "set BATCH_ENSEMBLE_ANALYSIS_ACCOUNT",
            ),
            (
                "members' own",
                "BATCH_ENSEMBLE_ANALYSIS_TASKS=8\n",
                [CYCLES[0]],
                "BATCH_ENSEMBLE_ANALYSIS_TASKS names no step the suite runs as a job",
            ),
        ]
        for kind, extra, args, words in cases:
            with self.subTest(extra=extra, args=args):
                self.assertrefused(cc.writeensembleconfig if kind == "ensemble" else cc.writeconfig, extra, args, words)


class Clock(unittest.TestCase):
    """The inputs wait on a clock of the test's: no earlier than the cycle plus
    REALTIME_DELAY, at once behind the clock, at most INPUT_WAIT for the inputs."""

    def test_the_wait_follows_the_clock(self):
        sys.path.insert(0, cc.PACKAGE)
        from cmaqgsi import config as configuration, ecflowtask, inputwait, plan

        class Told(ecflowtask.Task):
            """The task's labels, kept here rather than told to a server."""

            told: list

            def label(self, name, text):
                self.told = getattr(self, "told", []) + [text]

        # The wait reads the configuration's relative paths from its folder, as the task does.
        self.addCleanup(os.chdir, os.getcwd())
        with tempfile.TemporaryDirectory(prefix="realtime-clock-") as root:
            cc.makecase(os.path.join(root, "case"), [CYCLES[0][:8]])
            path = cc.writeconfig(root, "case", "out")
            cycle = plan.cycletime(CYCLES[0])
            start = datetime.datetime(2020, 7, 1, 12, 10)
            cases = [  # settings, the clock at the start, file removed, outcome, seconds slept
                ({"REALTIME_DELAY": "01:30"}, start, None, True, 80 * 60),
                ({"REALTIME_DELAY": "01:30"}, start + datetime.timedelta(days=3), None, True, 0),
                ({"INPUT_WAIT": "00:02"}, start, "METCRO2D", False, 120),
            ]
            for settings, now, removed, outcome, slept in cases:
                with self.subTest(settings=settings, now=now, removed=removed):
                    os.chdir(root)
                    s = configuration.readconfig(path, cc.APPS)
                    s.update(settings)
                    p = plan.plan(s, cycle, None)
                    gone = next(f for f, _ in p.metfiles if removed and removed in f) if removed else None
                    if gone:
                        os.rename(gone, gone + ".aside")
                    clock = [now]
                    naps = []

                    def sleep(seconds):
                        naps.append(seconds)
                        clock[0] += datetime.timedelta(seconds=seconds)

                    reason = os.path.join(root, "reason")
                    task = Told(reason)
                    try:
                        got = inputwait.waitfor(s, p, task, lambda: clock[0], sleep)
                    finally:
                        if gone:
                            os.rename(gone + ".aside", gone)
                    self.assertEqual(got, outcome)
                    self.assertAlmostEqual(sum(naps), slept)
                    if slept and outcome:
                        self.assertEqual(task.told[0], "for the clock: starts at 2020-07-01 13:30 UTC")
                    if not outcome:
                        with open(reason) as f:
                            self.assertIn(f"{os.path.basename(gone)} (METDIR) is missing", f.read())


if __name__ == "__main__":
    unittest.main()
