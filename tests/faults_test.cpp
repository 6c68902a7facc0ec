// Nothing lost, whatever happens mid-run. A preloaded library (faultinject)
// kills a program just before its N-th call that changes a file, or makes that
// call fail, for every N of a run; a plain re-run must then reach exactly the
// files of an uninterrupted run, and no half-written file may ever carry a
// final name. Also: two updaters on one restart, a full file system, and the
// order in which files are made durable, read from strace.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "faultharness.h"
#include "support.h"

namespace fs = std::filesystem;

namespace {

using namespace faults;

TEST(FaultHarness, CountsEveryCallThatChangesAFile)
{
    // The library must see every file-changing system call the programs make;
    // one it missed would make every sweep below blind to its faults.
    const std::string upd = copycase(makeupdatercase());
    const std::string conv = makeconvertercase();
    const struct {
        const char* what;
        std::string program;
        std::vector<std::string> args;
        Env env;
    } runs[] = {{"updater", TAMSEL_EXE, {}, updaterenv(upd, DATE1)},
                {"converter", SMALL_EXE, CYCLE, smallconverterenv(conv)}};
    for (const auto& run : runs) {
        const std::string count = tempdir("harness") + "/count";
        const auto calls = tracecalls(run.program, run.args, run.env,
                                      "open,openat,creat,write,pwrite64,writev,pwritev,pwritev2,fsync,fdatasync,"
                                      "sync_file_range,ftruncate,truncate,fallocate,rename,renameat,renameat2,"
                                      "unlink,unlinkat,mkdir,mkdirat,"
                                      // Calls the library does not wrap: one seen here fails the check.
                                      "link,linkat,symlink,symlinkat,rmdir,mknod,mknodat,copy_file_range,sendfile",
                                      {"-E", std::string("LD_PRELOAD=") + FAULTLIB, "-E", "FAULT_COUNT_FILE=" + count});
        long seen = 0;
        std::string listed;
        for (const auto& c : calls) {
            // The library's own record of its count is no call of the program.
            if (contains(c.text, count)) continue;
            bool counts;
            if (c.name == "open" || c.name == "openat")
                counts = contains(c.text, "O_CREAT") || contains(c.text, "O_TRUNC");
            else if (c.name == "creat" || c.name == "truncate" || startswith(c.name, "rename") ||
                     startswith(c.name, "unlink") || startswith(c.name, "mkdir") || startswith(c.name, "link") ||
                     startswith(c.name, "symlink") || c.name == "rmdir" || startswith(c.name, "mknod") ||
                     c.name == "copy_file_range" || c.name == "sendfile")
                counts = true;
            else if (c.name == "fsync" || c.name == "fdatasync")
                counts = c.fd > 2;
            else  // on a descriptor: the standard streams and devices are no files
                counts = c.fd > 2 && !c.fdpath.empty() && !startswith(c.fdpath, "/dev/");
            if (!counts) continue;
            ++seen;
            listed += "  " + c.text.substr(0, 200) + "\n";
        }
        EXPECT_GT(seen, 0) << run.what;
        EXPECT_EQ(readcount(count), seen)
            << run.what << ": the library counted " << readcount(count) << " calls, strace saw these:\n"
            << listed;
    }
}

// Everything found wrong at one fault point.

// The restart in CMAQ's own unit, and in ppbV, which the write-back and the
// journal must keep exactly.
// A netCDF-4 restart is swept with kills only: a failed write inside
// netCDF-4's close crashes the library (the journal stays, and the next run
// takes it back), which no order of the updater's calls avoids.
struct SweepUnit {
    const char* what;
    double factor;
    bool netcdf4;
};

const SweepUnit SWEEPUNITS[] = {{"updater, ppmV restart", 1.0, false},
                                {"updater, ppbV restart", 1000.0, false},
                                {"updater, netCDF-4 restart", 1.0, true}};

class UpdaterSweep : public testing::TestWithParam<SweepUnit> {};

// Named FaultSweep/..., so that the sweeps keep their label.
TEST_P(UpdaterSweep, UpdaterKilledOrFailingAtAnyCallLosesNothing)
{
    const SweepUnit& unit = GetParam();
    const UpdaterReference u = updaterreference(unit.factor, unit.netcdf4);
    ASSERT_TRUE(u.made) << unit.what;
    Sweep s;
    s.what = unit.what;
    s.program = TAMSEL_EXE;
    s.clean = &u.clean;
    s.reference = &u.reference;
    s.env = [](const std::string& root) { return updaterenv(root, DATE1); };
    // One trial at a time: the one before is removed.
    s.trial = [&, last = std::string()]() mutable {
        if (!last.empty()) fs::remove_all(last);
        return last = copycase(u.templ);
    };
    s.state = snapshot;
    s.most = 1000;
    s.killonly = unit.netcdf4;
    // A journal left behind is rolled back by the re-run, which says so.
    bool journal = false;
    s.afterfault = [&](const std::string& root, const Mode& mode, const RunResult& r, Problems& p) {
        const Tree after = snapshot(root);
        journal = after.count(RESNAME + ".no2undo") != 0;
        judgeupdater(u, after, r, root, mode, p);
    };
    s.afterrerun = [&](const std::string& root, const RunResult& again, Problems& p) {
        const std::string line =
            "restart file restored from the journal of an interrupted run " + root + "/" + RESNAME + ".no2undo";
        const bool said = findline(again.lines, "restart file restored from the journal") >= 0;
        if (journal && findline(again.lines, line) < 0) p.push_back("the re-run does not print: " + line);
        if (!journal && said) p.push_back("the re-run says it restored a journal that was not there");
    };
    runsweep(s);
}

INSTANTIATE_TEST_SUITE_P(FaultSweep, UpdaterSweep, testing::ValuesIn(SWEEPUNITS),
                         [](const testing::TestParamInfo<SweepUnit>& param) { return casename(param.param.what); });

TEST(FaultSweep, ConverterKilledOrFailingAtAnyCallKeepsTheEarlierFirstGuess)
{
    const ConverterReference c = converterreference();
    ASSERT_TRUE(c.made);
    // Everything but the output folder is input.
    auto inputs = [&] {
        Tree t = snapshot(c.root);
        for (auto it = t.begin(); it != t.end();) it = startswith(it->first, "out") ? t.erase(it) : std::next(it);
        return t;
    };
    const Tree before = inputs();
    Sweep s;
    s.what = "converter";
    s.program = SMALL_EXE;
    s.args = CYCLE;
    s.clean = &c.clean;
    s.reference = &c.reference;
    s.env = smallconverterenv;
    s.state = [](const std::string& root) { return snapshot(root + "/out"); };
    // Each trial starts from the earlier first guess alone in the output folder.
    s.trial = [&] {
        fs::remove_all(c.root + "/out");
        fs::create_directories(c.root + "/out");
        writebytes(c.root + "/" + FIRSTGUESS, c.earlier);
        return c.root;
    };
    // With the earlier file in place the run makes the same calls.
    ASSERT_EQ(countcalls(s.program, s.args, s.env(s.trial()), c.root).total(), c.clean.total());
    s.most = 400;
    s.afterfault = [&](const std::string& root, const Mode& mode, const RunResult& r, Problems& p) {
        judgeconverter(c, c.earlier, s.state(root), r, mode, p);
    };
    runsweep(s);
    EXPECT_EQ(difference(before, inputs()), "") << "the converter changed its inputs";
}

struct TwoCycles {
    const char* what;
    const char* first;
    const char* second;
};

const TwoCycles TWOCYCLES[] = {{"same cycle", DATE1, DATE1}, {"two cycles", DATE1, DATE2}};

class TwoUpdaters : public testing::TestWithParam<TwoCycles> {};

TEST_P(TwoUpdaters, OnOneRestartEndAsOneAfterTheOther)
{
    const std::string templ = makeupdatercase();
    const TwoCycles& c = GetParam();
    // The end states of the two serial orders.
    std::vector<Tree> serial;
    for (const auto& order : {std::make_pair(c.first, c.second), std::make_pair(c.second, c.first)}) {
        const std::string root = copycase(templ);
        ASSERT_EQ(run(TAMSEL_EXE, {}, updaterenv(root, order.first)).status, 0);
        ASSERT_EQ(run(TAMSEL_EXE, {}, updaterenv(root, order.second)).status, 0);
        serial.push_back(snapshot(root));
    }

    // The first updater is held in the middle of its writes into the restart.
    const std::string root = copycase(templ);
    const std::string restart = updaterpaths(root).restart;
    const std::string countroot = copycase(templ);
    const Calls calls = countcalls(TAMSEL_EXE, {}, updaterenv(countroot, c.first), countroot);
    std::vector<long> intorestart;
    for (long n = 1; n <= calls.total(); ++n) {
        const std::string& line = calls.log[n - 1];
        if (contains(line, " write") && endswith(line, " <case>/" + RESNAME)) intorestart.push_back(n);
    }
    ASSERT_FALSE(intorestart.empty()) << "no write into the restart seen";
    const long hold = intorestart[intorestart.size() / 2];

    const std::string ctl = tempdir("hold");
    const Started a = startprogram(TAMSEL_EXE, {}, heldat(updaterenv(root, c.first), hold, ctl));
    ASSERT_TRUE(waitfor([&] { return readcount(ctl + "/count") >= hold || exited(a.pid); }, 60));
    ASSERT_FALSE(exited(a.pid)) << c.what << ": the first updater ended before call " << hold;

    // The second runs to its end, or until it says it waits for the first.
    const Started b = startprogram(TAMSEL_EXE, {}, updaterenv(root, c.second));
    const bool settled =
        waitfor([&] { return exited(b.pid) || contains(readbytes(b.outpath), "waiting for another update of"); }, 30);
    writebytes(ctl + "/release", "");
    const RunResult ra = finishprogram(a), rb = finishprogram(b);
    EXPECT_TRUE(settled) << c.what << ": the second updater neither ended nor said it waits";
    EXPECT_EQ(ra.status, 0) << c.what << "\n" << lastlines(ra);
    EXPECT_EQ(rb.status, 0) << c.what << "\n" << lastlines(rb);
    const int waiting = findline(rb.lines, "waiting for another update of");
    if (waiting >= 0) {
        EXPECT_EQ(rb.lines[waiting], "waiting for another update of " + restart) << c.what;
    }
    std::printf("[ two      ] %s: the second %s\n", c.what,
                waiting >= 0 ? "waited for the first" : "did not wait for the first");

    const Tree end = snapshot(root);
    EXPECT_TRUE(end == serial[0] || end == serial[1])
        << c.what << ": the end state is neither serial order.\nAgainst first-then-second:\n"
        << difference(serial[0], end) << "Against second-then-first:\n"
        << difference(serial[1], end) << "first:\n"
        << lastlines(ra) << "second:\n"
        << lastlines(rb);
}

INSTANTIATE_TEST_SUITE_P(Cycles, TwoUpdaters, testing::ValuesIn(TWOCYCLES),
                         [](const testing::TestParamInfo<TwoCycles>& param) { return casename(param.param.what); });

TEST(FullDisk, UpdaterWithAFullIncrementFolderLeavesTheRestartAsItWas)
{
    const UpdaterReference u = updaterreference();
    ASSERT_TRUE(u.made);
    const long pages = long(u.reference.at(INCNAME).size() + 4095) / 4096;
    std::string failed;
    bool succeeded = false;
    for (long free : freepages(pages)) {
        const std::string root = copycase(u.templ);
        SmallDisk disk(root + "/diff");
        if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs (" << disk.error() << "): full disk not tested";
        disk.leave(free);
        const RunResult r = run(TAMSEL_EXE, {}, updaterenv(root, DATE1));
        Tree after = snapshot(root);
        after.erase("diff/filler");
        Problems p;
        checkend(r, "the run", false, 0, p);
        judgeupdater(u, after, r, root, FULLDISK, p);
        succeeded = succeeded || reportssuccess(r, root, u.clean);
        if (!p.empty()) failed += "  " + std::to_string(free) + " pages free\n" + report(p) + lastlines(r);
    }
    EXPECT_TRUE(failed.empty()) << failed;
    EXPECT_TRUE(succeeded) << "not even " << pages + 1 << " free pages were enough";
}

TEST(FullDisk, ConverterWithAFullOutputFolderKeepsTheEarlierFirstGuess)
{
    const ConverterReference c = converterreference();
    ASSERT_TRUE(c.made);
    // An earlier file of one page, marked by its bytes: replacing it in place
    // frees no more than that page, so a full folder stays full.
    std::string earlier;
    while (earlier.size() < 4096) earlier += "earlier first guess ";
    earlier.resize(4096);
    const long pages = long(c.newfile.size() + 4095) / 4096;
    std::string failed;
    bool succeeded = false;
    for (long free : freepages(pages)) {
        fs::remove_all(c.root + "/out");
        fs::create_directories(c.root + "/out");
        SmallDisk disk(c.root + "/out");
        if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs (" << disk.error() << "): full disk not tested";
        writebytes(c.root + "/" + FIRSTGUESS, earlier);
        disk.leave(free);
        const RunResult r = run(SMALL_EXE, CYCLE, smallconverterenv(c.root));
        Tree after = snapshot(c.root + "/out");
        after.erase("filler");
        Problems p;
        checkend(r, "the run", false, 0, p);
        judgeconverter(c, earlier, after, r, FULLDISK, p);
        succeeded = succeeded || reportssuccess(r, c.root, c.clean);
        if (!p.empty()) failed += "  " + std::to_string(free) + " pages free\n" + report(p) + lastlines(r);
    }
    EXPECT_TRUE(failed.empty()) << failed;
    EXPECT_TRUE(succeeded) << "not even " << pages + 1 << " free pages were enough";
}

TEST(DurableOrder, UpdaterMakesIncrementAndJournalDurableBeforeTheRestartAndTheRestartBeforeDroppingTheJournal)
{
    const std::string root = copycase(makeupdatercase());
    const UpdaterPaths p = updaterpaths(root);
    const auto calls = tracecalls(TAMSEL_EXE, {}, updaterenv(root, DATE1), DURABILITY);
    const long firstwrite = firstof(calls, writeinto(p.restart));
    if (firstwrite < 0) std::printf("%s", listing(calls).c_str());
    ASSERT_GE(firstwrite, 0) << "no write into the restart";

    // The increment file is whole, renamed and its folder durable before the restart is touched.
    const long incsync = checkwholeornothing(calls, p.increment(DATE1), p.diffdir);
    EXPECT_LT(lastof(calls, renamedto(p.increment(DATE1))), firstwrite);
    EXPECT_LT(incsync, firstwrite) << "increment folder made durable only after the restart was touched";

    // So is the journal, beside the restart.
    const long journalsync = checkwholeornothing(calls, p.journal, root + "/restart");
    EXPECT_LT(lastof(calls, renamedto(p.journal)), firstwrite);
    EXPECT_LT(journalsync, firstwrite) << "journal's folder made durable only after the restart was touched";

    // The restart is durable before the journal goes.
    const long lastwrite = lastof(calls, writeinto(p.restart));
    const long drop = firstof(calls, [&](const Syscall& c) {
        return !c.failed && startswith(c.name, "unlink") && !c.paths.empty() && c.paths.back() == p.journal;
    });
    EXPECT_GE(drop, 0) << "the journal is never removed";
    EXPECT_GE(firstof(calls, fsyncof(p.restart), lastwrite, drop), 0)
        << "restart not fsync'ed between its last write and the removal of the journal";
    if (HasFailure()) std::printf("%s", listing(calls).c_str());
}

TEST(DurableOrder, ConverterMakesTheFirstGuessDurableBeforeItsRenameAndTheFolderAfter)
{
    const std::string root = makeconvertercase();
    const auto calls = tracecalls(SMALL_EXE, CYCLE, smallconverterenv(root), DURABILITY);
    checkwholeornothing(calls, root + "/" + FIRSTGUESS, root + "/out");
    if (HasFailure()) std::printf("%s", listing(calls).c_str());
}

TEST(Journal, NeverPutsOldValuesIntoARestartReplacedDuringTheUpdate)
{
    // The model writes its next restart under the name while an update is
    // in its write-back; the update's read-back then fails on the new file.
    const std::string templ = makeupdatercase();
    const std::string root = copycase(templ);
    const std::string restart = updaterpaths(root).restart;
    const std::vector<long> writes = writesintorestart(templ, updaterenv(templ, DATE1));
    ASSERT_FALSE(writes.empty());
    const std::string ctl = tempdir("hold");
    const Started a = startprogram(TAMSEL_EXE, {}, heldat(updaterenv(root, DATE1), writes.front(), ctl), LIMIT);
    ASSERT_TRUE(waitfor([&] { return readcount(ctl + "/count") >= writes.front() || exited(a.pid); }, 60));
    ASSERT_FALSE(exited(a.pid));
    copyfile(templ + "/" + RESNAME, restart + ".next");
    ASSERT_EQ(std::rename((restart + ".next").c_str(), restart.c_str()), 0);
    const std::string next = readbytes(restart);
    writebytes(ctl + "/release", "");
    const RunResult r = finishprogram(a);
    ASSERT_FALSE(r.lines.empty());
    const std::string refusal = "journal " + restart + ".no2undo does not match restart file " + restart +
                                ": the journal was made for another file";
    EXPECT_TRUE(startswith(r.lines.back(), refusal)) << lastlines(r);
    EXPECT_TRUE(readbytes(restart) == next) << "the new restart was changed";
    EXPECT_TRUE(exists(restart + ".no2undo")) << "the journal went";
}

// Power lost during the write-back into a netCDF-4 restart, with only the
// first page of the data write on disk: HDF5 places the data at an offset
// that is no multiple of 4, so the page boundary splits a value, which then
// holds bytes of the saved and of the written value. The journal still holds
// every saved value: the re-run takes it back and ends as an uninterrupted run.
TEST(Journal, TakesBackAWriteTornInsideAValueOfANetcdf4Restart)
{
    const UpdaterReference u = updaterreference(1.0, true);
    ASSERT_TRUE(u.made);
    const std::string original = u.original.at(RESNAME), written = u.reference.at(RESNAME);
    // The region's first values, as the netCDF-4 restart stores them (this
    // machine's byte order): where its data write begins.
    const auto background = readslab(u.templ + "/" + RESNAME, "NO2", {0, 0, 0, 0}, {1, 1, 1, 2});
    std::string first(8, '\0');
    std::memcpy(&first[0], background.data(), 8);
    const size_t data = original.find(first);
    ASSERT_NE(data, std::string::npos) << "NO2's values not found in the netCDF-4 restart";
    const size_t page = (data / 4096 + 1) * 4096;
    ASSERT_NE((page - data) % 4, 0u) << "the data lie aligned at " << data << ": no value straddles a page";
    ASSERT_EQ(written.size(), original.size());

    // Killed just before its data write, after the library marked the file open for writing.
    const std::vector<long> writes = writesintorestart(u.templ, updaterenv(u.templ, DATE1));
    ASSERT_GE(writes.size(), 2u) << "no data write after the open for writing";
    const std::string root = copycase(u.templ);
    const RunResult k = run(TAMSEL_EXE, {}, withfault(updaterenv(root, DATE1), "kill", writes[1]));
    ASSERT_EQ(k.signal, SIGKILL) << lastlines(k);
    const std::string restart = updaterpaths(root).restart;
    ASSERT_TRUE(exists(restart + ".no2undo"));
    // Then the first page of the data write reached the disk, the rest not.
    std::string torn = readbytes(restart);
    torn.replace(data, page - data, written, data, page - data);
    ASSERT_NE(torn, original);
    // The restart keeps its file: written in place, as the write-back does.
    const int fd = open(restart.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, torn.data(), torn.size(), 0), ssize_t(torn.size()));
    close(fd);

    const RunResult again = run(TAMSEL_EXE, {}, updaterenv(root, DATE1));
    EXPECT_EQ(again.status, 0) << lastlines(again);
    EXPECT_GE(
        findline(again.lines, "restart file restored from the journal of an interrupted run " + restart + ".no2undo"),
        0)
        << lastlines(again);
    EXPECT_EQ(difference(u.reference, snapshot(root)), "") << lastlines(again);
}

TEST(ConverterBesideAnUpdate, WaitsForTheWriteBackAndRefusesARestartItLeftHalfWritten)
{
    const std::string templ = makesharedcase();
    const std::vector<long> writes = writesintorestart(templ, updaterenv(templ, DATE1));
    ASSERT_FALSE(writes.empty());

    // Held inside its write-back, the updater holds the restart: the converter waits.
    {
        const std::string root = copycase(templ);
        const std::string ctl = tempdir("hold");
        const long hold = writes[writes.size() / 2];
        const Started u = startprogram(TAMSEL_EXE, {}, heldat(updaterenv(root, DATE1), hold, ctl), LIMIT);
        ASSERT_TRUE(waitfor([&] { return readcount(ctl + "/count") >= hold || exited(u.pid); }, 60));
        ASSERT_FALSE(exited(u.pid));
        const Started c = startprogram(SMALL_EXE, CYCLE, smallconverterenv(root), LIMIT);
        const bool waiting =
            waitfor([&] { return exited(c.pid) || contains(readbytes(c.outpath), "waiting for an update of"); }, 30);
        writebytes(ctl + "/release", "");
        const RunResult ru = finishprogram(u), rc = finishprogram(c);
        EXPECT_TRUE(waiting);
        EXPECT_GE(findline(rc.lines, "waiting for an update of " + root + "/" + RESNAME), 0) << lastlines(rc);
        EXPECT_EQ(ru.status, 0) << lastlines(ru);
        EXPECT_EQ(rc.status, 0) << lastlines(rc);
        // The first guess holds the analysed field whole: the restart is in ppmV.
        EXPECT_EQ(readvar(root + "/" + FIRSTGUESS, "NO2"),
                  readslab(root + "/" + RESNAME, "NO2", {0, 0, 0, 0}, {1, 6, 17, 23}));
    }

    // Killed inside its write-back, the updater leaves a journal: the
    // converter refuses the restart until an updater has put it back.
    {
        const std::string root = copycase(templ);
        const RunResult k = run(TAMSEL_EXE, {}, withfault(updaterenv(root, DATE1), "kill", writes.back()));
        ASSERT_EQ(k.signal, SIGKILL);
        ASSERT_TRUE(exists(root + "/" + RESNAME + ".no2undo"));
        Env env = smallconverterenv(root);
        env["CMAQGSI_STRICT"] = "1";
        const RunResult r = run(SMALL_EXE, CYCLE, env);
        EXPECT_EQ(r.status, 1);
        ASSERT_FALSE(r.lines.empty());
        EXPECT_EQ(r.lines.back(), "restart file " + root + "/" + RESNAME +
                                      " has the journal of an interrupted update; run the restart updater first");
        EXPECT_FALSE(exists(root + "/" + FIRSTGUESS));
        ASSERT_EQ(run(TAMSEL_EXE, {}, updaterenv(root, DATE1)).status, 0);
        EXPECT_EQ(run(SMALL_EXE, CYCLE, env).status, 0);
        EXPECT_TRUE(exists(root + "/" + FIRSTGUESS));
    }
}

// How a file system without locks answers a request for one.
struct NoLocks {
    const char* name;
    const char* err;
};

const NoLocks NOLOCKS[] = {{"enolck", "No locks available"},
                           {"enosys", "Function not implemented"},
                           {"eopnotsupp", "Operation not supported"}};

class FileSystemsWithoutLocks : public testing::TestWithParam<NoLocks> {};

TEST_P(FileSystemsWithoutLocks, NothingRunsUnlessAllowedAndNothingIsLeftBehind)
{
    const UpdaterReference u = updaterreference();
    ASSERT_TRUE(u.made);
    const std::string convtempl = makeconvertercase();
    const std::string reffirstguess = [&] {
        const std::string root = copycase(convtempl);
        EXPECT_EQ(run(SMALL_EXE, CYCLE, smallconverterenv(root)).status, 0);
        return readbytes(root + "/" + FIRSTGUESS);
    }();

    const NoLocks& f = GetParam();
    SCOPED_TRACE(f.name);
    for (const bool allowed : {false, true}) {
        SCOPED_TRACE(allowed ? "CMAQGSI_NOLOCK=1" : "locks required");
        // The updater.
        const std::string root = copycase(u.templ);
        Env env = updaterenv(root, DATE1);
        env["LD_PRELOAD"] = FAULTLIB;
        env["FAULT_LOCKS"] = f.name;
        env["CMAQGSI_STRICT"] = "1";
        if (allowed) env["CMAQGSI_NOLOCK"] = "1";
        RunResult r = run(TAMSEL_EXE, {}, env);
        if (allowed) {
            EXPECT_EQ(r.status, 0) << lastlines(r);
            EXPECT_EQ(difference(u.reference, snapshot(root)), "");
            EXPECT_TRUE(contains(r.err, "warning: no file locks for")) << r.err;
        } else {
            EXPECT_EQ(r.status, 1);
            ASSERT_FALSE(r.lines.empty());
            const std::string restart = root + "/" + RESNAME;
            EXPECT_TRUE(startswith(r.lines.back(), "cannot lock restart file " + restart + ": " + f.err +
                                                       "; the file system offers no file locks; CMAQGSI_NOLOCK=1"))
                << r.lines.back();
            EXPECT_EQ(difference(u.original, snapshot(root)), "");
        }

        // The converter.
        const std::string croot = copycase(convtempl);
        Env cenv = smallconverterenv(croot);
        cenv["LD_PRELOAD"] = FAULTLIB;
        cenv["FAULT_LOCKS"] = f.name;
        cenv["CMAQGSI_STRICT"] = "1";
        if (allowed) cenv["CMAQGSI_NOLOCK"] = "1";
        r = run(SMALL_EXE, CYCLE, cenv);
        if (allowed) {
            EXPECT_EQ(r.status, 0) << lastlines(r);
            EXPECT_TRUE(readbytes(croot + "/" + FIRSTGUESS) == reffirstguess);
            EXPECT_EQ(listfolder(croot + "/out"), std::vector<std::string>{fs::path(FIRSTGUESS).filename()});
        } else {
            EXPECT_EQ(r.status, 1);
            ASSERT_FALSE(r.lines.empty());
            EXPECT_TRUE(contains(r.lines.back(), std::string(": ") + f.err + "; the file system offers no file locks"))
                << r.lines.back();
            EXPECT_EQ(listfolder(croot + "/out"), std::vector<std::string>{}) << "left behind";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(FileSystems, FileSystemsWithoutLocks, testing::ValuesIn(NOLOCKS),
                         [](const testing::TestParamInfo<NoLocks>& param) { return casename(param.param.name); });

// Only the increment's folder without locks: the cause and the file are named, nothing is left.
TEST(FileSystems, AnIncrementFolderWithoutLocksIsNamedAndNothingIsLeftBehind)
{
    const UpdaterReference u = updaterreference();
    ASSERT_TRUE(u.made);
    const std::string root = copycase(u.templ);
    Env env = updaterenv(root, DATE1);
    env["LD_PRELOAD"] = FAULTLIB;
    env["FAULT_LOCKS"] = "enolck";
    env["FAULT_LOCKS_UNDER"] = root + "/diff/";
    const RunResult r = run(TAMSEL_EXE, {}, env);
    const int said = findline(
        r.lines, "cannot create " + root + "/" + INCNAME + ": cannot lock " + root + "/" + INCNAME + ".partial-");
    ASSERT_GE(said, 0) << lastlines(r);
    EXPECT_TRUE(contains(r.lines[said], ": No locks available; the file system offers no file locks"));
    EXPECT_EQ(difference(u.original, snapshot(root)), "");
}

// A run killed without locks leaves its partial file; the next run removes it.
TEST(FileSystems, APartialFileLeftByARunKilledWithoutLocksIsRemovedByTheNext)
{
    const std::string convtempl = makeconvertercase();
    const std::string root = copycase(convtempl);
    Env env = smallconverterenv(root);
    env["LD_PRELOAD"] = FAULTLIB;
    env["FAULT_LOCKS"] = "enolck";
    env["CMAQGSI_NOLOCK"] = "1";
    const Calls calls = countcalls(SMALL_EXE, CYCLE, env, root);
    std::remove((root + "/" + FIRSTGUESS).c_str());
    long rename = -1;
    for (long n = 1; n <= calls.total(); ++n)
        if (contains(calls.log[n - 1], " rename")) rename = n;
    ASSERT_GT(rename, 0);
    Env killed = env;
    killed["FAULT_MODE"] = "kill";
    killed["FAULT_AT"] = std::to_string(rename);  // its partial file made and written, not yet renamed
    ASSERT_EQ(run(SMALL_EXE, CYCLE, killed).signal, SIGKILL);
    const auto left = listfolder(root + "/out");
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(contains(left[0], ".partial-")) << left[0];
    EXPECT_EQ(run(SMALL_EXE, CYCLE, env).status, 0);
    EXPECT_EQ(listfolder(root + "/out"), std::vector<std::string>{fs::path(FIRSTGUESS).filename()});
}

TEST(FileSystems, AFolderThatCannotBeSyncedIsNoFailure)
{
    const UpdaterReference u = updaterreference();
    ASSERT_TRUE(u.made);
    const std::string convtempl = makeconvertercase();
    const std::string croot0 = copycase(convtempl);
    ASSERT_EQ(run(SMALL_EXE, CYCLE, smallconverterenv(croot0)).status, 0);
    const std::string reffirstguess = readbytes(croot0 + "/" + FIRSTGUESS);
    for (const char* err : {"einval", "enotsup"}) {
        SCOPED_TRACE(err);
        const std::string root = copycase(u.templ);
        Env env = updaterenv(root, DATE1);
        env["LD_PRELOAD"] = FAULTLIB;
        env["FAULT_DIRSYNC"] = err;
        env["CMAQGSI_STRICT"] = "1";
        RunResult r = run(TAMSEL_EXE, {}, env);
        EXPECT_EQ(r.status, 0) << lastlines(r);
        EXPECT_TRUE(caselines(r, root) == caselines(u.clean.run, u.clean.root)) << lastlines(r);
        EXPECT_EQ(difference(u.reference, snapshot(root)), "");
        const size_t said = r.err.find("cannot sync a folder");
        EXPECT_NE(said, std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("cannot sync a folder", said + 1), std::string::npos) << "said more than once: " << r.err;

        const std::string croot = copycase(convtempl);
        Env cenv = smallconverterenv(croot);
        cenv["LD_PRELOAD"] = FAULTLIB;
        cenv["FAULT_DIRSYNC"] = err;
        cenv["CMAQGSI_STRICT"] = "1";
        r = run(SMALL_EXE, CYCLE, cenv);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(readbytes(croot + "/" + FIRSTGUESS) == reffirstguess);
        EXPECT_TRUE(contains(r.err, "cannot sync a folder")) << r.err;
    }
}

TEST(FileSystems, RunsWithEqualProcessIdsNeverShareAPartialFile)
{
    // Two converters in containers of their own, both pid 1, one output folder.
    const std::string templ = makeconvertercase();
    const std::string root0 = copycase(templ);
    const Calls calls = countcalls(SMALL_EXE, CYCLE, smallconverterenv(root0), root0);
    const std::string reference = readbytes(root0 + "/" + FIRSTGUESS);
    long rename = -1;
    for (long n = 1; n <= calls.total(); ++n)
        if (contains(calls.log[n - 1], " rename")) rename = n;
    ASSERT_GT(rename, 0);

    const std::string root = copycase(templ);
    Env env = smallconverterenv(root);
    env["FAULT_PID"] = "1";
    const std::string ctl = tempdir("hold");
    const Started a = startprogram(SMALL_EXE, CYCLE, heldat(env, rename, ctl), LIMIT);
    ASSERT_TRUE(waitfor([&] { return readcount(ctl + "/count") >= rename || exited(a.pid); }, 60));
    ASSERT_FALSE(exited(a.pid));
    env["LD_PRELOAD"] = FAULTLIB;
    const RunResult rb = run(SMALL_EXE, CYCLE, env);
    writebytes(ctl + "/release", "");
    const RunResult ra = finishprogram(a);
    EXPECT_EQ(ra.status, 0) << ra.err;
    EXPECT_EQ(rb.status, 0) << rb.err;
    EXPECT_EQ(findline(ra.lines, "error"), -1) << lastlines(ra);
    EXPECT_EQ(findline(rb.lines, "error"), -1) << lastlines(rb);
    EXPECT_TRUE(readbytes(root + "/" + FIRSTGUESS) == reference);
    EXPECT_EQ(listfolder(root + "/out"), std::vector<std::string>{fs::path(FIRSTGUESS).filename()});
}

TEST(FileSystems, AReplacedFileKeepsItsModeAndGroupAndANewOneFollowsTheUmask)
{
    const std::string templ = makeconvertercase();
    const mode_t mask = umask(027);
    const std::string fresh = copycase(templ);
    EXPECT_EQ(run(SMALL_EXE, CYCLE, smallconverterenv(fresh)).status, 0);
    struct stat st;
    ASSERT_EQ(stat((fresh + "/" + FIRSTGUESS).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << "a new file: 0666 less the umask";

    // An earlier first guess that the group may write, owned by another group where the test may give it one.
    const std::string root = copycase(fresh);
    const std::string file = root + "/" + FIRSTGUESS;
    ASSERT_EQ(chmod(file.c_str(), 0664), 0);
    const bool root_user = geteuid() == 0;
    if (root_user) {
        ASSERT_EQ(chown(file.c_str(), uid_t(-1), 100), 0);
    }
    EXPECT_EQ(run(SMALL_EXE, CYCLE, smallconverterenv(root)).status, 0);
    umask(mask);
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0664u);
    if (root_user) {
        EXPECT_EQ(st.st_gid, 100u);
    }
}

}  // namespace
