"""Small sample cases and configurations for the tests of cmaqgsi-cycle and
cmaqgsi-suite. The build's paths come from the environment CTest sets."""

import os
import re
import subprocess

APPS = os.environ["CMAQGSI_APPS"]  # folder of the programs, the runner and the suite writer
CMAQCASE = os.environ["CMAQCASE"]
FAKEGSI = os.environ["FAKEGSI"]
# Beside the stand-in for GSI unless told (the suite's cost benchmark names only the others).
FAKEENSEMBLE = os.environ.get("FAKEENSEMBLE") or os.path.join(os.path.dirname(FAKEGSI), "fakeensemble")
FAKEFORECAST = os.environ["FAKEFORECAST"]
FAULTLIB = os.environ.get("FAULTLIB", "")  # the fault library the crash tests preload
CONVERTER = os.environ["SMALL_CONVERTER"]  # the converter built for the small grid below
RUNNER = os.path.join(APPS, "cmaqgsi-cycle")
SUITE = os.path.join(APPS, "cmaqgsi-suite")
PACKAGE = os.path.join(os.path.dirname(APPS), "lib", "cmaqgsi", "python")  # the package cmaqgsi, as built
GRID = ["--ncol", "23", "--nrow", "17", "--nlay", "6"]

# Daily cycles at 12 UTC, so each cycle reads its own day's met files.
CYCLES = ["2020070112", "2020070212", "2020070312"]
STEPS = ("convert", "analyse", "update", "forecast")
STEPLINE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ (\d{10}(?: m\d+)?) (\w+) +[\d.]+ s  (.*)$")


def makecase(root, days):
    """Grid, met files of each day (data in the 12 UTC record) and a restart
    valid at the first day's cycle under root."""
    for day in days:
        subprocess.run(
            [CMAQCASE, "--date", day, "--out", root, "--hours", "12", "--restart-time", days[0] + "12"] + GRID,
            check=True,
            stdout=subprocess.DEVNULL,
        )


def makeensemblecase(root, days, members):
    """As makecase, with one restart per member (restart/m<M>/CGRID.nc), each NO2 perturbed its own way."""
    for day in days:
        subprocess.run(
            [CMAQCASE, "--date", day, "--out", root, "--hours", "12", "--restart-time", days[0] + "12"]
            + ["--members", str(members)]
            + GRID,
            check=True,
            stdout=subprocess.DEVNULL,
        )


def writeensembleconfig(folder, case, out, analysis=None):
    """The configuration of writeconfig for a case of makeensemblecase: each member's files apart, one
    ensemble analysis per cycle (by default the stand-in), the logs of every member under out/logs."""
    path = writeconfig(folder, case, out)
    with open(path) as f:
        text = f.read()
    command = analysis or f"{FAKEENSEMBLE} {{FIRSTGUESSES}} -- {{SIGF00S}}"
    for old, new in (
        (f"CMAQRESTART={case}/restart/", f"CMAQRESTART={case}/restart/m{{MEMBER}}/"),
        (f"GSIOUT={out}/", f"GSIOUT={out}/m{{MEMBER}}/"),
        (f"CMAQGSIDIFFDIR={out}/", f"CMAQGSIDIFFDIR={out}/m{{MEMBER}}/"),
        (f"ANALYSIS={FAKEGSI} {{FIRSTGUESS}} {{SIGF00}}", f"ENSEMBLE_ANALYSIS={command}"),
    ):
        assert old in text, old
        text = text.replace(old, new)
    with open(path, "w") as f:
        f.write(text)
    return path


def memberoutputs(out, cycle, member):
    """First guess, analysis and increment of a member's cycle under out (writeensembleconfig's layout)."""
    return outputs(f"{out}/m{member}", cycle)


def metfile(root, cycle):
    """The 3-D met file the converter reads for a cycle."""
    return f"{root}/met/{cycle[:4]}/{cycle[4:6]}/{cycle[6:8]}/METCRO3D_20{cycle[2:8]}.nc4"


def writeconfig(folder, case, out):
    """A configuration in folder, with paths relative to it: the case under
    `case`, outputs under `out` (both may hold {MEMBER}). The stand-in
    forecast moves the restart on to the next daily cycle."""
    text = f"""# Test configuration
CONVERTER={CONVERTER}
UPDATER=tamsel2
METFILEDATE={{YYMMDD}}
METDIR={case}/met
PATHGRID={case}/grid
ITIME={{HH}}
CMAQRESTART={case}/restart/CGRID.nc
# Blanks and a semicolon in a path: the analysis command must get it quoted.
GSIOUT={out}/first guess;{{YYYYMMDD}}
CMAQGSIDIFFDIR={out}/diff
ANALYSIS={FAKEGSI} {{FIRSTGUESS}} {{SIGF00}}
FORECAST={FAKEFORECAST} 24
STEP=24
LOGDIR={out}/logs
"""
    path = os.path.join(folder, "cycle.conf")
    with open(path, "w") as f:
        f.write(text)
    return path


def outputs(out, cycle):
    """First guess, analysis and increment of a cycle under out."""
    gsiout = f"{out}/first guess;{cycle[:8]}"
    return [
        f"{gsiout}/cmaq_d01_{cycle[:4]}-{cycle[4:6]}-{cycle[6:8]}_{cycle[8:]}:00:00",
        f"{gsiout}/{cycle}/sigf00",
        f"{out}/diff/incno2.{cycle}",
    ]


def steplines(text):
    """(cycle, step, outcome) of each step line of the runner's output."""
    return [m.groups() for m in map(STEPLINE.match, text.splitlines()) if m]


def stopserver(client, server):
    """Halts and ends an ecflow_server a test started; one that does not answer is killed."""
    try:
        client.halt_server()
        client.terminate_server()
        server.wait(timeout=20)
    except Exception:
        server.kill()
        server.wait()
