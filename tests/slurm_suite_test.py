"""The suite that cmaqgsi-suite --batch slurm writes, run by a real ecFlow
server whose tasks are jobs of a throw-away Slurm cluster on this host. The
server is started without SLURM_CONF: the suite's own commands name the
cluster. Each case is judged against a plain cmaqgsi-cycle run of the same
cycles: the restart and the increment files must be byte-identical.

The update is stopped at a chosen moment by the fault-injection library
(the updater paused just before it syncs the restart it has written, the
journal on disk), never by timing: a test waits for the pause, then kills."""

import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cyclecase as cc  # noqa: E402
import slurmcluster  # noqa: E402

try:
    import ecflow
except ImportError:
    sys.exit("python3-ecflow is missing (bash scripts/setup installs it)")
for tool in ("ecflow_server", "ecflow_client", "munged", "mungekey", "slurmctld", "slurmd", "sbatch"):
    if not shutil.which(tool, path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin"):
        sys.exit(f"{tool} is missing (bash scripts/setup installs it)")
os.environ["PATH"] += ":/usr/sbin:/sbin"

FAULTLIB = os.environ["FAULTLIB"]
TAMSEL2 = os.environ["TAMSEL2"]
CYCLES = cc.CYCLES[:2]
TIMEOUT = 180

# The updater, its file changes logged; armed by a file pause.<cycle> beside
# the restart holding a call number, it stops before that call until the
# file release is there.
WRAPPER = f"""#!/bin/sh
dir=$(dirname "$CMAQRESTART")
export LD_PRELOAD={FAULTLIB} FAULT_LOG="$dir/faults.$GSIDATE.log"
if [ -f "$dir/pause.$GSIDATE" ]; then
  export FAULT_AT=$(cat "$dir/pause.$GSIDATE") FAULT_MODE=delay FAULT_RELEASE="$dir/release" \\
         FAULT_DELAY_MAX=600 FAULT_COUNT_FILE="$dir/count.$GSIDATE"
  rm "$dir/pause.$GSIDATE"
fi
exec {TAMSEL2} "$@"
"""


def readbytes(path):
    with open(path, "rb") as f:
        return f.read()


def readtext(path):
    with open(path, errors="replace") as f:
        return f.read()


def makeroot(root, members):
    """Cases of the members and a configuration whose updater is the wrapper."""
    for m in members:
        cc.makecase(os.path.join(root, f"case/m{m}"), [c[:8] for c in CYCLES])
    os.makedirs(root, exist_ok=True)
    wrapper = os.path.join(root, "tamsel2_wrapped")
    with open(wrapper, "w") as f:
        f.write(WRAPPER)
    os.chmod(wrapper, 0o755)
    config = cc.writeconfig(root, "case/m{MEMBER}", "out/m{MEMBER}")
    with open(config) as f:
        text = f.read().replace("UPDATER=tamsel2", f"UPDATER={wrapper}")
    with open(config, "w") as f:
        f.write(
            text + "BATCH_TIME=00:10:00\nBATCH_TASKS=1\nBATCH_ANALYSE_TASKS=2\nBATCH_DIRECTIVES=--nodes=1\n"
            "LATE_SUBMITTED=00:05\nLATE_ACTIVE=00:20\n"
        )
    return config


def results(root, member):
    """What the cycles leave that must match the runner's: restart and increments."""
    files = [f"case/m{member}/restart/CGRID.nc"] + [f"out/m{member}/diff/incno2.{c}" for c in CYCLES]
    return {name.replace(f"m{member}", "mM"): readbytes(os.path.join(root, name)) for name in files}


class SlurmSuite(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="slurm-suite-")
        cls.addClassCleanup(cls.tmp.cleanup)
        cls.cluster = slurmcluster.SlurmCluster(os.path.join(cls.tmp.name, "slurm"))
        os.mkdir(cls.cluster.folder)
        cls.cluster.__enter__()
        cls.addClassCleanup(cls.cluster.down)
        cls.startserver()

        # The reference: the runner alone, through the same wrapper (logging only).
        ref = os.path.join(cls.tmp.name, "reference")
        config = makeroot(ref, [1])
        r = subprocess.run(
            [cc.RUNNER, "--config", config, CYCLES[0], CYCLES[-1], "--member", "1"], capture_output=True, text=True
        )
        assert r.returncode == 0, r.stdout + r.stderr
        cls.reference = results(ref, 1)
        # The call the updater is paused at: the restart's sync, its new values written and the journal on disk.
        log = readtext(f"{ref}/case/m1/restart/faults.{CYCLES[0]}.log").splitlines()
        cls.pauseat = next(
            int(line.split()[0])
            for line in log
            if line.split()[1] == "fdatasync" and line.endswith("/restart/CGRID.nc")
        )

    def tearDown(self):
        # SLURM_SUITE_KEEP=DIR keeps each case's folder, the server's log and Slurm's job record for a look.
        keep = os.environ.get("SLURM_SUITE_KEEP")
        if keep:
            shutil.copytree(
                self.tmp.name,
                os.path.join(keep, self.id().rsplit(".", 1)[1]),
                symlinks=True,
                ignore=shutil.ignore_patterns("spool", "munge"),
                dirs_exist_ok=True,
            )

    @classmethod
    def startserver(cls):
        home = os.path.join(cls.tmp.name, "ecf_home")
        os.mkdir(home)
        cls.serverlog = os.path.join(home, "server.out")
        out = open(cls.serverlog, "w")
        cls.addClassCleanup(out.close)
        # Nothing of Slurm in the server's environment: the suite's commands name the cluster.
        env = {k: v for k, v in os.environ.items() if not k.startswith("SLURM")}
        env.update(ECF_HOME=home, ECF_TIMEOUT="60")
        for _ in range(5):
            port = slurmcluster.freeports(1)[0]
            cls.server = subprocess.Popen(
                ["ecflow_server", f"--port={port}"], cwd=home, stdout=out, stderr=subprocess.STDOUT, env=env
            )
            cls.client = ecflow.Client("localhost", port)
            deadline = time.monotonic() + 30
            while cls.server.poll() is None and time.monotonic() < deadline:
                try:
                    cls.client.ping()
                    break
                except RuntimeError:
                    time.sleep(0.2)
            else:
                cls.server.kill()
                cls.server.wait()
                continue
            break
        else:
            raise RuntimeError("no ecflow_server came up")
        cls.port = port
        cls.home = home
        cls.addClassCleanup(cls.stopserver)
        cls.client.restart_server()

    @classmethod
    def stopserver(cls):
        cc.stopserver(cls.client, cls.server)

    def setUp(self):
        # Jobs of a test that failed must not run into the next one.
        self.cluster.query(["scancel", "--user", os.environ.get("USER") or "root"])

    def begin(self, name, members, before=None):
        """Writes the cases and the Slurm suite, loads and begins it; returns its folder."""
        root = os.path.join(self.tmp.name, name)
        config = makeroot(root, members)
        if before:
            before(root)
        out = os.path.join(root, "suite")
        args = [
            cc.SUITE,
            "--config",
            config,
            CYCLES[0],
            CYCLES[-1],
            "--out",
            out,
            "--name",
            name,
            "--batch",
            "slurm",
            "--members",
            str(len(members)),
        ]
        subprocess.run(args, check=True, stdout=subprocess.DEVNULL, env=self.cluster.env)
        self.client.load(os.path.join(out, name + ".def"))
        self.client.begin_suite(name)
        return root

    def states(self, name):
        self.client.sync_local()
        return {
            t.get_abs_node_path(): str(t.get_state())
            for t in self.client.get_defs().get_all_tasks()
            if t.get_abs_node_path().startswith(f"/{name}/")
        }

    def waitfor(self, what, ready, timeout=TIMEOUT):
        deadline = time.monotonic() + timeout
        while True:
            value = ready()
            if value:
                return value
            self.assertLess(
                time.monotonic(),
                deadline,
                f"{what} not seen in {timeout} s; slurmctld:\n" + self.cluster.tail("slurmctld.log"),
            )
            time.sleep(0.3)

    def state(self, path):
        self.client.sync_local()
        return str(self.client.get_defs().find_abs_node(path).get_state())

    def complete(self, name):
        self.waitfor(f"suite {name} complete", lambda: set(self.states(name).values()) == {"complete"})

    def assertMatchesRunner(self, root, members):
        for m in members:
            got = results(root, m)
            for file, data in self.reference.items():
                self.assertTrue(got[file] == data, f"member {m}: {file} differs from the runner's")

    def paused(self, root, member):
        """Arms the pause in a member's first update; a waiter for the paused updater."""
        with open(f"{root}/case/m{member}/restart/pause.{CYCLES[0]}", "w") as f:
            f.write(str(self.pauseat))
        count = f"{root}/case/m{member}/restart/count.{CYCLES[0]}"

        def atpause():
            try:
                return readtext(count).strip() == str(self.pauseat)
            except OSError:
                return False

        return atpause

    def jobid(self, root, task):
        return readtext(f"{root}/suite{task}.job1.slurm").strip().split(";")[0]

    def test_suite_through_slurm_matches_the_runner(self):
        members = [1, 2, 3]
        root = self.begin("whole", members)
        self.complete("whole")
        self.assertEqual(len(self.states("whole")), len(CYCLES) * len(members) * len(cc.STEPS))
        self.assertMatchesRunner(root, members)
        # Every task ran as a Slurm job, in the configuration's folder, with its resources.
        jobs = readtext(self.cluster.path("jobcomp.txt"))
        for c in CYCLES:
            for m in members:
                task = f"/whole/c{c}/m{m}/update"
                output = readtext(f"{root}/suite{task}.1")
                self.assertRegex(output, rf"attempt: task {task} try 1, job {self.jobid(root, task)} start 0 on ")
                self.assertTrue(
                    f"JobId={self.jobid(root, task)} UserId" in jobs
                    and f"Name=12up{m}.whole.c{c} JobState=COMPLETED" in jobs,
                    task,
                )
        # What a default squeue shows of a job's name (8 characters) tells cycle hour, step and member apart.
        names = [f"12{s}{m}.whole.c{c}"[:8] for m in members for s in ("cv", "an", "up", "fc")]
        self.assertEqual(len(set(names)), len(names))
        # The analysis has its own tasks; every job the extra directive.
        for step, tasks in (("convert", 1), ("analyse", 2), ("update", 1)):
            job = readtext(f"{root}/suite/whole/c{CYCLES[0]}/m1/{step}.job1")
            self.assertIn(f"#SBATCH --chdir={root}\n", job)
            self.assertIn(f"#SBATCH --time=00:10:00\n#SBATCH --ntasks={tasks}\n#SBATCH --nodes=1\n", job)
            self.assertRegex(jobs, rf"JobId={self.jobid(root, f'/whole/c{CYCLES[0]}/m1/{step}')} .* ProcCnt={tasks} ")
        with open(os.path.join(self.tmp.name, "whole.state"), "w") as f:
            f.write(
                subprocess.run(
                    ["ecflow_client", f"--port={self.port}", "--host=localhost", "--get_state=/whole"],
                    capture_output=True,
                    text=True,
                ).stdout
            )

    def test_an_ensemble_suite_through_slurm_matches_the_runner(self):
        members = 3

        def ensembleroot(root):
            os.makedirs(root)
            cc.makeensemblecase(os.path.join(root, "case"), [c[:8] for c in CYCLES], members)
            config = cc.writeensembleconfig(root, "case", "out")
            with open(config, "a") as f:
                f.write(
                    "BATCH_TIME=00:10:00\nBATCH_TASKS=1\nBATCH_ENSEMBLE_ANALYSIS_TASKS=2\nBATCH_DIRECTIVES=--nodes=1\n"
                )
            return config

        def files(root):
            names = [f"case/restart/m{m}/CGRID.nc" for m in range(1, members + 1)]
            names += [f"out/m{m}/diff/incno2.{c}" for c in CYCLES for m in range(1, members + 1)]
            return {name: readbytes(os.path.join(root, name)) for name in names}

        ref = os.path.join(self.tmp.name, "ensemble-reference")
        r = subprocess.run(
            [cc.RUNNER, "--config", ensembleroot(ref), CYCLES[0], CYCLES[-1], "--members", str(members)],
            capture_output=True,
            text=True,
        )
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        name = "ensemble"
        root = os.path.join(self.tmp.name, name)
        config = ensembleroot(root)
        out = os.path.join(root, "suite")
        subprocess.run(
            [cc.SUITE, "--config", config, CYCLES[0], CYCLES[-1], "--out", out, "--name", name]
            + ["--batch", "slurm", "--members", str(members)],
            check=True,
            stdout=subprocess.DEVNULL,
            env=self.cluster.env,
        )
        self.client.load(os.path.join(out, name + ".def"))
        self.client.begin_suite(name)
        self.complete(name)
        expected = files(ref)
        got = files(root)
        for file, data in expected.items():
            self.assertTrue(got[file] == data, f"{file} differs from the runner's")
        # The ensemble's tasks ran as jobs of their own names, the analysis with its own tasks.
        jobs = readtext(self.cluster.path("jobcomp.txt"))
        for c in CYCLES:
            for step, short, tasks in (("ensemble_analysis", "ea", 2), ("ensemble", "en", 1)):
                job = self.jobid(root, f"/{name}/c{c}/{step}")
                self.assertRegex(
                    jobs, rf"JobId={job} .*Name=12{short}.{name}.c{c} JobState=COMPLETED .* ProcCnt={tasks} "
                )
            self.assertTrue(os.path.isfile(f"{root}/out/logs/{c}/ensemble.png"), "the ensemble's map")

    def test_a_killed_update_aborts_and_a_requeue_restores_the_restart(self):
        root = self.begin("killed", [1])
        task = f"/killed/c{CYCLES[0]}/m1/update"
        atpause = self.paused(root, 1)
        self.waitfor("the paused update", atpause)
        self.assertTrue(os.path.isfile(f"{root}/case/m1/restart/CGRID.nc.no2undo"), "the journal is on disk")
        self.client.kill(task)
        self.waitfor("the killed task aborted", lambda: self.state(task) == "aborted")
        first = readtext(f"{root}/suite{task}.1")
        self.assertIn("STOPPED by SIGTERM", first)
        self.client.requeue(task, "abort")
        self.complete("killed")
        self.assertMatchesRunner(root, [1])
        logs = f"{root}/out/m1/logs/{CYCLES[0]}/m1"
        self.assertIn("restart file restored from the journal of an interrupted run", readtext(f"{logs}/update.2.log"))
        self.assertNotIn("restored", readtext(f"{logs}/update.1.log"))
        # The killed attempt's job output is kept beside the new one.
        self.assertEqual(readtext(f"{root}/suite{task}.1.1"), first)

    def test_a_job_cancelled_while_pending_is_aborted_by_the_status_command(self):
        nodes = ",".join(slurmcluster.NODES)
        self.cluster.query(["scontrol", "update", f"nodename={nodes}", "state=drain", "reason=test"])
        try:
            root = self.begin("pending", [1])
            task = f"/pending/c{CYCLES[0]}/m1/convert"
            job = self.waitfor(
                "the job id", lambda: os.path.isfile(f"{root}/suite{task}.job1.slurm") and self.jobid(root, task)
            )
            family = f"/pending/c{CYCLES[0]}"
            # Pending: asked, the job is there and the task stays submitted.
            self.client.status(family)
            stat = f"{root}/suite{task}.job1.stat"
            self.waitfor("the status", lambda: os.path.isfile(stat) and "PENDING" in readtext(stat))
            self.assertEqual(self.state(task), "submitted")
            self.cluster.query(["scancel", job])
            self.client.status(family)
            self.waitfor("the task aborted", lambda: self.state(task) == "aborted")
            self.assertIn(f"Slurm job {job}: CANCELLED", readtext(stat))
        finally:
            self.cluster.query(["scontrol", "update", f"nodename={nodes}", "state=resume"])
        self.client.requeue(task, "abort")
        self.complete("pending")
        self.assertMatchesRunner(root, [1])

    def test_a_job_on_a_lost_node_is_requeued_and_adopted(self):
        root = self.begin("lost", [1])
        task = f"/lost/c{CYCLES[0]}/m1/update"
        atpause = self.paused(root, 1)
        self.waitfor("the paused update", atpause)
        job = self.jobid(root, task)
        node = self.cluster.query(["squeue", "-h", "-j", job, "-o", "%N"]).stdout.strip()
        self.assertIn(node, slurmcluster.NODES)
        try:
            self.cluster.losenode(node, job)
            self.complete("lost")
        finally:
            self.cluster.startslurmd(node)
        self.assertMatchesRunner(root, [1])
        output = readtext(f"{root}/suite{task}.1")
        # Both attempts of the one job, the lost one's lines kept.
        self.assertRegex(output, rf"attempt: task {task} try 1, job {job} start 0 on ")
        self.assertRegex(output, rf"attempt: task {task} try 1, job {job} start 1 on ")
        logs = f"{root}/out/m1/logs/{CYCLES[0]}/m1"
        self.assertIn("restart file restored from the journal of an interrupted run", readtext(f"{logs}/update.2.log"))
        self.assertNotIn("zombie", readtext(os.path.join(self.home, f"{os.uname().nodename}.{self.port}.ecf.log")))
        self.waitfor(
            "the node back",
            lambda: self.cluster.query(["srun", "-w", node, "true"], timeout=60).returncode == 0,
            timeout=60,
        )

    def test_a_forecast_requeued_after_its_model_part_is_refused_not_run_twice(self):
        def holdforecast(root):
            # The first forecast holds on once the model has moved the restart on.
            config = os.path.join(root, "cycle.conf")
            held = os.path.join(root, "forecast.held")
            text = readtext(config).replace(
                f"FORECAST={cc.FAKEFORECAST} 24",
                f"FORECAST={cc.FAKEFORECAST} 24 && if [ ! -e {held} ]; then touch {held}; sleep 600; fi",
            )
            with open(config, "w") as f:
                f.write(text)

        root = self.begin("requeued", [1], before=holdforecast)
        task = f"/requeued/c{CYCLES[0]}/m1/forecast"
        self.waitfor("the held forecast", lambda: os.path.exists(os.path.join(root, "forecast.held")), timeout=TIMEOUT)
        restart = f"{root}/case/m1/restart/CGRID.nc"
        forecast = readbytes(restart)
        job = self.jobid(root, task)
        node = self.cluster.query(["squeue", "-h", "-j", job, "-o", "%N"]).stdout.strip()
        try:
            # Slurm requeues the job of the lost node; its re-run finds the forecast begun and the restart moved on.
            self.cluster.losenode(node, job)
            self.waitfor("the re-run forecast aborted", lambda: self.state(task) == "aborted")
        finally:
            self.cluster.startslurmd(node)
        # The operator's requeue after an abort: refused again, nothing forecast twice.
        self.client.requeue(task, "abort")
        self.waitfor("the requeued task aborted", lambda: self.state(task) == "aborted")
        fresh = ecflow.Client("localhost", self.port)
        fresh.sync_local()
        reason = fresh.get_defs().find_abs_node(task).get_aborted_reason()
        self.assertIn(f"forecast refused - a forecast of cycle {CYCLES[0]} was begun on the restart", reason)
        self.assertIn("it may have been forecast", reason)
        self.assertEqual(readbytes(restart), forecast, "the restart is forecast once")
        self.assertEqual(self.state(f"/requeued/c{CYCLES[1]}/m1/convert"), "queued")
        self.waitfor(
            "the node back",
            lambda: self.cluster.query(["srun", "-w", node, "true"], timeout=60).returncode == 0,
            timeout=60,
        )

    def example(self, root, prefix):
        """The example configuration and its case under root, made by the installed tools."""
        os.makedirs(root)
        with open(os.path.join(root, "cycle.conf"), "w") as f:
            subprocess.run([f"{prefix}/bin/cmaqgsi-cycle", "--example-config"], check=True, stdout=f)
        subprocess.run(
            [f"{prefix}/bin/cmaqgsi-case", "--date", "20200701", "--out", f"{root}/case"]
            + ["--hours", "12,13,14", "--restart-time", "2020070112"],
            check=True,
            stdout=subprocess.DEVNULL,
        )
        return os.path.join(root, "cycle.conf")

    def test_the_example_configuration_cycles_for_ever_in_real_time_under_slurm(self):
        prefix = os.path.join(self.tmp.name, "installed")
        subprocess.run(
            ["cmake", "--install", os.path.dirname(cc.APPS), "--prefix", prefix], check=True, stdout=subprocess.DEVNULL
        )
        cycles = ["2020070112", "2020070113", "2020070114"]
        ref = os.path.join(self.tmp.name, "example-reference")
        config = self.example(ref, prefix)
        # By hand, as the example's user runs it: the installed tools on PATH.
        env = {**os.environ, "PATH": f"{prefix}/bin:" + os.environ["PATH"]}
        r = subprocess.run(
            [f"{prefix}/bin/cmaqgsi-cycle", "--config", config, cycles[0], cycles[-1]],
            capture_output=True,
            text=True,
            env=env,
        )
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        name = "example"
        root = os.path.join(self.tmp.name, name)
        config = self.example(root, prefix)
        out = os.path.join(root, "suite")
        subprocess.run(
            [f"{prefix}/bin/cmaqgsi-suite", "--config", config, cycles[0], "--forever", "--realtime"]
            + ["--out", out, "--name", name, "--batch", "slurm"],
            check=True,
            stdout=subprocess.DEVNULL,
            env=self.cluster.env,
        )
        # The case has the met records of three cycles: the fourth's hour is held.
        defs = ecflow.Defs(os.path.join(out, name + ".def"))
        defs.find_abs_node(f"/{name}/days/h15").add_defstatus(ecflow.DState.suspended)
        self.client.load(defs)
        self.client.begin_suite(name)
        hours = [f"/{name}/days/h{c[8:]}/" for c in cycles]

        def done():
            states = self.states(name)
            ours = [s for p, s in states.items() if p.startswith(tuple(hours))]
            return "aborted" in states.values() or set(ours) == {"complete"}

        self.waitfor("the example suite's three cycles", done)
        fresh = ecflow.Client("localhost", self.port)
        fresh.sync_local()
        reasons = {
            t.get_abs_node_path(): t.get_aborted_reason()
            for t in fresh.get_defs().get_all_tasks()
            if str(t.get_state()) == "aborted" and t.get_abs_node_path().startswith(f"/{name}/")
        }
        self.assertEqual(reasons, {})
        for path in ["case/restart/CGRID.nc"] + [f"case/diff/incno2.{c}" for c in cycles]:
            self.assertTrue(readbytes(f"{root}/{path}") == readbytes(f"{ref}/{path}"), f"{path} differs")
        for hour in hours:
            # The step ran as a Slurm job with the installed tools first on its PATH, as its header sets it.
            job = readtext(f"{out}{hour}analyse.job1")
            self.assertIn(f"export PATH={prefix}/bin:/usr/local/bin:/usr/bin:/bin\n", job)
            self.assertTrue(os.path.isfile(f"{out}{hour}analyse.job1.slurm"))
            # The wait for the inputs ran on the server's host, no Slurm job; behind the clock, at once.
            self.assertFalse(os.path.exists(f"{out}{hour}inputs.job1.slurm"))
            self.assertRegex(readtext(f"{out}{hour}inputs.1"), r"inputs +there: waited 0 min 00 s for the clock")


if __name__ == "__main__":
    unittest.main()
