"""The quick look run on the sample case's increment, on small generated increment files
(shorelines, fixed colour scale, ensemble, statistics files and their history) and on broken ones.

CTest runs this with Debian's /usr/bin/python3 and names the built programs in
QUICKLOOK, CMAQCASE, PELGRANE2020, FAKEGSI and TAMSEL.
"""

import csv
import importlib
import math
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import matplotlib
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


# Every run draws from a shoreline cache of its own, and never from the user's.
CACHE = tempfile.mkdtemp(prefix="quicklook-cache")
NOSHORES = {"CARTOPY_DATA_DIR": "/nonexistent/cartopy"}


def quicklook(*args, env=None):
    return run([tool("QUICKLOOK"), *args], {"XDG_CACHE_HOME": CACHE, **(env or {})}, check=False)


def samplecycle(root):
    """The sample cycle: case, converter, stand-in for GSI, updater; the increment file's path."""
    run([tool("CMAQCASE"), "--date", "20200701", "--out", root, "--hours", "12", "--nrec", "13"])
    gsiout = os.path.join(root, "gsiout")
    run(
        [tool("PELGRANE2020"), CYCLE],
        {
            "METFILEDATE": "200701",
            "METDIR": root + "/met",
            "PATHGRID": root + "/grid",
            "ITIME": "12",
            "GSIOUT": gsiout,
            "CMAQRESTART": root + "/restart/CGRID.nc",
        },
    )
    os.makedirs(os.path.join(gsiout, CYCLE))
    run([tool("FAKEGSI"), os.path.join(gsiout, "cmaq_d01_2020-07-01_12:00:00"), os.path.join(gsiout, CYCLE, "sigf00")])
    os.makedirs(os.path.join(root, "diff"))
    run(
        [tool("TAMSEL")],
        {
            "CMAQRESTART": root + "/restart/CGRID.nc",
            "GSIDATE": CYCLE,
            "CMAQGSIDIFFDIR": root + "/diff",
            "GSIDIR": gsiout + "/",
        },
    )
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
    return [pixels[230:480, x + 120 : x + 360] for x in (0, third, 2 * third)]


def distinctcolours(box):
    return len(np.unique(box.reshape(-1, 3), axis=0))


CSV_HEADER = ["cycle", "member", "layer", "mean_ppbV", "rms_ppbV", "min_ppbV", "max_ppbV", "changed"]


def fsumstats(ppbv):
    """Mean, RMS, min, max and non-zero count of a field, by exact sums over its values."""
    values = [float(v) for v in np.ravel(ppbv)]
    return [
        math.fsum(values) / len(values),
        math.sqrt(math.fsum(v * v for v in values) / len(values)),
        min(values),
        max(values),
        sum(v != 0.0 for v in values),
    ]


def assertstats(case, got, want, rel, where):
    for name, have, expect in zip(("mean", "rms", "min", "max", "changed"), got, want):
        case.assertTrue(
            math.isclose(have, expect, rel_tol=rel, abs_tol=1e-12), f"{where} {name}: {have}, expected {expect}"
        )


def statstable(stdout, title):
    """The rows (layer first) of the printed statistics table that follows the line starting with title."""
    lines = stdout.splitlines()
    at = next(i for i, line in enumerate(lines) if line.startswith(title))
    rows = []
    for line in lines[at + 2 :]:
        fields = line.split()
        if len(fields) != 6 or not (fields[0].isdigit() or fields[0] == "all"):
            break
        rows.append(fields)
    return rows


def readppbv(path, name="INCNO2"):
    with netCDF4.Dataset(path) as ds:
        return np.asarray(ds[name][0], dtype=np.float64) * 1000.0


def writegrid(path, inc, lon, lat, no2=None):
    """An increment file in the updater's layout on a longitude-latitude grid: inc and no2
    (lev, south-north, west-east) in ppbV, stored in ppmV as the updater stores them."""
    inc = np.asarray(inc, dtype=np.float64)
    no2 = np.full(inc.shape, 10.0) if no2 is None else no2
    xlon, xlat = np.meshgrid(lon, lat)
    with netCDF4.Dataset(path, "w", format="NETCDF3_CLASSIC") as ds:
        for name, length in (("south-north", len(lat)), ("west-east", len(lon)), ("lev", len(inc)), ("time", 1)):
            ds.createDimension(name, length)
        for name, values in (("INCNO2", inc / 1000.0), ("NO2", no2 / 1000.0)):
            ds.createVariable(name, "f4", ("time", "lev", "south-north", "west-east"))[0] = values
        ds.createVariable("XLAT", "f4", ("south-north", "west-east"))[...] = xlat
        ds.createVariable("XLONG", "f4", ("south-north", "west-east"))[...] = xlon
        ds.SDATE, ds.STIME = np.int32(2020183), np.int32(120000)


def rgb(colour):
    return np.array(colour[:3]) * 255


def commonest(box):
    """The most frequent colour of a box of pixels."""
    colours, counts = np.unique(box.reshape(-1, 3), axis=0, return_counts=True)
    return colours[counts.argmax()]


def writefixture(path, drop=(), shapes=None):
    """A small increment file in the updater's layout; drop leaves variables out, shapes
    gives variables other dimensions."""
    nz, ny, nx = 3, 4, 5
    shapes = {
        "INCNO2": ("time", "lev", "south-north", "west-east"),
        "NO2": ("time", "lev", "south-north", "west-east"),
        "XLAT": ("south-north", "west-east"),
        "XLONG": ("south-north", "west-east"),
        **(shapes or {}),
    }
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

    def test_the_picture_takes_the_format_its_name_says_and_others_are_refused(self):
        for name, head in (("q.png", PNG_SIGNATURE), ("q.pdf", b"%PDF-"), ("q.SVG", b"<?xml")):
            with self.subTest(name):
                out = os.path.join(self.root, name)
                done = quicklook(self.increment, "--out", out, env=NOSHORES)
                self.assertEqual(done.returncode, 0, done.stderr)
                with open(out, "rb") as f:
                    data = f.read()
                self.assertTrue(data.startswith(head), data[:16])
                if name.endswith("SVG"):
                    self.assertIn(b"<svg", data[:2000])
        out = os.path.join(self.root, "q.jpg")
        done = quicklook(self.increment, "--out", out)
        self.assertEqual(done.returncode, 2)
        self.assertIn("--out must end in .png, .pdf, .svg (the picture's format), not " + out, done.stderr)
        self.assertFalse(os.path.exists(out))

    def test_a_reader_gone_away_stops_no_picture(self):
        png = os.path.join(self.root, "unread.png")
        stats = os.path.join(self.root, "unread.csv")
        # Standard output into a pipe nobody reads (| head).
        r = subprocess.Popen(
            [tool("QUICKLOOK"), self.increment, "--out", png, "--stats", stats],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
            env={**os.environ, "XDG_CACHE_HOME": CACHE},
        )
        r.stdout.close()
        err = r.stderr.read()
        self.assertEqual(r.wait(), 0, err)
        self.assertEqual(err, "")
        self.assertEqual(pngsize(png), (WIDTH, HEIGHT))
        with open(stats) as f:
            self.assertEqual(len(f.read().splitlines()), 1 + len(self.inc) + 1)

    def test_layer_without_change_draws_a_white_increment(self):
        untouched = int(np.flatnonzero(~self.inc.any(axis=(1, 2)))[0]) + 1
        png = os.path.join(self.root, "untouched.png")
        done = quicklook(self.increment, "--layer", str(untouched), "--out", png, env=NOSHORES)
        self.assertEqual(done.returncode, 0, done.stderr)
        background, analysis, increment = panelboxes(png)
        self.assertGreater(distinctcolours(background), 20)
        self.assertGreater(distinctcolours(analysis), 20)
        self.assertEqual(distinctcolours(increment), 1)
        self.assertTrue((increment > 230).all(), "no change is drawn in the scale's white middle")

    def test_statistics_of_changed_layers_and_all_match_an_independent_computation(self):
        csvpath = os.path.join(self.root, "stats.csv")
        done = quicklook(
            self.increment, "--stats", csvpath, "--member", "m07", "--out", os.path.join(self.root, "s.png")
        )
        self.assertEqual(done.returncode, 0, done.stderr)
        expected = {str(k): fsumstats(layer) for k, layer in enumerate(self.inc, start=1)}
        expected["all"] = fsumstats(self.inc)
        changed = [str(k) for k, layer in enumerate(self.inc, start=1) if layer.any()]
        self.assertTrue(0 < len(changed) < len(self.inc), "the sample leaves upper layers unchanged")

        # The CSV: every layer and the total, each row naming the cycle and the member.
        with open(csvpath, newline="") as f:
            rows = list(csv.reader(f))
        self.assertEqual(rows[0], CSV_HEADER)
        self.assertEqual([row[2] for row in rows[1:]], list(expected))
        for row in rows[1:]:
            self.assertEqual(row[:2], [CYCLE, "m07"])
            assertstats(self, [float(v) for v in row[3:]], expected[row[2]], 1e-9, f"csv layer {row[2]}")

        # Printed: the changed layers only, then the total line.
        printed = statstable(done.stdout, "increment")
        self.assertEqual([row[0] for row in printed], changed + ["all"])
        for layer, *values in printed:
            assertstats(self, [float(v) for v in values], expected[layer], 1e-4, f"printed layer {layer}")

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
        self.assertEqual(
            sorted(os.listdir(broken)), sorted(["text", "incno2.cut", *fixtures]), "a failed run leaves no file behind"
        )


class GeneratedGrids(unittest.TestCase):
    """Quick looks of small increment files written here, each with values chosen for what it shows."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="quicklook-grid")

    def tearDown(self):
        shutil.rmtree(self.root)

    def path(self, name):
        return os.path.join(self.root, name)

    def pixels(self, png):
        return (matplotlib.image.imread(png)[..., :3] * 255).round().astype(int)

    def test_shorelines_lie_on_known_coasts_and_lake_shores_and_nowhere_else(self):
        # A uniform increment of 4 ppbV on a fixed scale: the map is one colour but for the shorelines.
        inside = rgb(matplotlib.colormaps["RdBu_r"](0.7))
        cases = [  # name, longitudes, latitudes; places (lon, lat, half-width of the look in degrees, shore there)
            (
                "gulf",
                np.arange(-100, -79.9, 0.2),
                np.arange(24, 34.01, 0.2),
                [
                    ((-95.0, 29.35), (0.1, 0.8), True),  # the Texas coast at Galveston
                    ((-82.8, 28.0), (0.6, 0.1), True),  # Florida's Gulf coast north of Tampa Bay
                    ((-90.0, 26.0), (1.0, 1.0), False),  # the open Gulf of Mexico
                    ((-89.0, 32.5), (0.7, 0.7), False),  # inland Mississippi
                ],
            ),
            (
                "michigan",
                np.arange(-90, -83.95, 0.1),
                np.arange(41, 46.51, 0.1),
                [
                    ((-87.85, 43.0), (0.4, 0.05), True),  # Lake Michigan's shore at Milwaukee
                    ((-87.05, 43.5), (0.25, 0.25), False),  # the middle of the lake
                    ((-89.6, 42.5), (0.3, 0.3), False),  # inland southern Wisconsin
                ],
            ),
        ]
        for name, lon, lat, places in cases:
            with self.subTest(name):
                inc = np.full((1, len(lat), len(lon)), 4.0)
                source = self.path("incno2." + name)
                writegrid(source, inc, lon, lat)
                shown, blank = self.path(name + ".png"), self.path(name + ".blank.png")
                done = quicklook(source, "--range", "-10", "10", "--out", shown)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertNotIn("no coastlines", done.stdout)
                done = quicklook(source, "--range", "-10", "10", "--out", blank, env=NOSHORES)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertIn("no coastlines: no shoreline file /nonexistent/cartopy/", done.stdout)

                blankpixels, shownpixels = self.pixels(blank), self.pixels(shown)
                # The increment map is the block of its one colour in the right third.
                right = blankpixels[:, 2 * WIDTH // 3 :]
                same = (np.abs(right - inside) <= 2).all(axis=2)
                cols = np.flatnonzero(same.sum(axis=0) > same.sum(axis=0).max() / 2) + 2 * WIDTH // 3
                rows = np.flatnonzero(same.sum(axis=1) > same.sum(axis=1).max() / 2)
                # pcolormesh cells reach half a cell beyond the outer centres.
                west, east = lon[0] - 0.5 * (lon[1] - lon[0]), lon[-1] + 0.5 * (lon[1] - lon[0])
                south, north = lat[0] - 0.5 * (lat[1] - lat[0]), lat[-1] + 0.5 * (lat[1] - lat[0])
                differs = (shownpixels != blankpixels).any(axis=2)
                self.assertTrue(differs[:, cols[0] : cols[-1] + 1].any(), "no shoreline drawn on the increment map")

                def window(x, y, dx, dy):
                    def column(v):
                        return int(round(cols[0] + (v - west) / (east - west) * (cols[-1] + 1 - cols[0])))

                    def row(v):
                        return int(round(rows[-1] + 1 - (v - south) / (north - south) * (rows[-1] + 1 - rows[0])))

                    return differs[row(y + dy) : row(y - dy) + 1, column(x - dx) : column(x + dx) + 1]

                for (x, y), (dx, dy), shore in places:
                    self.assertEqual(
                        window(x, y, dx, dy).any(),
                        shore,
                        f"{name} at {x}, {y}: shoreline drawn {not shore}, expected {shore}",
                    )

                # A second picture of the grid draws the shorelines kept from the first: the same pixels.
                again = self.path(name + ".again.png")
                self.assertEqual(quicklook(source, "--range", "-10", "10", "--out", again).returncode, 0)
                self.assertTrue((self.pixels(again) == shownpixels).all())

    def test_fixed_range_gives_a_cell_the_scale_colour_of_its_value(self):
        lon, lat = np.arange(150, 160.01, 0.25), np.arange(-5, 5.01, 0.25)
        # Places on the scale clear of the edges of its 256 colours: values stored in ppmV come back
        # a rounding off, and a place on an edge could take either colour.
        cases = [  # --range, increment (ppbV), place on the red-blue scale
            ((), 5.0, 1.0),  # automatic: symmetric about zero, reaching the largest change
            (("-10", "10"), 4.0, 0.7),
            (("0", "20"), 3.0, 0.15),
            (("-10", "10"), -20.0, 0.0),  # beyond the fixed scale: its end colour
        ]
        for fixed, value, place in cases:
            with self.subTest(fixed=fixed, value=value):
                source = self.path("incno2.2020070112")
                writegrid(source, np.full((2, len(lat), len(lon)), value), lon, lat)
                png = self.path("range.png")
                fixedargs = ["--range", *fixed] if fixed else []
                done = quicklook(source, *fixedargs, "--out", png, env=NOSHORES)
                self.assertEqual(done.returncode, 0, done.stderr)
                increment = panelboxes(png)[2]
                want = rgb(matplotlib.colormaps["RdBu_r"](place))
                self.assertLessEqual(
                    np.abs(commonest(increment) - want).max(),
                    2,
                    f"colour {commonest(increment)}, the scale gives {want}",
                )

    def test_ensemble_mean_and_spread_match_numpy(self):
        lon, lat = np.arange(-95, -90.9, 1.0), np.arange(35, 38.1, 1.0)
        rng = np.random.default_rng(7)
        members = []
        for m in range(4):
            inc = rng.normal(0.0, 3.0, (3, len(lat), len(lon)))
            inc[2] = 0.0  # the top layer unchanged in every member
            inc[1, 0, 0] = 0.0  # one cell unchanged in one member only: its mean still changes
            folder = self.path(f"m{m}")
            os.makedirs(folder)
            members.append(os.path.join(folder, "incno2." + CYCLE))
            writegrid(members[-1], inc, lon, lat)
        png = self.path("ensemble.png")
        done = quicklook("--ensemble", *members, "--layer", "2", "--out", png, env=NOSHORES)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.splitlines()[-1], "quick look: " + png)
        self.assertEqual(pngsize(png), (1250, 650))
        fields = np.stack([readppbv(path) for path in members])
        for title, field in (
            ("mean increment of 4 members", fields.mean(axis=0)),
            ("spread of 4 members", fields.std(axis=0, ddof=1)),
        ):
            printed = statstable(done.stdout, title)
            self.assertEqual([row[0] for row in printed], ["1", "2", "all"], title)
            for layer, *values in printed:
                want = fsumstats(field if layer == "all" else field[int(layer) - 1])
                assertstats(self, [float(v) for v in values], want, 1e-4, f"{title} layer {layer}")

    def test_ensemble_maps_show_the_mean_and_the_spread(self):
        # Members of uniform increments 1, 2 and 6 ppbV: mean 3, spread sqrt(7), the same in every cell.
        lon, lat = np.arange(150, 160.01, 0.25), np.arange(-5, 5.01, 0.25)
        members = []
        for m, value in enumerate((1.0, 2.0, 6.0)):
            members.append(self.path(f"incno2.{CYCLE}.m{m}"))
            writegrid(members[-1], np.full((1, len(lat), len(lon)), value), lon, lat)
        png = self.path("ensemble.png")
        done = quicklook("--ensemble", *members, "--range", "-7", "7", "--out", png, env=NOSHORES)
        self.assertEqual(done.returncode, 0, done.stderr)
        spread = float(statstable(done.stdout, "spread of 3 members")[-1][1])
        self.assertTrue(math.isclose(spread, math.sqrt(7.0), rel_tol=1e-4), spread)
        pixels = self.pixels(png)
        half = 1250 // 2
        mean, spread = (pixels[230:480, x + 130 : x + 330] for x in (0, half))
        for name, box, want in (
            ("mean", mean, matplotlib.colormaps["RdBu_r"](3.0 / 14.0 + 0.5)),
            ("spread", spread, matplotlib.colormaps["magma_r"](1.0)),
        ):
            self.assertLessEqual(np.abs(commonest(box) - rgb(want)).max(), 2, name)

    def test_statistics_files_appended_per_cycle_and_their_history(self):
        lon, lat = np.arange(-95, -90.9, 1.0), np.arange(35, 38.1, 1.0)
        rng = np.random.default_rng(11)
        cycles = ["2020070112", "2020070113", "2020070114"]
        together = self.path("all.csv")
        expected = {}
        for member in ("m1", "m2"):
            own = self.path(member + ".csv")
            for cycle in cycles:
                source = self.path(f"incno2.{cycle}")
                inc = rng.normal(0.5, 2.0, (2, len(lat), len(lon)))
                writegrid(source, inc, lon, lat)
                for target in (own, together):
                    done = quicklook(
                        source,
                        "--stats",
                        target,
                        "--append",
                        "--member",
                        member,
                        "--out",
                        self.path("q.png"),
                        env=NOSHORES,
                    )
                    self.assertEqual(done.returncode, 0, done.stderr)
                expected[cycle, member] = fsumstats(readppbv(source)[0])[:2]
            with open(own, newline="") as f:
                rows = list(csv.reader(f))
            self.assertEqual(rows[0], CSV_HEADER)
            self.assertEqual(
                [row[:3] for row in rows[1:]],
                [[cycle, member, layer] for cycle in cycles for layer in ("1", "2", "all")],
            )
        # Without --member the member column is empty; without --append the file is written anew.
        lone = self.path("lone.csv")
        for _ in range(2):
            self.assertEqual(
                quicklook(source, "--stats", lone, "--out", self.path("q.png"), env=NOSHORES).returncode, 0
            )
        with open(lone, newline="") as f:
            rows = list(csv.reader(f))
        self.assertEqual(
            [row[:3] for row in rows], [CSV_HEADER[:3]] + [["2020070114", "", k] for k in ("1", "2", "all")]
        )

        # The history: one line per member (the first two colours of the cycle) with the surface values.
        blue, orange = rgb(matplotlib.colors.to_rgb("C0")), rgb(matplotlib.colors.to_rgb("C1"))
        for name, members in (("m1.csv", ["m1"]), ("all.csv", ["m1", "m2"])):
            with self.subTest(name):
                png = self.path(name + ".history.png")
                done = quicklook("--history", self.path(name))
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(done.stdout.splitlines()[-1], "quick look: " + png)
                self.assertEqual(pngsize(png), (1200, 700))
                table = [line.split() for line in done.stdout.splitlines()[1:-1]]
                self.assertEqual([row[:2] for row in table], [[c, m] for m in members for c in cycles])
                for cycle, member, mean, rms in table:
                    got = [float(mean), float(rms)]
                    for have, want in zip(got, expected[cycle, member]):
                        self.assertTrue(math.isclose(have, want, rel_tol=1e-4), f"{cycle} {member}: {got}")
                pixels = self.pixels(png)
                for colour, drawn in ((blue, True), (orange, len(members) > 1)):
                    count = np.count_nonzero((np.abs(pixels - colour) <= 3).all(axis=2))
                    self.assertEqual(count > 200, drawn, f"{count} pixels of colour {colour}")

    def test_faults_of_the_command_line_ensembles_and_statistics_files(self):
        lon, lat = np.arange(-95, -90.9, 1.0), np.arange(35, 38.1, 1.0)
        inc = np.ones((2, len(lat), len(lon)))
        one, other = self.path("incno2.2020070112"), self.path("incno2.2020070113")
        writegrid(one, inc, lon, lat)
        writegrid(other, inc, lon, lat)
        os.makedirs(self.path("m2"))
        shifted = self.path("m2/incno2.2020070112")
        writegrid(shifted, inc, lon + 0.5, lat)
        foreign = self.path("foreign.csv")
        with open(foreign, "w") as f:
            f.write("layer,mean_ppbV\n1,0.5\n")
        nosurface = self.path("nosurface.csv")
        with open(nosurface, "w") as f:
            f.write(",".join(CSV_HEADER) + "\n2020070112,m1,2,0.5,1,0,1,3\n")
        ensemble = self.path("ensemble.stats.csv")
        with open(ensemble, "w") as f:
            f.write(
                "cycle,layer,members,background_mean_ppbV,analysis_mean_ppbV,mean_increment_ppbV,"
                "mean_increment_rms_ppbV,background_spread_ppbV,analysis_spread_ppbV,spread_reduction\n"
                "2020070112,1,3,2.5,2.4,-0.1,0.3,0.09,0.05,0.4\n"
            )
        pair = ["--backgrounds", one, other, "--analyses", one, other]
        cases = [  # arguments, status, words on stderr
            (
                ["--analysis-ensemble", "--backgrounds", one, "--analyses", one, "--cycle", "2020070112"],
                2,
                "two members",
            ),
            (["--analysis-ensemble", *pair[:5], "--cycle", "2020070112"], 2, "of the same two members or more"),
            (["--analysis-ensemble", *pair], 2, "needs --cycle YYYYMMDDHH"),
            ([one, "--cycle", "2020070112"], 2, "go with --analysis-ensemble"),
            (["--history", ensemble, ensemble], 1, "one ensemble statistics file"),
            ([one, "--range", "5", "-5"], 2, "LOW < HIGH"),
            ([one, "--range", "nan", "5"], 2, "LOW < HIGH"),
            ([one, "--append"], 2, "--append needs --stats"),
            ([one, other], 2, "one increment file"),
            (["--ensemble", one], 2, "two members or more"),
            (["--history", foreign, one], 2, "no increment file"),
            ([one, "--stats", self.path("s.csv"), "--member", "a,b"], 2, "comma"),
            (["--ensemble", one, shifted], 1, "is not on the grid of"),
            (["--ensemble", one, other], 1, "is of cycle 2020070113"),
            ([one, "--stats", foreign, "--append"], 1, "header differs"),
            (["--history", foreign], 1, "not a statistics file"),
            (["--history", nosurface], 1, "no row of layer 1"),
            (["--history", self.path("absent.csv")], 1, "cannot read"),
        ]
        before = {name: open(name).read() for name in (foreign,)}
        for args, status, words in cases:
            with self.subTest(args=args):
                png = self.path("fault.png")
                done = quicklook(*args, "--out", png, env=NOSHORES)
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertIn(words, done.stderr)
                self.assertFalse(os.path.exists(png))
                self.assertFalse(os.path.exists(self.path("s.csv")))
        self.assertEqual(
            {name: open(name).read() for name in (foreign,)},
            before,
            "a refused append leaves the statistics file as it was",
        )

    def test_a_line_cut_by_a_kill_is_skipped_with_one_warning_and_every_later_line_counts(self):
        lon, lat = np.arange(-95, -90.9, 1.0), np.arange(35, 38.1, 1.0)
        stats = self.path("stats.csv")
        cycles = ["2020070112", "2020070113", "2020070114", "2020070115"]
        means = {}

        def append(cycle, value):
            source = self.path(f"incno2.{cycle}")
            writegrid(source, np.full((2, len(lat), len(lon)), value), lon, lat)
            done = quicklook(source, "--stats", stats, "--append", "--member", "m1", "--out", self.path("q.png"))
            self.assertEqual(done.returncode, 0, done.stderr)
            means[cycle] = value

        append(cycles[0], 1.0)
        append(cycles[1], 2.0)
        # A kill in the middle of the second cycle's last row (layer "all").
        with open(stats, "rb") as f:
            data = f.read()
        cutline = data.count(b"\n")
        with open(stats, "wb") as f:
            f.write(data[: data.rindex(b",", 0, len(data) - 1) - 3])
        del means[cycles[1]]
        # The cut line is ended and stands alone; every later cycle goes on after it.
        append(cycles[1], 2.5)
        append(cycles[2], 3.0)
        cases = [  # file, lines the warning names
            ("ended and appended to", [cutline]),
            ("cut last, nothing after", [cutline, cutline + 7]),
        ]
        for name, warned in cases:
            with self.subTest(name):
                if len(warned) > 1:
                    with open(stats, "ab") as f:
                        f.write(b"2020070115,m1,1,4.0,4")
                done = quicklook("--history", stats, "--layer", "1", "--out", self.path("h.png"))
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(
                    done.stderr.splitlines(),
                    [
                        f"cmaqgsi-quicklook: warning: {stats} line {n} is not a whole row (cut short?): skipped"
                        for n in warned
                    ],
                )
                table = [line.split() for line in done.stdout.splitlines()[1:-1]]
                self.assertEqual([row[0] for row in table], [cycles[0], cycles[1], cycles[2]])
                for cycle, _, mean, _ in table:
                    self.assertTrue(math.isclose(float(mean), means[cycle], rel_tol=1e-6), table)


class CycleInTitle(unittest.TestCase):
    """The title's cycle: the file name's date, the YYYYDDD stamp as a calendar date."""

    def test_cycle_from_the_name_and_the_stamp(self):
        # The package beside the tool's folder, as built.
        apps = os.path.dirname(tool("QUICKLOOK"))
        sys.path.insert(0, os.path.join(os.path.dirname(apps), "lib", "cmaqgsi", "python"))
        module = importlib.import_module("cmaqgsi.incrementfile")
        cases = [  # file, SDATE, STIME -> text
            ("d/incno2.2020070112", 2020183, 120000, "cycle 2020-07-01 12:00 UTC"),
            (
                "d/incno2.2020070112",
                2020184,
                0,
                "cycle 2020-07-01 12:00 UTC (file name); SDATE/STIME stamp 2020-07-02 00:00:00",
            ),
            ("d/renamed.nc", 2020366, 63000, "cycle 2020-12-31 06:30:00 (SDATE/STIME)"),
            ("d/renamed.nc", 2021001, 0, "cycle 2021-01-01 00:00:00 (SDATE/STIME)"),
            ("d/incno2.2020023112", 2021366, 0, "cycle date unknown (no incno2.YYYYMMDDHH name, no valid SDATE/STIME)"),
            ("d/incno2.2020070112", None, None, "cycle 2020-07-01 12:00 UTC"),
        ]
        for path, sdate, stime, text in cases:
            with self.subTest(path=path, sdate=sdate, stime=stime):
                self.assertEqual(module.cycletext(path, sdate, stime), text)


def buildpackage(name):
    """A module of the package beside the quick look's folder, as built."""
    apps = os.path.dirname(tool("QUICKLOOK"))
    sys.path.insert(0, os.path.join(os.path.dirname(apps), "lib", "cmaqgsi", "python"))
    return importlib.import_module("cmaqgsi." + name)


class DeclaredSize(unittest.TestCase):
    """The size a netCDF file declares (a classic header's, an HDF5 superblock's) is its whole size,
    and a file cut short is shorter than it: the runner so tells an analysis written whole."""

    def test_every_format_declares_its_size_and_a_cut_file_falls_short(self):
        module = buildpackage("classicsize")
        with tempfile.TemporaryDirectory(prefix="declared-size-") as folder:
            for fmt in ("NETCDF3_CLASSIC", "NETCDF3_64BIT_OFFSET", "NETCDF3_64BIT_DATA", "NETCDF4", "NETCDF4_CLASSIC"):
                with self.subTest(fmt):
                    path = os.path.join(folder, fmt + ".nc")
                    with netCDF4.Dataset(path, "w", format=fmt) as ds:
                        ds.createDimension("TSTEP", None)
                        ds.createDimension("COL", 3000)
                        ds.createVariable("NO2", "f4", ("TSTEP", "COL"))[0:2, :] = np.ones((2, 3000))
                    with open(path, "rb") as f:
                        data = f.read()
                    self.assertEqual(module.declaredsize(data), len(data))
                    # The header or superblock is whole; the data is not.
                    self.assertEqual(module.declaredsize(data[: len(data) // 2]), len(data))
            # A netCDF-4 file its writer has not closed says so.
            path = os.path.join(folder, "open.nc")
            with netCDF4.Dataset(path, "w", format="NETCDF4") as ds:
                ds.createDimension("COL", 3000)
                ds.createVariable("NO2", "f4", ("COL",))[:] = np.ones(3000)
                ds.sync()
                with open(path, "rb") as f:
                    self.assertTrue(module.hdf5unclosed(f.read()))
            with open(path, "rb") as f:
                self.assertFalse(module.hdf5unclosed(f.read()))
            self.assertIsNone(module.declaredsize(b"analysis\n"))
            self.assertIsNone(module.declaredsize(b"\x89HDF\r\n\x1a\n\x02"), "a superblock cut inside")


# The I/O API's sphere, on which the grids' projections are drawn.
SPHERE = 6370000.0


def cartopyprojection(attrs):
    """The grid's projection as cartopy builds it, independent of the quick look's own formulas."""
    import cartopy.crs as ccrs

    globe = ccrs.Globe(ellipse=None, semimajor_axis=SPHERE, semiminor_axis=SPHERE)
    if attrs["GDTYP"] == 2:
        return (
            ccrs.LambertConformal(
                central_longitude=attrs["P_GAM"],
                central_latitude=attrs["YCENT"],
                standard_parallels=(attrs["P_ALP"], attrs["P_BET"]),
                globe=globe,
            ),
            globe,
        )
    return (
        ccrs.Stereographic(
            central_latitude=90.0 * attrs["P_ALP"],
            central_longitude=attrs["P_GAM"],
            true_scale_latitude=attrs["P_BET"],
            globe=globe,
        ),
        globe,
    )


def onplane(attrs, lon, lat):
    """Longitudes and latitudes as metres from the grid's origin XCENT, YCENT, by cartopy."""
    import cartopy.crs as ccrs

    crs, globe = cartopyprojection(attrs)
    geodetic = ccrs.Geodetic(globe)
    x0, y0 = crs.transform_point(attrs["XCENT"], attrs["YCENT"], geodetic)
    xy = crs.transform_points(geodetic, np.asarray(lon, dtype=float), np.asarray(lat, dtype=float))
    return xy[..., 0] - x0, xy[..., 1] - y0


def projectedgrid(attrs, centre, ncols, nrows, cell):
    """The header of a grid of ncols x nrows square cells centred on centre (lon, lat), and its
    cell centres' longitudes and latitudes, by cartopy's inverse."""
    import cartopy.crs as ccrs

    crs, globe = cartopyprojection(attrs)
    geodetic = ccrs.Geodetic(globe)
    x0, y0 = crs.transform_point(attrs["XCENT"], attrs["YCENT"], geodetic)
    cx, cy = onplane(attrs, [centre[0]], [centre[1]])
    header = {**attrs, "NCOLS": ncols, "NROWS": nrows, "XCELL": cell, "YCELL": cell}
    header["XORIG"] = float(np.round(cx[0] - ncols * cell / 2, -3))
    header["YORIG"] = float(np.round(cy[0] - nrows * cell / 2, -3))
    x = header["XORIG"] + (np.arange(ncols) + 0.5) * cell + x0
    y = header["YORIG"] + (np.arange(nrows) + 0.5) * cell + y0
    xx, yy = np.meshgrid(x, y)
    lonlat = geodetic.transform_points(crs, xx, yy)
    return header, lonlat[..., 0], lonlat[..., 1]


def writegridfile(path, header, xlon, xlat):
    """A GRIDCRO2D-like file: the I/O API header's projection and LAT, LON."""
    with netCDF4.Dataset(path, "w", format="NETCDF3_CLASSIC") as ds:
        for name, length in (("TSTEP", 1), ("LAY", 1), ("ROW", xlat.shape[0]), ("COL", xlat.shape[1])):
            ds.createDimension(name, length)
        for name, value in header.items():
            kind = np.int32 if name in ("GDTYP", "NCOLS", "NROWS") else np.float64
            ds.setncattr(name, kind(value))
        ds.createVariable("LAT", "f4", ("TSTEP", "LAY", "ROW", "COL"))[0, 0] = xlat
        ds.createVariable("LON", "f4", ("TSTEP", "LAY", "ROW", "COL"))[0, 0] = xlon


def writeincrement(path, inc, xlon, xlat):
    """An increment file in the updater's layout (inc in ppbV, lev x south-north x west-east) on given cell centres."""
    with netCDF4.Dataset(path, "w", format="NETCDF3_CLASSIC") as ds:
        for name, length in (
            ("south-north", inc.shape[1]),
            ("west-east", inc.shape[2]),
            ("lev", len(inc)),
            ("time", 1),
        ):
            ds.createDimension(name, length)
        for name, values in (("INCNO2", inc / 1000.0), ("NO2", np.full(inc.shape, 0.01))):
            ds.createVariable(name, "f4", ("time", "lev", "south-north", "west-east"))[0] = values
        ds.createVariable("XLAT", "f4", ("south-north", "west-east"))[...] = xlat
        ds.createVariable("XLONG", "f4", ("south-north", "west-east"))[...] = xlon
        ds.SDATE, ds.STIME = np.int32(2020183), np.int32(120000)


LAMBERT = {"GDTYP": 2, "P_ALP": 33.0, "P_BET": 45.0, "P_GAM": -97.0, "XCENT": -90.0, "YCENT": 35.0}
POLAR = {"GDTYP": 6, "P_ALP": 1.0, "P_BET": 60.0, "P_GAM": -20.0, "XCENT": -20.0, "YCENT": 90.0}
PROJECTED = [  # name, header, grid centre (lon, lat), columns, rows, cell (m); places (lon, lat, half-width km, shore)
    (
        "lambert",
        LAMBERT,
        (-90.5, 29.5),
        110,
        70,
        12000.0,
        [
            ((-94.8, 29.3), 12, True),  # the Texas coast at Galveston
            ((-89.1, 30.36), 12, True),  # the Mississippi coast at Gulfport
            ((-90.0, 26.0), 90, False),  # the open Gulf of Mexico
            ((-89.0, 32.5), 60, False),  # inland Mississippi
        ],
    ),
    (
        "polar",
        POLAR,
        (-19.0, 65.0),
        90,
        60,
        10000.0,
        [
            ((-22.0, 64.15), 15, True),  # Reykjavik's shore
            ((-15.0, 64.27), 15, True),  # the south-east coast at Hofn
            ((-16.8, 64.6), 18, False),  # inland Iceland, the ice cap
            ((-14.0, 68.0), 40, False),  # the open sea north of Iceland
        ],
    ),
]


def dilated(mask, reach):
    """The mask grown by reach pixels in every direction."""
    padded = np.pad(mask, reach)
    grown = np.zeros_like(mask)
    for dy in range(2 * reach + 1):
        for dx in range(2 * reach + 1):
            grown |= padded[dy : dy + mask.shape[0], dx : dx + mask.shape[1]]
    return grown


def shorepixels(attrs, header, box, xlon, xlat, topixel):
    """The picture's pixels of the coastlines and lake shores that the quick look draws (the packaged
    shape files, lakes of 0.05 square degrees or more), read and projected here by cartopy, every
    segment cut into steps of a few km."""
    from cartopy.io import shapereader
    from shapely.geometry import box as frame

    datadir = "/usr/share/cartopy/data/shapefiles/gshhs/"
    near = frame(xlon.min() - 2, xlat.min() - 2, xlon.max() + 2, xlat.max() + 2)
    points = []
    for path, smallest in ((datadir + "c/GSHHS_c_L1.shp", 0.0), (datadir + "l/GSHHS_l_L2.shp", 0.05)):
        for shape in shapereader.Reader(path).geometries():
            if shape.area < smallest or not shape.intersects(near):
                continue
            for ring in getattr(shape.boundary, "geoms", [shape.boundary]):
                lonlat = np.asarray(ring.coords)[:, :2]
                x, y = onplane(attrs, lonlat[:, 0], lonlat[:, 1])
                for i in range(len(x) - 1):
                    steps = max(2, int(np.hypot(x[i + 1] - x[i], y[i + 1] - y[i]) / 2000.0))
                    for f in np.linspace(0.0, 1.0, steps):
                        points.append((x[i] + f * (x[i + 1] - x[i]), y[i] + f * (y[i + 1] - y[i])))
    left, right, top, bottom = box
    pixels = [topixel(box, header, x, y) for x, y in points]
    return [(px, py) for px, py in pixels if left <= px < right and top <= py < bottom]


class ProjectedGrids(unittest.TestCase):
    """Maps drawn on a grid's own plane (Lambert conformal, polar stereographic): the grid file's
    projection, its cells and the shorelines where cartopy's projection puts them."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="quicklook-projected")

    def tearDown(self):
        shutil.rmtree(self.root)

    def path(self, name):
        return os.path.join(self.root, name)

    def mapbox(self, pixels, colour):
        """The increment map's pixel box (first and last column, first and last row): the block of its one colour."""
        right = pixels[:, 2 * WIDTH // 3 :]
        same = (np.abs(right - colour) <= 2).all(axis=2)
        cols = np.flatnonzero(same.sum(axis=0) > same.sum(axis=0).max() / 2) + 2 * WIDTH // 3
        rows = np.flatnonzero(same.sum(axis=1) > same.sum(axis=1).max() / 2)
        return cols[0], cols[-1] + 1, rows[0], rows[-1] + 1

    def topixel(self, box, header, x, y):
        """Metres on the grid's plane to the picture's column and row, by the grid's outer edges."""
        left, right, top, bottom = box
        west, south = header["XORIG"], header["YORIG"]
        east, north = west + header["NCOLS"] * header["XCELL"], south + header["NROWS"] * header["YCELL"]
        return left + (x - west) / (east - west) * (right - left), bottom - (y - south) / (north - south) * (
            bottom - top
        )

    def test_a_cell_and_the_shorelines_lie_where_the_projection_puts_them(self):
        inside = rgb(matplotlib.colormaps["RdBu_r"](0.7))
        marked = rgb(matplotlib.colormaps["RdBu_r"](1.0))
        for name, attrs, centre, ncols, nrows, cell, places in PROJECTED:
            with self.subTest(name):
                header, xlon, xlat = projectedgrid(attrs, centre, ncols, nrows, cell)
                grid = self.path(name + ".GRIDCRO2D")
                writegridfile(grid, header, xlon, xlat)
                # One cell off the centre and off the diagonals at the top of the scale, the rest at 4 ppbV.
                row, col = nrows // 4, 2 * ncols // 3
                inc = np.full((1, nrows, ncols), 4.0)
                inc[0, row, col] = 10.0
                source = self.path("incno2." + name)
                writeincrement(source, inc, xlon, xlat)
                shown, blank = self.path(name + ".png"), self.path(name + ".blank.png")
                done = quicklook(source, "--grid", grid, "--range", "-10", "10", "--out", shown)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertNotIn("no coastlines", done.stdout)
                done = quicklook(source, "--grid", grid, "--range", "-10", "10", "--out", blank, env=NOSHORES)
                self.assertEqual(done.returncode, 0, done.stderr)
                blankpixels, shownpixels = matplotlib.image.imread(blank)[..., :3] * 255, None
                blankpixels = blankpixels.round().astype(int)
                shownpixels = (matplotlib.image.imread(shown)[..., :3] * 255).round().astype(int)
                box = self.mapbox(blankpixels, inside)
                # The map keeps the grid's proportions: the plane's metres are square.
                self.assertAlmostEqual((box[1] - box[0]) / (box[3] - box[2]), ncols / nrows, delta=0.03)

                # The marked cell: where the projection puts its longitude and latitude.
                left, right, top, bottom = box
                # Within the map: the colour bar's top holds the same colour.
                hot = (np.abs(blankpixels[top:bottom, left:right] - marked) <= 2).all(axis=2)
                ys, xs = np.nonzero(hot)
                xs, ys = xs + left, ys + top
                self.assertTrue(xs.size, "the marked cell is not drawn")
                x, y = onplane(attrs, [xlon[row, col]], [xlat[row, col]])
                want = self.topixel(box, header, x[0], y[0])
                self.assertLess(abs(xs.mean() - want[0]), 1.5, f"column {xs.mean()}, the projection says {want[0]}")
                self.assertLess(abs(ys.mean() - want[1]), 1.5, f"row {ys.mean()}, the projection says {want[1]}")

                differs = (shownpixels != blankpixels).any(axis=2)
                self.assertTrue(differs[top:bottom, left:right].any(), "no shoreline drawn on the increment map")
                scale = (right - left) / (ncols * cell / 1000.0)  # pixels per km
                # Every shoreline of the shape files, projected by cartopy, is drawn, and nothing else is.
                want = np.zeros(differs.shape, bool)
                for px, py in shorepixels(attrs, header, box, xlon, xlat, self.topixel):
                    want[int(round(py)), int(round(px))] = True
                inner = np.zeros(differs.shape, bool)
                inner[top + 3 : bottom - 3, left + 3 : right - 3] = True
                near = dilated(want, 3)
                drawn = differs & inner
                self.assertGreater((drawn & near).sum() / drawn.sum(), 0.97, "shoreline pixels off the shorelines")
                hit = dilated(differs, 1)
                self.assertGreater((want & inner & hit).sum() / (want & inner).sum(), 0.97, "shorelines not drawn")
                for (lon, lat), reach, shore in places:
                    x, y = onplane(attrs, [lon], [lat])
                    px, py = self.topixel(box, header, x[0], y[0])
                    r = max(1, int(round(reach * scale)))
                    window = differs[int(py) - r : int(py) + r + 1, int(px) - r : int(px) + r + 1]
                    self.assertEqual(window.any(), shore, f"{name} at {lon}, {lat}: shoreline drawn {not shore}")

    def test_a_grid_file_of_another_grid_is_refused_and_a_projection_that_does_not_fit_is_not_drawn(self):
        header, xlon, xlat = projectedgrid(LAMBERT, (-90.5, 29.5), 40, 30, 12000.0)
        source = self.path("incno2.2020070112")
        writeincrement(source, np.full((1, 30, 40), 1.0), xlon, xlat)
        cases = [  # name, header changes, expected stderr
            ("shifted", {"XORIG": header["XORIG"] + 5 * 12000.0}, "lies 5 cells from its place in the projection"),
            ("wider", {"NCOLS": 41}, "30 rows and 41 columns, the increment 30 and 40"),
            ("other cone", {"P_ALP": 20.0, "P_BET": 60.0}, "cells from its place in the projection"),
        ]
        for name, change, message in cases:
            with self.subTest(name):
                grid = self.path(name + ".GRIDCRO2D")
                writegridfile(grid, {**header, **change}, xlon, xlat)
                png = self.path(name + ".png")
                done = quicklook(source, "--grid", grid, "--out", png, env=NOSHORES)
                self.assertEqual(done.returncode, 1, done.stdout)
                self.assertIn(f"the grid file {grid} does not describe the increment's grid", done.stderr)
                self.assertIn(message, done.stderr)
                self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                self.assertFalse(os.path.exists(png))
        # The increment file's own header, when it does not fit its cells, leaves the map on longitude and latitude.
        with netCDF4.Dataset(source, "a") as ds:
            for key, value in {**header, "XORIG": header["XORIG"] + 5 * 12000.0}.items():
                ds.setncattr(key, np.int32(value) if key in ("GDTYP", "NCOLS", "NROWS") else np.float64(value))
        done = quicklook(source, "--out", self.path("own.png"), env=NOSHORES)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("map on longitude and latitude: the projection in", done.stdout)

    def test_layer_height_and_pressure_from_a_met_file_or_a_first_guess(self):
        header, xlon, xlat = projectedgrid(LAMBERT, (-90.5, 29.5), 6, 5, 12000.0)
        source = self.path("incno2.2020070112")
        writeincrement(source, np.full((3, 5, 6), 1.0), xlon, xlat)
        met, firstguess = self.path("METCRO3D"), self.path("firstguess")
        with netCDF4.Dataset(met, "w", format="NETCDF3_CLASSIC") as ds:
            for name, length in (("TSTEP", None), ("DATE-TIME", 2), ("LAY", 3), ("VAR", 2), ("ROW", 5), ("COL", 6)):
                ds.createDimension(name, length)
            flags = ds.createVariable("TFLAG", "i4", ("TSTEP", "VAR", "DATE-TIME"))
            zh, pres = (ds.createVariable(n, "f4", ("TSTEP", "LAY", "ROW", "COL")) for n in ("ZH", "PRES"))
            for t, hour in enumerate((11, 12, 13)):
                flags[t] = [[2020183, hour * 10000]] * 2
                # The first record was never written (zeros); each later one lies higher than the one before.
                zh[t] = t * (np.array([20.0, 80.0, 300.0])[:, None, None] + np.arange(30).reshape(5, 6) - 14.5)
                pres[t] = (np.array([100000.0, 95000.0, 85000.0])[:, None, None] - 100.0 * t) * (t > 0)
        with netCDF4.Dataset(firstguess, "w", format="NETCDF3_CLASSIC") as ds:
            for name, length in (("time", 1), ("lev", 3), ("south-north", 5), ("west-east", 6)):
                ds.createDimension(name, length)
            pdash = ds.createVariable("PDASH", "f4", ("time", "lev", "south-north", "west-east"))
            pdash[0] = np.array([99000.0, 93000.0, 80000.0])[:, None, None] * np.ones((5, 6))
        cases = [  # file, layer, the increment's STIME, the line it prints
            (met, 1, 120000, "layer 1 of 3: about 20 m above ground, 999 hPa"),  # the record of 12:00
            (met, 3, 130000, "layer 3 of 3: about 600 m above ground, 848 hPa"),  # of 13:00
            (met, 2, 150000, "layer 2 of 3: about 80 m above ground, 949 hPa"),  # none: the first with data
            (firstguess, 2, 120000, "layer 2 of 3: about 930 hPa"),
        ]
        for levels, layer, stime, line in cases:
            with self.subTest(levels=os.path.basename(levels), layer=layer, stime=stime):
                with netCDF4.Dataset(source, "a") as ds:
                    ds.STIME = np.int32(stime)
                done = quicklook(
                    source, "--levels", levels, "--layer", str(layer), "--out", self.path("l.png"), env=NOSHORES
                )
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertIn(line, done.stdout.splitlines())


class HistoryTicks(unittest.TestCase):
    """The history's time axis: ticks at whole cycles only, a few of them on a long run."""

    def test_ticks_fall_on_cycles(self):
        import datetime

        from matplotlib.dates import num2date
        from matplotlib.figure import Figure

        figures = buildpackage("figures")
        start = datetime.datetime(2020, 7, 1, 12)
        cases = [  # cycle step (hours), cycles, ticks expected at most
            (1, 3, 3),
            (1, 10, 10),
            (6, 40, 12),
            (1, 200, 12),
        ]
        for step, count, most in cases:
            with self.subTest(step=step, count=count):
                times = [start + datetime.timedelta(hours=step * i) for i in range(count)]
                ax = Figure().subplots()
                ax.plot(times, range(count))
                figures.cycleticks(ax, times)
                ticks = [num2date(t).replace(tzinfo=None) for t in ax.get_xticks()]
                self.assertLessEqual(len(ticks), most)
                self.assertGreaterEqual(len(ticks), min(count, 6))
                self.assertEqual(ticks[0], start)
                for tick in ticks:
                    self.assertIn(tick, times, f"a tick between cycles at {tick}")
                self.assertEqual(list(ax.xaxis.get_minorticklocs()), [])


class ProjectionFormulas(unittest.TestCase):
    """The quick look's own projection formulas against cartopy's, on the I/O API's sphere."""

    def test_plane_coordinates_agree_with_cartopy(self):
        import cartopy.crs as ccrs

        module = buildpackage("gridprojection")
        globe = ccrs.Globe(ellipse=None, semimajor_axis=SPHERE, semiminor_axis=SPHERE)
        cases = [  # GDTYP, P_ALP, P_BET, P_GAM, XCENT, YCENT, cartopy's projection (origin at its centre), points
            (2, 33, 45, -97, -90, 35, ccrs.LambertConformal(-97, 35, standard_parallels=(33, 45), globe=globe), 40),
            (2, 30, 30, 10, 10, 50, ccrs.LambertConformal(10, 50, standard_parallels=(30, 30), globe=globe), 40),
            (
                2,
                -45,
                -30,
                140,
                140,
                -35,
                ccrs.LambertConformal(140, -35, standard_parallels=(-45, -30), globe=globe),
                -30,
            ),
            (6, 1, 60, -100, -110, 70, ccrs.Stereographic(90, -100, true_scale_latitude=60, globe=globe), 65),
            (6, -1, -71, 0, 0, -90, ccrs.Stereographic(-90, 0, true_scale_latitude=-71, globe=globe), -70),
            (7, 0, 0, -60, -60, 0, ccrs.Mercator(-60, globe=globe), 10),
        ]
        for gdtyp, alp, bet, gam, xcent, ycent, crs, lat in cases:
            with self.subTest(gdtyp=gdtyp, p_alp=alp, p_bet=bet):
                p = module.Projection(gdtyp, alp, bet, gam, xcent, ycent, 0.0, 0.0, 1.0, 1.0, 1, 1)
                lon = gam + np.array([-25.0, -3.0, 0.0, 12.0, 31.0])
                lats = lat + np.array([-9.0, 4.0, 0.0, 7.5, -2.0])
                geodetic = ccrs.Geodetic(globe)
                x0, y0 = crs.transform_point(xcent, ycent, geodetic)
                want = crs.transform_points(geodetic, lon, lats)
                x, y = module.project(p, lon, lats)
                np.testing.assert_allclose(x, want[:, 0] - x0, atol=0.01)
                np.testing.assert_allclose(y, want[:, 1] - y0, atol=0.01)


if __name__ == "__main__":
    try:
        unittest.main(verbosity=2)
    finally:
        shutil.rmtree(CACHE, ignore_errors=True)
