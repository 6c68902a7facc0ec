"""What the suite costs beyond the programs, on the small test grid.

    /usr/bin/python3 bench/suite_cost.py BUILD [--members 16] [--before PACKAGE_PARENT]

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
import shutil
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
    """Runner and suite writer: the build's, or copies beside an older package."""
    if before is None:
        return f"{build}/apps/cmaqgsi-cycle", f"{build}/apps/cmaqgsi-suite"
    return f"{before}/apps/cmaqgsi-cycle", f"{before}/apps/cmaqgsi-suite"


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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--members", type=int, default=16)
    parser.add_argument("--before", help="folder holding apps/ and lib/cmaqgsi/python of an older cmaqgsi")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    setenv(build)
    sys.path.insert(0, TESTS)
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
                for label, before in (("after", None), ("before", args.before)):
                    if label == "before" and before is None:
                        continue
                    runner, writer = tools(build, before)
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
