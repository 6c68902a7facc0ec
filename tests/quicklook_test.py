"""The quick look run on the sample case's increment and on broken increment files.

CTest runs this with Debian's /usr/bin/python3 and names the built programs in
QUICKLOOK, CMAQCASE, PELGRANE2020, FAKEGSI and TAMSEL.
"""

import importlib
import math
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import matplotlib.image
import netCDF4
import numpy as np

CYCLE = "2020070112"
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
WIDTH, HEIGHT = 1800, 650  # 18 by 6.5 inches at 100 dots per inch


def tool(name):
    path = os.environ.get(name)
    if not path or not os.access(path, os.X_OK):
        raise RuntimeError(f"{name} must name the built program, not {path!r}")
    return path


def run(args, env=None, check=True):
    done = subprocess.run(args, capture_output=True, text=True, env={**os.environ, **(env or {})})
    if check and done.returncode != 0:
        raise RuntimeError(f"{args[0]} ended with {done.returncode}:\n{done.stdout}\n{done.stderr}")
    return done


def quicklook(*args):
    return run([tool("QUICKLOOK"), *args], check=False)


def samplecycle(root):
    """The sample cycle: case, converter, stand-in for GSI, updater; the increment file's path."""
    run([tool("CMAQCASE"), "--date", "20200701", "--out", root, "--hours", "12", "--nrec", "13"])
    gsiout = os.path.join(root, "gsiout")
    run([tool("PELGRANE2020"), CYCLE], {"METFILEDATE": "200701", "METDIR": root + "/met",
                                        "PATHGRID": root + "/grid", "ITIME": "12", "GSIOUT": gsiout,
                                        "CMAQRESTART": root + "/restart/CGRID.nc"})
    os.makedirs(os.path.join(gsiout, CYCLE))
    run([tool("FAKEGSI"), os.path.join(gsiout, "cmaq_d01_2020-07-01_12:00:00"),
         os.path.join(gsiout, CYCLE, "sigf00")])
    os.makedirs(os.path.join(root, "diff"))
    run([tool("TAMSEL")], {"CMAQRESTART": root + "/restart/CGRID.nc", "GSIDATE": CYCLE,
                           "CMAQGSIDIFFDIR": root + "/diff", "GSIDIR": gsiout + "/"})
    return os.path.join(root, "diff", "incno2." + CYCLE)


def pngsize(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == PNG_SIGNATURE, f"{path} is not a PNG"
    return int.from_bytes(head[16:20], "big"), int.from_bytes(head[20:24], "big")


def panelboxes(path):
    """RGB pixels from the middle of each of the three maps, clear of axes and colour bars."""
    pixels = (matplotlib.image.imread(path)[..., :3] * 255).round().astype(int)
    third = WIDTH // 3
    return [pixels[230:480, x + 120:x + 360] for x in (0, third, 2 * third)]


def distinctcolours(box):
    return len(np.unique(box.reshape(-1, 3), axis=0))


def writefixture(path, drop=(), shapes=None):
    """A small increment file in the updater's layout; drop leaves variables out, shapes
    gives variables other dimensions."""
    nz, ny, nx = 3, 4, 5
    shapes = {"INCNO2": ("time", "lev", "south-north", "west-east"),
              "NO2": ("time", "lev", "south-north", "west-east"),
              "XLAT": ("south-north", "west-east"), "XLONG": ("south-north", "west-east"), **(shapes or {})}
    with netCDF4.Dataset(path, "w", format="NETCDF3_CLASSIC") as ds:
        for name, length in (("south-north", ny), ("west-east", nx), ("lev", nz), ("time", 1)):
            ds.createDimension(name, length)
        for name, dims in shapes.items():
            if name not in drop:
                var = ds.createVariable(name, "f4", dims)
                var[...] = np.linspace(0.01, 0.02, var.size).reshape(var.shape)
        ds.SDATE, ds.STIME = np.int32(2020183), np.int32(120000)


class SampleIncrement(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="quicklook")
        cls.increment = samplecycle(cls.root)
        with netCDF4.Dataset(cls.increment) as ds:
            cls.inc = np.asarray(ds["INCNO2"][0], dtype=np.float64) * 1000.0  # ppbV

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root)

    def test_draws_three_panels_beside_the_file_and_prints_where(self):
        done = quicklook(self.increment)
        self.assertEqual(done.returncode, 0, done.stderr)
        png = self.increment + ".layer1.png"
        self.assertEqual(done.stdout.splitlines()[-1], "quick look: " + png)
        self.assertEqual(pngsize(png), (WIDTH, HEIGHT))
        background, analysis, increment = panelboxes(png)
        for name, box in (("background", background), ("analysis", analysis), ("increment", increment)):
            self.assertGreater(distinctcolours(box), 20, f"{name} panel looks blank")
        # Diverging about zero: the sample adds NO2 in places (red) and removes it in others (blue),
        # and most of its increments are small beside the largest, so the typical cell is near white.
        redness = increment[..., 0] - increment[..., 2]
        self.assertGreater(np.count_nonzero(redness > 40), 100)
        self.assertGreater(np.count_nonzero(redness < -40), 100)
        self.assertLess(abs(np.median(redness)), 20, "the increment's scale is not centred on zero")

    def test_layer_without_change_draws_a_white_increment(self):
        untouched = int(np.flatnonzero(~self.inc.any(axis=(1, 2)))[0]) + 1
        png = os.path.join(self.root, "untouched.png")
        done = quicklook(self.increment, "--layer", str(untouched), "--out", png)
        self.assertEqual(done.returncode, 0, done.stderr)
        background, analysis, increment = panelboxes(png)
        self.assertGreater(distinctcolours(background), 20)
        self.assertGreater(distinctcolours(analysis), 20)
        self.assertEqual(distinctcolours(increment), 1)
        self.assertTrue((increment > 230).all(), "no change is drawn in the scale's white middle")

    def test_statistics_per_layer_match_an_independent_computation(self):
        csv = os.path.join(self.root, "stats.csv")
        done = quicklook(self.increment, "--stats", csv, "--out", os.path.join(self.root, "s.png"))
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(csv) as f:
            lines = f.read().splitlines()
        self.assertEqual(lines[0], "layer,mean_ppbV,rms_ppbV,min_ppbV,max_ppbV,changed")
        self.assertEqual(len(lines) - 1, len(self.inc))
        table = [line.split() for line in done.stdout.splitlines()[1:len(self.inc) + 1]]
        for k, (line, layer, printed) in enumerate(zip(lines[1:], self.inc, table), start=1):
            values = [float(v) for v in layer.ravel()]
            expected = [k, math.fsum(values) / len(values),
                        math.sqrt(math.fsum(v * v for v in values) / len(values)),
                        min(values), max(values), sum(v != 0.0 for v in values)]
            got = [float(v) for v in line.split(",")]
            for name, want, have, shown in zip(("layer", "mean", "rms", "min", "max", "changed"),
                                               expected, got, printed):
                self.assertTrue(math.isclose(have, want, rel_tol=1e-9, abs_tol=1e-12),
                                f"layer {k} {name}: csv {have}, expected {want}")
                self.assertTrue(math.isclose(float(shown), want, rel_tol=1e-4, abs_tol=1e-12),
                                f"layer {k} {name}: printed {shown}, expected {want}")
        self.assertGreater(sum(int(line.split(",")[-1]) for line in lines[1:]), 0)

    def test_faults_end_with_one_message_and_no_picture(self):
        broken = os.path.join(self.root, "broken")
        os.makedirs(broken)
        text = os.path.join(broken, "text")
        with open(text, "w") as f:
            f.write("not a netCDF file\n")
        cut = os.path.join(broken, "incno2.cut")
        with open(self.increment, "rb") as f:
            whole = f.read()
        with open(cut, "wb") as f:
            f.write(whole[:-1])
        fixtures = {
            "nono2": dict(drop=("NO2",)),
            "noxlat": dict(drop=("XLAT",)),
            "noxlong": dict(drop=("XLONG",)),
            "noinc": dict(drop=("INCNO2",)),
            "flatinc": dict(shapes={"INCNO2": ("lev", "south-north", "west-east")}),
            "no2shape": dict(shapes={"NO2": ("time", "lev", "west-east", "south-north")}),
            "xlatshape": dict(shapes={"XLAT": ("time", "south-north", "west-east")}),
        }
        for name, variant in fixtures.items():
            writefixture(os.path.join(broken, name), **variant)
        nlay = str(len(self.inc))
        cases = [  # arguments, words the message holds
            ([os.path.join(broken, "absent")], "no such file"),
            ([broken], "not a regular file"),
            ([text], "not a readable netCDF file"),
            ([cut], "file cut short"),
            ([os.path.join(broken, "noinc")], "no variable INCNO2"),
            ([os.path.join(broken, "nono2")], "no variable NO2"),
            ([os.path.join(broken, "noxlat")], "no variable XLAT"),
            ([os.path.join(broken, "noxlong")], "no variable XLONG"),
            ([os.path.join(broken, "flatinc")], "variable INCNO2"),
            ([os.path.join(broken, "no2shape")], "variable NO2"),
            ([os.path.join(broken, "xlatshape")], "variable XLAT"),
            ([self.increment, "--layer", "0"], "layer 0 is outside 1.." + nlay),
            ([self.increment, "--layer", str(len(self.inc) + 1)], "outside 1.." + nlay),
            ([self.increment, "--out", os.path.join(broken, "absent", "q.png")], "cannot write"),
        ]
        for i, (args, words) in enumerate(cases):
            with self.subTest(args=args):
                out = os.path.join(broken, f"q{i}.png")
                done = quicklook(*args, *([] if "--out" in args else ["--out", out]))
                self.assertEqual(done.returncode, 1)
                self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                self.assertTrue(done.stderr.startswith("cmaqgsi-quicklook: "), done.stderr)
                self.assertIn(words, done.stderr)
                self.assertFalse(os.path.exists(out))
        self.assertEqual(sorted(os.listdir(broken)), sorted(["text", "incno2.cut", *fixtures]),
                         "a failed run leaves no file behind")


class CycleInTitle(unittest.TestCase):
    """The title's cycle: the file name's date, the YYYYDDD stamp as a calendar date."""

    def test_cycle_from_the_name_and_the_stamp(self):
        # The package beside the tool's folder, as built.
        apps = os.path.dirname(tool("QUICKLOOK"))
        sys.path.insert(0, os.path.join(os.path.dirname(apps), "lib", "cmaqgsi", "python"))
        module = importlib.import_module("cmaqgsi.quicklook")
        cases = [  # file, SDATE, STIME -> text
            ("d/incno2.2020070112", 2020183, 120000, "cycle 2020-07-01 12:00 UTC"),
            ("d/incno2.2020070112", 2020184, 0,
             "cycle 2020-07-01 12:00 UTC (file name); SDATE/STIME stamp 2020-07-02 00:00:00"),
            ("d/renamed.nc", 2020366, 63000, "cycle 2020-12-31 06:30:00 (SDATE/STIME)"),
            ("d/renamed.nc", 2021001, 0, "cycle 2021-01-01 00:00:00 (SDATE/STIME)"),
            ("d/incno2.2020023112", 2021366, 0,
             "cycle date unknown (no incno2.YYYYMMDDHH name, no valid SDATE/STIME)"),
            ("d/incno2.2020070112", None, None, "cycle 2020-07-01 12:00 UTC"),
        ]
        for path, sdate, stime, text in cases:
            with self.subTest(path=path, sdate=sdate, stime=stime):
                self.assertEqual(module.cycletext(path, sdate, stime), text)


if __name__ == "__main__":
    unittest.main(verbosity=2)
