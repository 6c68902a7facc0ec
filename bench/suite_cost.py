"""What the suite costs beyond the programs, on the small test grid.

    /usr/bin/python3 bench/suite_cost.py BUILD [--members 16] [--before PACKAGE_PARENT]
    /usr/bin/python3 bench/suite_cost.py BUILD --against-shell [--rounds 5] [--before PACKAGE_PARENT]

With --against-shell, in interleaved rounds (medians and min-max of the
per-round ratios): cmaqgsi-cycle over 3 cycles against a shell script that
runs the same commands with the same environment (wall and CPU time, the
programs' included), and the CPU per task of a suite whose steps are all done
against the same suite of plain shell tasks (ecFlow's own head and tail, no
step). Without it:

Runs MEMBERS members x 2 cycles (with QUICKLOOK) three ways and prints the
wall time of each: cmaqgsi-cycle alone (two members at a time, as many as the
machine has CPUs for), the ecFlow suite on the server's host, and the suite as
jobs of a throw-away Slurm cluster. Then the suite's own cost per task: one
member's chain of 2 x 6 cycles whose steps are all marked done, so each task
runs the header, the runner and the clients but no program (no quick look
either); its wall time per
task (ecFlow's own passes included) and the CPU time of the jobs per task
(the server's reaped children). With --before, the same is run with the
package found under that folder (an older cmaqgsi, e.g. unpacked from git),
for comparison; its suite has no --batch, so its Slurm run is left out.
"""

import argparse
import os
import resource
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(os.path.dirname(HERE), "tests")


def setenv(build):
    os.environ.update(
        CMAQGSI_APPS=f"{build}/apps",
        CMAQCASE=f"{build}/tools/cmaqcase",
        FAKEGSI=f"{build}/tools/fakegsi",
        FAKEFORECAST=f"{build}/tools/fakeforecast",
        SMALL_CONVERTER=f"{build}/tests/pelgrane2020_small",
    )
    os.environ["PATH"] += ":/usr/sbin:/sbin"


def tools(build, before):
    """(label, older package or None, runner, suite writer): the build's, then an older package's if given."""
    yield "after", None, f"{build}/apps/cmaqgsi-cycle", f"{build}/apps/cmaqgsi-suite"
    if before is not None:
        yield "before", before, f"{before}/apps/cmaqgsi-cycle", f"{before}/apps/cmaqgsi-suite"


def makeroot(cc, root, members, cycles, quicklook=True):
    cc.makecase(f"{root}/case/m1", [c[:8] for c in cycles])
    for m in range(2, members + 1):
        shutil.copytree(f"{root}/case/m1", f"{root}/case/m{m}")
    config = cc.writeconfig(root, "case/m{MEMBER}", "out/m{MEMBER}")
    with open(config, "a") as f:
        f.write(f"QUICKLOOK={'yes' if quicklook else 'no'}\nBINDIR={os.environ['CMAQGSI_APPS']}\n")
    return config


class Server:
    def __init__(self, folder, slurmfree=True):
        import ecflow

        sys.path.insert(0, TESTS)
        import slurmcluster

        self.home = os.path.join(folder, "ecf_home")
        os.makedirs(self.home)
        env = {k: v for k, v in os.environ.items() if not (slurmfree and k.startswith("SLURM"))}
        env.update(ECF_HOME=self.home, ECF_TIMEOUT="60")
        self.port = slurmcluster.freeports(1)[0]
        self.proc = subprocess.Popen(
            ["ecflow_server", f"--port={self.port}"],
            cwd=self.home,
            env=env,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.STDOUT,
        )
        self.client = ecflow.Client("localhost", self.port)
        for _ in range(150):
            try:
                self.client.ping()
                break
            except RuntimeError:
                time.sleep(0.2)
        self.client.restart_server()

    def children_cpu(self):
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[13]) + int(fields[14])) / os.sysconf("SC_CLK_TCK")

    def run(self, defpath, name):
        self.client.load(defpath)
        started = time.monotonic()
        self.client.begin_suite(name)
        while True:
            self.client.sync_local()
            states = {
                str(t.get_state())
                for t in self.client.get_defs().get_all_tasks()
                if t.get_abs_node_path().startswith(f"/{name}/")
            }
            if states == {"complete"}:
                return time.monotonic() - started
            if "aborted" in states:
                raise RuntimeError(f"suite {name}: a task aborted")
            time.sleep(0.1)

    def stop(self):
        self.client.halt_server()
        self.client.terminate_server()
        self.proc.wait()


def shellscript(package, apps, config, cycles, path):
    """A shell script that runs, cycle after cycle, the commands the runner runs, with the
    environment the runner gives them, each one's output appended to one log: the same
    12 programs without the runner's checks, locks and marks."""
    sys.path.insert(0, package)
    from cmaqgsi.config import readconfig
    from cmaqgsi.plan import cycletime, plan
    from cmaqgsi.steps import BYNAME

    sys.path.remove(package)
    settings = readconfig(config, apps)
    lines = ["set -e", f"cd {shlex.quote(os.path.dirname(config))}"]
    for cycle in cycles:
        p = plan(settings, cycletime(cycle), None)
        for name, command in p.commands.items():
            for folder, _ in BYNAME[name].folders(p):
                lines.append(f"mkdir -p {shlex.quote(folder)}")
            env = " ".join(f"{k}={shlex.quote(v)}" for k, v in p.env.items())
            lines.append(f"{env} {shlex.join(command)} >>shell.log 2>&1")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def timed(command, cwd):
    """Wall and CPU seconds (its waited-for children included) of one run."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    started = time.monotonic()
    subprocess.run(command, cwd=cwd, check=True, stdout=subprocess.DEVNULL)
    wall = time.monotonic() - started
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return wall, (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def spread(values):
    return f"{statistics.median(values):.2f} ({min(values):.2f}-{max(values):.2f})"


# A plain ecFlow task: what any task does to report to the server, and nothing else.
PLAIN_HEAD = """#!/bin/bash
set -e
export ECF_PORT=%ECF_PORT% ECF_HOST=%ECF_HOST% ECF_NAME=%ECF_NAME% ECF_PASS=%ECF_PASS% ECF_TRYNO=%ECF_TRYNO%
ecflow_client --init=$$
trap 'ecflow_client --abort=trap; exit 1' 0
"""
PLAIN_TAIL = """ecflow_client --complete
trap - 0
exit 0
"""


def plainsuite(folder):
    """The written suite's tasks made plain shell tasks: same definition, same shape."""
    with open(os.path.join(folder, "include", "head.h"), "w") as f:
        f.write(PLAIN_HEAD)
    with open(os.path.join(folder, "include", "tail.h"), "w") as f:
        f.write(PLAIN_TAIL)
    for name in os.listdir(folder):
        if name.endswith(".ecf"):
            with open(os.path.join(folder, name), "w") as f:
                f.write("%include <head.h>\n%include <tail.h>\n")


def againstshell(args, build, cc, tmp):
    """The runner against a shell script, and a done suite task against a plain one."""
    cycles = cc.CYCLES
    rows = []
    server = Server(tmp)
    try:
        for label, before, runner, writer in tools(build, args.before):
            package = f"{before or build}/lib/cmaqgsi/python"
            pristine = f"{tmp}/{label}-pristine"
            config = makeroot(cc, pristine, 1, cycles, quicklook=False)
            # One chain without members, as a single forecast runs it.
            with open(config) as f:
                text = f.read().replace("{MEMBER}", "1")
            with open(config, "w") as f:
                f.write(text)
            work = f"{tmp}/{label}-work"
            shutil.copytree(pristine, work, symlinks=True)
            shellscript(package, f"{before or build}/apps", config.replace(pristine, work), cycles, f"{tmp}/{label}.sh")
            walls, cpus, runs = [], [], {"runner": [], "shell": []}
            for i in range(args.rounds):
                order = ("runner", "shell") if i % 2 == 0 else ("shell", "runner")
                got = {}
                for what in order:
                    shutil.rmtree(work, ignore_errors=True)
                    shutil.copytree(pristine, work, symlinks=True)
                    command = (
                        [runner, "--config", config.replace(pristine, work), cycles[0], cycles[-1]]
                        if what == "runner"
                        else ["/bin/sh", f"{tmp}/{label}.sh"]
                    )
                    got[what] = timed(command, work)
                    runs[what].append(got[what])
                walls.append(got["runner"][0] / got["shell"][0])
                cpus.append(got["runner"][1] / got["shell"][1])
            for what in ("runner", "shell"):
                rows.append(
                    f"{label:<7} {what:<24} wall {statistics.median(w for w, _ in runs[what]):.3f} s "
                    f"CPU {statistics.median(c for _, c in runs[what]):.3f} s"
                )
            rows.append(f"{label:<7} runner/shell script       wall {spread(walls)}  CPU {spread(cpus)}")

            # Done suite tasks, ours and plain, in turn.
            root = f"{tmp}/{label}-tasks"
            chain = [c for c in (f"202007{d:02d}12" for d in range(1, 4))]
            config = makeroot(cc, root, 1, chain, quicklook=False)
            subprocess.run(
                [runner, "--config", config, chain[0], chain[-1], "--member", "1"],
                check=True,
                stdout=subprocess.DEVNULL,
            )
            ratios, percpu = [], {"ours": [], "plain": []}
            for i in range(args.rounds):
                order = ("ours", "plain") if i % 2 == 0 else ("plain", "ours")
                got = {}
                for what in order:
                    name = f"{label}_{what}_{i}"
                    folder = f"{root}/{name}"
                    subprocess.run(
                        [writer, "--config", config, chain[0], chain[-1], "--members", "1", "--out", folder]
                        + ["--name", name],
                        check=True,
                        stdout=subprocess.DEVNULL,
                    )
                    if what == "plain":
                        plainsuite(folder)
                    cpu = server.children_cpu()
                    server.run(f"{folder}/{name}.def", name)
                    tasks = sum(
                        1
                        for t in server.client.get_defs().get_all_tasks()
                        if t.get_abs_node_path().startswith(f"/{name}/")
                    )
                    got[what] = (server.children_cpu() - cpu) / tasks
                    percpu[what].append(got[what])
                    server.client.delete(f"/{name}")
                ratios.append(got["ours"] / got["plain"])
            rows.append(
                f"{label:<7} done task CPU            ours {statistics.median(percpu['ours']):.3f} s, "
                f"plain {statistics.median(percpu['plain']):.3f} s per task; ours/plain {spread(ratios)}"
            )
    finally:
        server.stop()
    print(f"{args.rounds} rounds, {os.cpu_count()} CPUs; ratios: median (min-max) of per-round ratios")
    for row in rows:
        print(row)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--members", type=int, default=16)
    parser.add_argument("--before", help="folder holding apps/ and lib/cmaqgsi/python of an older cmaqgsi")
    parser.add_argument("--against-shell", action="store_true", help="the runner and a done task against plain shell")
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    setenv(build)
    sys.path.insert(0, TESTS)
    if args.against_shell:
        import cyclecase as cc

        with tempfile.TemporaryDirectory(prefix="suite-cost-") as tmp:
            againstshell(args, build, cc, tmp)
        return
    import cyclecase as cc
    import slurmcluster

    cycles = cc.CYCLES[:2]
    results = []
    with tempfile.TemporaryDirectory(prefix="suite-cost-") as tmp:
        cluster = slurmcluster.SlurmCluster(os.path.join(tmp, "slurm"))
        os.mkdir(cluster.folder)
        with cluster:
            server = Server(tmp)
            try:
                for label, before, runner, writer in tools(build, args.before):
                    # The runner alone, two members at a time.
                    root = f"{tmp}/{label}-runner"
                    config = makeroot(cc, root, args.members, cycles)
                    started = time.monotonic()
                    running = []
                    for m in range(1, args.members + 1):
                        running.append(
                            subprocess.Popen(
                                [runner, "--config", config, cycles[0], cycles[-1], "--member", str(m)],
                                stdout=subprocess.DEVNULL,
                            )
                        )
                        if len(running) == os.cpu_count():
                            running.pop(0).wait()
                    for p in running:
                        p.wait()
                    results.append((label, "runner alone", time.monotonic() - started, None))
                    modes = [("ecFlow", "local")] + ([("Slurm", "slurm")] if before is None else [])
                    for what, batch in modes:
                        root = f"{tmp}/{label}-{batch}"
                        config = makeroot(cc, root, args.members, cycles)
                        name = f"{label}_{batch}"
                        extra = ["--batch", batch] if before is None else []
                        subprocess.run(
                            [
                                writer,
                                "--config",
                                config,
                                cycles[0],
                                cycles[-1],
                                "--members",
                                str(args.members),
                                "--out",
                                f"{root}/suite",
                                "--name",
                                name,
                            ]
                            + extra,
                            check=True,
                            stdout=subprocess.DEVNULL,
                            env=cluster.env,
                        )
                        if before is not None and batch == "slurm":
                            continue
                        wall = server.run(f"{root}/suite/{name}.def", name)
                        results.append((label, f"suite, {what}", wall, None))
                    # Our own cost per task: a chain whose steps are all marked done.
                    root = f"{tmp}/{label}-cost"
                    chain = [c for c in (f"202007{d:02d}12" for d in range(1, 4))]
                    # No quick look: a done step draws nothing, a quick-look task would.
                    config = makeroot(cc, root, 1, chain, quicklook=False)
                    subprocess.run(
                        [runner, "--config", config, chain[0], chain[-1], "--member", "1"],
                        check=True,
                        stdout=subprocess.DEVNULL,
                    )
                    name = f"{label}_cost"
                    subprocess.run(
                        [
                            writer,
                            "--config",
                            config,
                            chain[0],
                            chain[-1],
                            "--members",
                            "1",
                            "--out",
                            f"{root}/suite",
                            "--name",
                            name,
                        ],
                        check=True,
                        stdout=subprocess.DEVNULL,
                    )
                    # Each task finds its cycle done: the marks make every step a "done before".
                    cpu = server.children_cpu()
                    wall = server.run(f"{root}/suite/{name}.def", name)
                    tasks = sum(
                        1
                        for t in server.client.get_defs().get_all_tasks()
                        if t.get_abs_node_path().startswith(f"/{name}/")
                    )
                    results.append(
                        (
                            label,
                            f"own cost, {tasks} tasks done before",
                            wall / tasks,
                            (server.children_cpu() - cpu) / tasks,
                        )
                    )
            finally:
                server.stop()
    print(f"{args.members} members x {len(cycles)} cycles, {os.cpu_count()} CPUs")
    for label, what, wall, cpu in results:
        extra = f"   CPU {cpu:.3f} s per task" if cpu is not None else ""
        unit = "s per task (wall)" if cpu is not None else "s"
        print(f"{label:<7} {what:<34} {wall:7.2f} {unit}{extra}")


if __name__ == "__main__":
    main()
