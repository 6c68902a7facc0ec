"""The pieces of the package cmaqgsi read directly: the configuration's
settings, the restart's record of analyses and its valid time.

CTest runs this with Debian's /usr/bin/python3, names the built package's
folder in CMAQGSI_PYTHON and the build folder in CMAQGSI_BUILD."""

import datetime
import os
import re
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

import netCDF4
import numpy as np

sys.path.insert(0, os.environ["CMAQGSI_PYTHON"])
from cmaqgsi import Failure, classicdata, config, incrementstats, lineage, record, runpage, steps, surface  # noqa: E402


def debianroot(top):
    """The Debian package made in the build folder, unpacked into a throw-away root; its Depends line checked."""
    build = os.environ["CMAQGSI_BUILD"]
    subprocess.run(["cpack", "-G", "DEB", "-B", top], cwd=build, check=True, stdout=subprocess.DEVNULL)
    package = [name for name in os.listdir(top) if name.endswith(".deb")]
    assert len(package) == 1 and package[0].startswith("cmaqgsi_1.0.0_"), package
    depends = subprocess.run(
        ["dpkg-deb", "-f", os.path.join(top, package[0]), "Depends"], capture_output=True, text=True, check=True
    ).stdout
    for needed in ("libnetcdf", "python3-numpy", "python3-netcdf4", "python3-ecflow", "ecflow-client"):
        assert needed in depends, depends
    root = os.path.join(top, "root")
    subprocess.run(["dpkg-deb", "-x", os.path.join(top, package[0]), root], check=True)
    return root


class Installed(unittest.TestCase):
    def test_the_installed_tools_find_their_package(self):
        with tempfile.TemporaryDirectory(prefix="cmaqgsi-install-") as prefix:
            subprocess.run(
                ["cmake", "--install", os.environ["CMAQGSI_BUILD"], "--prefix", prefix],
                check=True,
                stdout=subprocess.DEVNULL,
            )
            self.assertTrue(os.path.isfile(f"{prefix}/lib/cmaqgsi/python/cmaqgsi/runner.py"))
            conf = os.path.join(prefix, "cycle.conf")
            with open(conf, "w") as f:
                f.write("METFILDATE={YYMMDD}\n")
            os.symlink(f"{prefix}/bin/cmaqgsi-cycle", f"{prefix}/linked-cycle")
            env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
            for tool, message in (
                ("bin/cmaqgsi-cycle", "unknown setting METFILDATE"),
                ("linked-cycle", "unknown setting METFILDATE"),
                ("bin/cmaqgsi-suite", "unknown setting METFILDATE"),
                ("bin/cmaqgsi-quicklook", "not a readable netCDF file"),
            ):
                with self.subTest(tool=tool):
                    args = [conf] if tool.endswith("quicklook") else ["--config", conf, "2020070112", "2020070112"]
                    r = subprocess.run([f"{prefix}/{tool}", *args], capture_output=True, text=True, env=env, cwd="/")
                    self.assertIn(message, r.stderr)
            # Installed byte-compiled: a start compiles nothing, though its users may not write there.
            r = subprocess.run(
                ["/usr/bin/python3", "-v", f"{prefix}/bin/cmaqgsi-cycle", "--config", conf, "2020070112"],
                capture_output=True,
                text=True,
                env={**env, "PYTHONDONTWRITEBYTECODE": "1"},
            )
            package = f"{prefix}/lib/cmaqgsi/python/cmaqgsi/"
            loaded = [
                line for line in r.stderr.splitlines() if line.startswith("# code object from") and package in line
            ]
            self.assertIn("runner", "".join(loaded))
            self.assertEqual([line for line in loaded if not line.endswith(".pyc'")], [])

    def test_a_first_experiment_needs_only_what_is_installed(self):
        for how in ("cmake --install", "the Debian package"):
            with self.subTest(how), tempfile.TemporaryDirectory(prefix="cmaqgsi-first-") as top:
                if how == "cmake --install":
                    prefix = os.path.join(top, "prefix")
                    subprocess.run(
                        ["cmake", "--install", os.environ["CMAQGSI_BUILD"], "--prefix", prefix],
                        check=True,
                        stdout=subprocess.DEVNULL,
                    )
                else:
                    prefix = os.path.join(debianroot(top), "usr")
                self.firstexperiment(prefix, os.path.join(top, "work"))
                self.manualinstalled(prefix)

    def manualinstalled(self, prefix):
        """A manual page for every program and tool, the manual, and a module file that puts them on PATH."""
        tools = sorted(os.listdir(f"{prefix}/bin"))
        self.assertIn("pelgrane2020", tools)
        for tool in tools:
            page = f"{prefix}/share/man/man1/{tool}.1"
            self.assertTrue(os.path.isfile(page), page)
            with open(page) as f:
                head = f.read()
            self.assertIn(f'.TH {tool.upper()} "1"', head)
            self.assertNotIn("README", head, "a page refers to what is not installed as such")
            self.assertIn("Exit status", head)
        for page in ("README.md", "index.md", "installing.md", "programs.md", "suite.md"):
            self.assertTrue(os.path.isfile(f"{prefix}/share/doc/cmaqgsi/{page}"), page)
        shell = subprocess.run(
            ["modulecmd", "bash", "load", "cmaqgsi"],
            capture_output=True,
            text=True,
            env={"PATH": "/usr/bin:/bin", "MODULEPATH": f"{prefix}/share/modulefiles"},
        )
        self.assertEqual(shell.returncode, 0, shell.stderr)
        found = subprocess.run(
            ["bash", "-c", shell.stdout + "\ncommand -v cmaqgsi-cycle"],
            capture_output=True,
            text=True,
            env={"PATH": "/usr/bin:/bin"},
        )
        self.assertEqual(found.stdout.strip(), os.path.realpath(f"{prefix}/bin/cmaqgsi-cycle"), found.stderr)

    def firstexperiment(self, prefix, work):
        # The installed case generator, the example configuration and the installed stand-ins: one
        # cycle with nothing from the build tree on the path.
        os.makedirs(work)
        env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
        env["PATH"] = f"{prefix}/bin:/usr/bin:/bin"
        for tool in (
            "pelgrane2020",
            "tamsel",
            "cmaqgsi-cycle",
            "cmaqgsi-suite",
            "cmaqgsi-quicklook",
            "cmaqgsi-case",
            "cmaqgsi-fakegsi",
            "cmaqgsi-fakeensemble",
            "cmaqgsi-fakeforecast",
        ):
            with self.subTest(tool=tool):
                r = subprocess.run([tool, "--version"], capture_output=True, text=True, env=env)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertRegex(r.stdout, rf"^{tool} 1\.0\.0 \(commit [0-9a-f]{{12}}")
                r = subprocess.run([tool, "--help"], capture_output=True, text=True, env=env)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertRegex(r.stdout, rf"^usage: {tool}\s")
                self.assertRegex(r.stdout, r"(?i)\bexit status\b")
                self.assertIn("Example:\n", r.stdout)
                self.assertRegex(r.stdout.split("Example:\n")[-1], rf"(^|\s){tool}(\s|$)")
        subprocess.run(
            [
                "cmaqgsi-case",
                "--date",
                "20200701",
                "--out",
                "case",
                "--hours",
                "12,13",
                "--restart-time",
                "2020070112",
            ],
            check=True,
            cwd=work,
            env=env,
            stdout=subprocess.DEVNULL,
        )
        example = subprocess.run(
            ["cmaqgsi-cycle", "--example-config"], capture_output=True, text=True, env=env, check=True
        ).stdout
        with open(os.path.join(work, "cycle.conf"), "w") as f:
            f.write(example.replace("QUICKLOOK=yes", "QUICKLOOK=no"))
        r = subprocess.run(
            ["cmaqgsi-cycle", "--config", "cycle.conf", "2020070112"],
            capture_output=True,
            text=True,
            cwd=work,
            env=env,
        )
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(
            [line.split()[2] for line in r.stdout.splitlines() if line.endswith(" ok")],
            ["convert", "analyse", "update", "forecast"],
            r.stdout,
        )
        self.assertTrue(os.path.isfile(os.path.join(work, "case/diff/incno2.2020070112")))

        # An ensemble of two, from its own case and example configuration.
        ensemble = os.path.join(work, "ensemble")
        os.makedirs(ensemble)
        subprocess.run(
            ["cmaqgsi-case", "--date", "20200701", "--out", "case", "--hours", "12", "--restart-time", "2020070112"]
            + ["--members", "2"],
            check=True,
            cwd=ensemble,
            env=env,
            stdout=subprocess.DEVNULL,
        )
        example = subprocess.run(
            ["cmaqgsi-cycle", "--example-config", "--members", "2"],
            capture_output=True,
            text=True,
            env=env,
            check=True,
        ).stdout
        with open(os.path.join(ensemble, "cycle.conf"), "w") as f:
            f.write(example.replace("QUICKLOOK=yes", "QUICKLOOK=no"))
        r = subprocess.run(
            ["cmaqgsi-cycle", "--config", "cycle.conf", "2020070112", "--members", "2"],
            capture_output=True,
            text=True,
            cwd=ensemble,
            env=env,
        )
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(
            [" ".join(line.split()[1:-3]) for line in r.stdout.splitlines() if line.endswith(" s  ok")],
            ["2020070112 m1 convert", "2020070112 m2 convert", "2020070112 ensemble_analysis"]
            + ["2020070112 m1 update", "2020070112 m2 update", "2020070112 m1 forecast", "2020070112 m2 forecast"],
            r.stdout,
        )
        self.assertTrue(os.path.isfile(os.path.join(ensemble, "case/logs/ensemble.stats.csv")), r.stdout)


class RunPage(unittest.TestCase):
    def test_a_long_run_shows_its_latest_cycles_and_those_of_the_writer(self):
        with tempfile.TemporaryDirectory(prefix="cmaqgsi-page-") as logs:
            cycles = [f"{2020070100 + d * 100 + h}" for d in range(1, 6) for h in range(0, 24, 1)][:100]
            for c in cycles:
                os.makedirs(os.path.join(logs, c, "m1"))
                with open(os.path.join(logs, c, "m1", "done"), "w"):
                    pass
            runpage.writepage(logs, [cycles[0]], [1])
            with open(os.path.join(logs, "index.html")) as f:
                page = f.read()
            shown = re.findall(r'data-cycle="(\d+)" data-member="1" data-state="done"', page)
            self.assertEqual(shown, [cycles[0]] + cycles[-runpage.SHOWN :])
            self.assertIn(f"<p>{100 - runpage.SHOWN - 1} older cycle(s) not shown", page)


class StepOrder(unittest.TestCase):
    def test_each_step_waits_for_its_members_step_before_it_and_the_cycles_steps_between(self):
        ensemble = ["convert", "ensemble_analysis", "update", "forecast", "ensemble"]
        own = ["convert", "analyse", "update", "forecast"]
        cases = [
            # (configured steps, step, its member's step it waits for, the cycle's steps it waits for)
            (ensemble, "convert", None, ()),
            (ensemble, "ensemble_analysis", "convert", ()),
            (ensemble, "update", "convert", ("ensemble_analysis",)),
            (ensemble, "forecast", "update", ()),
            (ensemble, "ensemble", "update", ()),
            (own, "analyse", "convert", ()),
            (own, "update", "analyse", ()),
            (own[:1] + own[2:], "update", "convert", ()),
        ]
        for configured, name, member, cycle in cases:
            with self.subTest(configured=configured, name=name):
                self.assertEqual(steps.waitsfor(name, configured), (member, cycle))
        self.assertEqual(steps.CYCLESTEPS, ("ensemble_analysis", "ensemble"))
        self.assertEqual([s.name for s in steps.TABLE if s.draws], ["ensemble"])


class Settings(unittest.TestCase):
    def read(self, text):
        with tempfile.NamedTemporaryFile("w", suffix=".conf", delete=False) as f:
            f.write("CONVERTER=pelgrane2020\nUPDATER=tamsel\nANALYSIS=true\nLOGDIR=logs\n" + text)
        self.addCleanup(os.remove, f.name)
        return config.readconfig(f.name, "/opt/bin")

    def test_yes_and_no_in_any_spelling_and_nothing_else(self):
        for value, on in (
            ("yes", True),
            ("TRUE", True),
            ("1", True),
            ("No", False),
            ("false", False),
            ("0", False),
            ("on", None),
            ("", None),
            ("yes please", None),
        ):
            with self.subTest(value=value):
                if on is None:
                    with self.assertRaisesRegex(Failure, f"QUICKLOOK must be yes or no .*not '{value}'"):
                        self.read(f"QUICKLOOK={value}\n")
                else:
                    self.assertIs(self.read(f"QUICKLOOK={value}\n")["QUICKLOOK"], on)

    def test_the_programs_get_their_switches_as_they_read_them(self):
        self.assertEqual(
            config.environment(self.read("CMAQGSI_NOLOCK=yes\nMETDIR=met\n")),
            {"CMAQGSI_NOLOCK": "1", "CMAQGSI_STRICT": "1", "METDIR": "met"},
        )
        self.assertNotIn("CMAQGSI_NOLOCK", config.environment(self.read("CMAQGSI_NOLOCK=false\n")))

    def test_an_unknown_setting_is_refused_with_the_closest_known_one(self):
        for line, message in (
            ("METFILDATE=200701", r":5: unknown setting METFILDATE; did you mean METFILEDATE\?"),
            ("CHECKRESTARTIME=no", r"did you mean CHECKRESTARTTIME\?"),
            ("gsidir=x/", r"unknown setting gsidir; did you mean GSIDIR\?"),
            ("WIBBLE=1", r"unknown setting WIBBLE; known settings: CONVERTER UPDATER"),
        ):
            with self.subTest(line=line):
                with self.assertRaisesRegex(Failure, message):
                    self.read(line + "\n")


def restartfile(path, no2, tflag=(2020183, 120000)):
    """A restart-like file: TFLAG and NO2 (TSTEP, LAY, ROW, COL) as floats."""
    with netCDF4.Dataset(path, "w", format="NETCDF3_CLASSIC") as ds:
        ds.createDimension("TSTEP", None)
        ds.createDimension("DATE-TIME", 2)
        ds.createDimension("VAR", 1)
        for name, size in zip(("LAY", "ROW", "COL"), no2.shape[1:]):
            ds.createDimension(name, size)
        t = ds.createVariable("TFLAG", "i4", ("TSTEP", "VAR", "DATE-TIME"))
        v = ds.createVariable("NO2", "f4", ("TSTEP", "LAY", "ROW", "COL"))
        v[:] = no2
        t[:] = np.array(tflag, dtype="i4").reshape(1, 1, 2).repeat(no2.shape[0], axis=0)


class Restart(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix="cmaqgsi-record-")
        self.addCleanup(tmp.cleanup)
        self.restart = os.path.join(tmp.name, "CGRID.nc")

    def test_the_region_checksum_covers_the_lowest_layers_first_rows_and_columns_of_the_first_record(self):
        no2 = np.arange(2 * 4 * 3 * 5, dtype="f4").reshape(2, 4, 3, 5) / 7
        restartfile(self.restart, no2)
        nx, ny, nz = 4, 2, 3
        data = b"".join(struct.pack(">f", no2[0, k, j, i]) for k in range(nz) for j in range(ny) for i in range(nx))
        self.assertEqual(record.regioncrc(self.restart, "NO2", nx, ny, nz), f"{zlib.crc32(data):08x}")
        self.assertEqual(
            record.regioncrc(self.restart, "NO2", 5, 3, 4), f"{zlib.crc32(no2[0].astype('>f4').tobytes()):08x}"
        )
        for region in ((6, 3, 4), (5, 4, 4), (5, 3, 5)):
            self.assertIsNone(record.regioncrc(self.restart, "NO2", *region), region)

    def test_the_last_complete_line_of_the_record(self):
        one = "2020070112 2026-12-16T14:50:03Z 187x187x44 8f3a09c1 1b77e2a0 /data/diff/incno2.2020070112\n"
        two = "2020070212 2026-12-16T15:50:03Z 23x17x6 00000000 ffffffff /data/first guess/incno2.2020070212\n"
        cases = [
            (one + two, ("2020070212", 23, 17, 6, "ffffffff", "/data/first guess/incno2.2020070212")),
            (one + two + "\n\n", ("2020070212", 23, 17, 6, "ffffffff", "/data/first guess/incno2.2020070212")),
            # An append cut short: the line before it counts.
            (one + two[:30], ("2020070112", 187, 187, 44, "1b77e2a0", "/data/diff/incno2.2020070112")),
            ("", None),
            (two[:30], None),
            (one + "2020070212 2026-12-16T15:50:03Z 23x17 00000000 ffffffff /d/incno2\n", "line 2"),
            (one + "2020070212 2026-12-16T15:50:03Z 23x17x6 0000000G ffffffff /d/incno2\n", "line 2"),
            ("2020070112  2026-12-16T14:50:03Z 187x187x44 8f3a09c1 1b77e2a0 /d/incno2\n", "line 1"),
        ]
        for text, expected in cases:
            with self.subTest(text=text):
                with open(record.recordpath(self.restart), "w") as f:
                    f.write(text)
                if isinstance(expected, str):
                    with self.assertRaisesRegex(Failure, f"record .*CGRID.nc.analyses: {expected} is not"):
                        record.lastanalysis(self.restart)
                    continue
                last = record.lastanalysis(self.restart)
                self.assertEqual(
                    last and tuple(last[k] for k in ("cycle", "nx", "ny", "nz", "restartcrc", "increment")), expected
                )
        os.remove(record.recordpath(self.restart))
        self.assertIsNone(record.lastanalysis(self.restart))

    def test_the_valid_time_from_tflag(self):
        cases = [
            ((2020183, 120000), datetime.datetime(2020, 7, 1, 12)),
            ((2020366, 233000), datetime.datetime(2020, 12, 31, 23, 30)),
            ((2021001, 0), datetime.datetime(2021, 1, 1)),
            ((2021366, 0), None),
            ((2020000, 0), None),
            ((2020183, 250000), None),
        ]
        for tflag, expected in cases:
            with self.subTest(tflag=tflag):
                restartfile(self.restart, np.zeros((1, 1, 1, 1), "f4"), tflag)
                if expected is None:
                    with self.assertRaisesRegex(Failure, f"no valid time in TFLAG: {tflag[0]} {tflag[1]}"):
                        record.validtime(self.restart)
                else:
                    self.assertEqual(record.validtime(self.restart), (expected, *tflag))


def layeredrestart(path, form, records, extra):
    """A restart-like file of the format with other variables around NO2 and TFLAG (extra: a fixed
    variable and a second record variable, so that NO2 lies neither first nor alone in a record)."""
    rng = np.random.default_rng(7)
    no2 = (rng.standard_normal((records, 4, 3, 5)) * 1e-3).astype("f4")
    no2[0, 1, 2, 3] = np.nan
    no2[-1, 0, 0, 0] = -0.0
    with netCDF4.Dataset(path, "w", format=form) as ds:
        ds.createDimension("TSTEP", None)
        ds.createDimension("DATE-TIME", 2)
        ds.createDimension("VAR", 2)
        for name, size in zip(("LAY", "ROW", "COL"), no2.shape[1:]):
            ds.createDimension(name, size)
        ds.setncattr("HISTORY", "x" * 37)
        if extra:
            ds.createVariable("HT", "f8", ("ROW", "COL"))[:] = rng.standard_normal((3, 5))
            ds.createVariable("O3", "f4", ("TSTEP", "LAY", "ROW", "COL"))[:] = no2 * 2
        t = ds.createVariable("TFLAG", "i4", ("TSTEP", "VAR", "DATE-TIME"))
        v = ds.createVariable("NO2", "f4", ("TSTEP", "LAY", "ROW", "COL"))
        v.setncattr("units", "ppmV")
        v[:] = no2
        t[:] = np.array([[[2020183 + r, 120000 + r], [-1, r]] for r in range(records)], dtype="i4")


def netcdfcrcs(path, regions):
    """The state checksum and region checksums read with netCDF4 and numpy, independently of the package."""
    with netCDF4.Dataset(path) as ds:
        ds.set_auto_maskandscale(False)
        no2, tflag = ds["NO2"][0], ds["TFLAG"][0]
    state = zlib.crc32(np.ascontiguousarray(tflag, ">i4").tobytes(), zlib.crc32(no2.astype(">f4").tobytes()))
    return state, [zlib.crc32(no2[:nz, :ny, :nx].astype(">f4").tobytes()) for nx, ny, nz in regions], tflag[0]


class RawReads(unittest.TestCase):
    """The restart's checksums and valid time read from a classic file's bytes are those netCDF4 reads."""

    def test_classic_formats_read_from_their_bytes_as_netcdf4_reads_them(self):
        regions = ((5, 3, 4), (4, 2, 3), (5, 1, 2), (1, 3, 4), (0, 0, 0), (5, 3, 1))
        cases = (
            ("classic", "NETCDF3_CLASSIC", 2, True, True),
            ("classic-one-record-variable", "NETCDF3_CLASSIC", 3, False, True),
            ("64-bit-offset", "NETCDF3_64BIT_OFFSET", 2, True, True),
            ("cdf5", "NETCDF3_64BIT_DATA", 2, True, True),
            ("netcdf4-read-by-netcdf4", "NETCDF4", 2, True, False),
        )
        with tempfile.TemporaryDirectory(prefix="cmaqgsi-raw-") as tmp:
            for name, form, records, extra, raw in cases:
                with self.subTest(name):
                    path = os.path.join(tmp, name + ".nc")
                    layeredrestart(path, form, records, extra)
                    state, crcs, tflag = netcdfcrcs(path, regions)
                    self.assertEqual(classicdata.statecrc(path), state if raw else None)
                    self.assertEqual(lineage.statecrc(path), f"{state:08x}")
                    for region, crc in zip(regions, crcs):
                        if raw:
                            self.assertEqual(classicdata.regioncrc(path, "NO2", *region), crc, region)
                        self.assertEqual(record.regioncrc(path, "NO2", *region), f"{crc:08x}", region)
                    self.assertEqual(classicdata.firstdatetime(path), tuple(int(x) for x in tflag) if raw else None)
                    self.assertEqual(record.validtime(path)[1:], tuple(int(x) for x in tflag))

    def test_the_surface_summary_from_a_classic_increment_is_the_one_netcdf4_and_numpy_give(self):
        rng = np.random.default_rng(3)
        surfaces = (
            ("random", rng.normal(0.0, 2e-3, (7, 9))),
            ("zeros but one", np.where(np.arange(63).reshape(7, 9) == 40, -4.5e-4, 0.0)),
            ("one cell", np.array([[1.25e-3]])),
            ("a cell not a number", np.where(np.arange(63).reshape(7, 9) == 5, np.nan, 1e-3)),
        )
        with tempfile.TemporaryDirectory(prefix="cmaqgsi-raw-") as tmp:
            for name, field in surfaces:
                for form in ("NETCDF3_CLASSIC", "NETCDF3_64BIT_OFFSET", "NETCDF4"):
                    with self.subTest(name, form=form):
                        path = os.path.join(tmp, f"{name}-{form}.nc")
                        ny, nx = field.shape
                        with netCDF4.Dataset(path, "w", format=form) as ds:
                            for dim, size in (("time", 1), ("lev", 2), ("south-north", ny), ("west-east", nx)):
                                ds.createDimension(dim, size)
                            inc = ds.createVariable("INCNO2", "f4", ("time", "lev", "south-north", "west-east"))
                            inc[:] = np.stack([field, field + 1.0])[np.newaxis]
                        expected = incrementstats.surfacesummary(path)
                        self.assertTrue(expected.startswith("surface increment mean "), expected)
                        self.assertEqual(surface.classicsummary(path), None if form == "NETCDF4" else expected)
                        self.assertEqual(surface.surfacesummary(path), expected)

    def test_a_classic_file_cut_short_reads_zeros_past_its_end_as_netcdf4_does(self):
        with tempfile.TemporaryDirectory(prefix="cmaqgsi-raw-") as tmp:
            path = os.path.join(tmp, "cut.nc")
            layeredrestart(
                path,
                "NETCDF3_CLASSIC",
                1,
                False,
            )
            no2 = classicdata.openclassic(path)
            with no2:
                begin = no2.layout.variables["NO2"].begin
            os.truncate(path, begin + 37)
            state, crcs, _ = netcdfcrcs(path, [(5, 3, 4), (2, 2, 2)])
            self.assertEqual(classicdata.statecrc(path), state)
            self.assertEqual([classicdata.regioncrc(path, "NO2", *r) for r in ((5, 3, 4), (2, 2, 2))], crcs)

    def test_what_the_raw_reader_does_not_read_is_left_to_netcdf4(self):
        with tempfile.TemporaryDirectory(prefix="cmaqgsi-raw-") as tmp:
            path = os.path.join(tmp, "double.nc")
            with netCDF4.Dataset(path, "w", format="NETCDF3_CLASSIC") as ds:
                ds.createDimension("TSTEP", None)
                ds.createDimension("LAY", 2)
                ds.createDimension("DATE-TIME", 2)
                ds.createDimension("VAR", 1)
                ds.createVariable("NO2", "f8", ("TSTEP", "LAY", "LAY", "LAY"))[:] = np.full((1, 2, 2, 2), 0.1)
                ds.createVariable("TFLAG", "i4", ("TSTEP", "VAR", "DATE-TIME"))[:] = [[[2020183, 120000]]]
            # NO2 as doubles: the package's checksum is of it as 32-bit floats, which netCDF4 converts.
            self.assertIsNone(classicdata.statecrc(path))
            self.assertIsNone(classicdata.regioncrc(path, "NO2", 2, 2, 2))
            expected = zlib.crc32(np.full((2, 2, 2), 0.1, ">f4").tobytes())
            self.assertEqual(record.regioncrc(path, "NO2", 2, 2, 2), f"{expected:08x}")
            for missing in (os.path.join(tmp, "none.nc"), os.path.join(tmp, "empty.nc")):
                open(os.path.join(tmp, "empty.nc"), "w").close()
                self.assertIsNone(classicdata.statecrc(missing))
                with self.assertRaisesRegex(Failure, "cannot read the restart"):
                    lineage.statecrc(missing)


if __name__ == "__main__":
    unittest.main()
