"""A throw-away Slurm cluster on this host for the tests: munged with its own
key and socket, slurmctld and two slurmd nodes (n1, n2) on ports of their own,
all state under one temporary folder. Every daemon runs in the foreground as
a child of this process, so each is stopped by its own pid, whatever happens.

    with SlurmCluster(folder) as cluster:
        subprocess.run(["sbatch", ...], env=cluster.env)

Run directly, it brings a cluster up, runs `srun hostname` on each node and
stops it again."""

import getpass
import os
import random
import signal
import socket
import subprocess
import sys
import time

NODES = ("n1", "n2")
CPUS = 2  # per node: room for the members' tasks side by side


def freeports(count):
    """Consecutive free ports, chosen at random below the ephemeral range."""
    for _ in range(200):
        first = random.randrange(20000, 32000 - count)
        ports = list(range(first, first + count))
        try:
            for port in ports:
                with socket.socket() as s:
                    s.bind(("127.0.0.1", port))
            return ports
        except OSError:
            continue
    raise RuntimeError("no free ports for the Slurm daemons")


class SlurmCluster:
    def __init__(self, folder, slurmd_timeout=10):
        self.folder = folder
        self.slurmd_timeout = slurmd_timeout
        self.daemons = {}  # name -> Popen
        self.conf = os.path.join(folder, "slurm.conf")
        self.env = {**os.environ, "SLURM_CONF": self.conf}

    def path(self, *names):
        return os.path.join(self.folder, *names)

    def writeconf(self, ports):
        host = socket.gethostname().split(".")[0]
        user = getpass.getuser()
        ctld, *nodeports = ports
        nodes = "\n".join(
            f"NodeName={n} NodeHostname={host} NodeAddr=127.0.0.1 Port={p} CPUs={CPUS} "
            f"RealMemory=1000 State=UNKNOWN"
            for n, p in zip(NODES, nodeports)
        )
        text = f"""ClusterName=cmaqgsitest
SlurmctldHost={host}(127.0.0.1)
SlurmctldPort={ctld}
SlurmUser={user}
SlurmdUser={user}
AuthType=auth/munge
CredType=cred/munge
# A requeued job waits for the credential's lifetime before it starts again.
AuthInfo=socket={self.path('munge', 'munge.socket')},cred_expire=5
StateSaveLocation={self.path('state')}
SlurmdSpoolDir={self.path('spool', '%n')}
SlurmctldPidFile={self.path('slurmctld.pid')}
SlurmdPidFile={self.path('slurmd.%n.pid')}
SlurmctldLogFile={self.path('slurmctld.log')}
SlurmdLogFile={self.path('slurmd.%n.log')}
SlurmctldDebug=info
SlurmdDebug=info
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SwitchType=switch/none
MpiDefault=none
SchedulerType=sched/builtin
SchedulerParameters=batch_sched_delay=0
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
SlurmdParameters=config_overrides
AccountingStorageType=accounting_storage/none
JobAcctGatherType=jobacct_gather/none
JobCompType=jobcomp/filetxt
JobCompLoc={self.path('jobcomp.txt')}
ReturnToService=2
SlurmdTimeout={self.slurmd_timeout}
MessageTimeout=5
KillWait=5
MinJobAge=600
{nodes}
PartitionName=test Nodes=ALL Default=YES MaxTime=INFINITE State=UP
"""
        with open(self.conf, "w") as f:
            f.write(text)

    def start(self, name, argv):
        log = open(self.path(name + ".out"), "w")
        self.daemons[name] = subprocess.Popen(
            argv, stdout=log, stderr=subprocess.STDOUT, env=self.env, stdin=subprocess.DEVNULL, start_new_session=True
        )
        log.close()

    def startslurmd(self, node):
        self.start("slurmd." + node, ["slurmd", "-D", "-N", node, "-f", self.conf])

    def up(self, timeout=60):
        for sub in ("munge", "state", "spool"):
            os.makedirs(self.path(sub), mode=0o700, exist_ok=True)
        key = self.path("munge", "munge.key")
        subprocess.run(["mungekey", "--create", "--keyfile", key], check=True, stdout=subprocess.DEVNULL)
        os.chmod(key, 0o600)
        self.start(
            "munged",
            [
                "munged",
                "--foreground",
                "--force",
                "--socket",
                self.path("munge", "munge.socket"),
                "--key-file",
                key,
                "--pid-file",
                self.path("munge", "munged.pid"),
                "--seed-file",
                self.path("munge", "munged.seed"),
                "--log-file",
                self.path("munge", "munged.log"),
            ],
        )
        self.waitfor(lambda: os.path.exists(self.path("munge", "munge.socket")), timeout, "munged's socket")
        # Ports are free when chosen but may be taken before the daemons bind
        # them: another choice is tried when slurmctld gives up.
        for _ in range(5):
            self.writeconf(freeports(1 + len(NODES)))
            self.start("slurmctld", ["slurmctld", "-D", "-c", "-f", self.conf])
            try:
                self.waitfor(lambda: self.query(["scontrol", "ping"]).returncode == 0, 15, "slurmctld")
                break
            except RuntimeError:
                self.stop("slurmctld")
        else:
            raise RuntimeError("slurmctld did not come up: " + self.tail("slurmctld.log"))
        for node in NODES:
            self.startslurmd(node)
        for node in NODES:
            self.waitfor(
                lambda: self.query(["srun", "-w", node, "-N1", "true"], timeout=timeout).returncode == 0,
                timeout,
                f"srun on {node}",
            )
        return self

    def query(self, argv, timeout=20):
        return subprocess.run(argv, env=self.env, capture_output=True, text=True, timeout=timeout)

    def tail(self, name, lines=20):
        try:
            with open(self.path(name), errors="replace") as f:
                return "\n".join(f.read().splitlines()[-lines:])
        except OSError:
            return ""

    def waitfor(self, ready, timeout, what):
        deadline = time.monotonic() + timeout
        while True:
            try:
                if ready():
                    return
            except subprocess.TimeoutExpired:
                pass
            for name, daemon in self.daemons.items():
                if daemon.poll() is not None and name in ("munged", "slurmctld"):
                    raise RuntimeError(f"{name} ended (status {daemon.returncode}) while waiting for {what}")
            if time.monotonic() > deadline:
                raise RuntimeError(f"{what} not ready in {timeout} s")
            time.sleep(0.2)

    def stop(self, name, signum=signal.SIGTERM):
        daemon = self.daemons.pop(name, None)
        if daemon is None:
            return
        if daemon.poll() is None:
            daemon.send_signal(signum)
            try:
                daemon.wait(timeout=15)
            except subprocess.TimeoutExpired:
                daemon.kill()
                daemon.wait()

    def down(self):
        # Nodes first, the controller next, munged last: each needs the ones after it to stop cleanly.
        for name in [n for n in self.daemons if n.startswith("slurmd.")] + ["slurmctld", "munged"]:
            self.stop(name)

    def __enter__(self):
        try:
            return self.up()
        except BaseException:
            self.down()
            raise

    def __exit__(self, *exc):
        self.down()

    def jobprocesses(self, jobid):
        """Pids of a job's step daemons and of every process it started on this host."""
        pids = []
        for name in os.listdir("/proc"):
            if not name.isdigit():
                continue
            try:
                with open(f"/proc/{name}/cmdline", "rb") as f:
                    cmdline = f.read()
                with open(f"/proc/{name}/environ", "rb") as f:
                    environ = f.read().split(b"\0")
            except OSError:
                continue
            if cmdline.startswith(f"slurmstepd: [{jobid}.".encode()) or f"SLURM_JOB_ID={jobid}".encode() in environ:
                pids.append(int(name))
        return pids

    def losenode(self, node, jobid):
        """The node is lost with the job on it: its slurmd and the job's processes are killed at once."""
        daemon = self.daemons.pop("slurmd." + node)
        daemon.kill()
        daemon.wait()
        for pid in self.jobprocesses(jobid):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


if __name__ == "__main__":
    import tempfile

    with tempfile.TemporaryDirectory(prefix="slurm-") as folder, SlurmCluster(folder) as cluster:
        for node in NODES:
            out = cluster.query(["srun", "-w", node, "hostname"])
            print(node, out.stdout.strip() or out.stderr.strip())
    sys.exit(0)
