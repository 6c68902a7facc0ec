#pragma once
// Running the built programs and looking at the files they leave.

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "casegen.h"

// A program's environment, name to value.
using Env = std::map<std::string, std::string>;

struct RunResult {
    int status = -1;                 // exit status, or -1 when the process did not exit normally
    int signal = 0;                  // the signal that ended the process, or 0
    std::string out;                 // standard output
    std::string err;                 // standard error
    std::vector<std::string> lines;  // standard output split into lines
};

// Runs a program with exactly the given environment (PATH is added).
RunResult runprogram(const std::string& program, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env);

// A program started in the background: its process and where its output goes.
struct Started {
    int pid = -1;
    std::string outpath, errpath;
};

// How a launcher may hand over the standard descriptors: some closed, or
// standard output into a pipe whose reader has gone (as `| head` leaves it).
struct Launch {
    bool closed[3] = {false, false, false};  // standard input, output, error
    bool readergone = false;
};

// Starts a program as runprogram does, without waiting for it. A program still
// running after `limit` seconds (0: no limit) is ended by SIGALRM.
Started startprogram(const std::string& program, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env, unsigned limit = 0,
                     const Launch& launch = Launch());

// Waits for a started program and collects what it left.
RunResult finishprogram(const Started& run);

// A case of a table named as a test: its words run together, each begun with
// a capital ("a restart of another grid": ARestartOfAnotherGrid).
std::string casename(const std::string& what);

// A run's result kept in a folder, and read back.
void saverun(const RunResult& r, const std::string& dir);
RunResult loadrun(const std::string& dir);

// A generated case that the tests of a program only read, made once: in the
// folder CMAQGSI_SHARED_CASES names (CTest clears it before its run and
// removes it after), or once per process without it. `make` writes the case
// into the folder it is given, where it stays; parallel tests wait for it and
// take it only when it is whole. Tests change only copies of it.
std::string sharedcase(const std::string& key, const std::function<void(const std::string&)>& make);

// A fresh empty directory under the system's temporary directory.
std::string tempdir(const std::string& tag);

std::string readbytes(const std::string& path);
// Replaces the file's bytes.
void writebytes(const std::string& path, const std::string& bytes);
void copyfile(const std::string& from, const std::string& to);
bool exists(const std::string& path);

// The environment the converters read, for a case written under `caseroot`
// (met/, grid/, restart/CGRID.nc) and a first guess written into `out`.
struct ConverterSetting {
    std::string caseroot, out;
    std::string metfiledate = "200701";
    std::string itime = "12";
};
Env converterenv(const ConverterSetting& s);

// The environment the updaters read: the restart updated in place, the cycle,
// the increment's folder, and where each edition finds the analysis (GSIDIR,
// glued to the date, for the first; GSIOUT for the second). An empty one is
// left unset.
struct UpdaterSetting {
    std::string restart, date, diffdir;
    std::string gsidir = "";
    std::string gsiout = "";
};
Env updaterenv(const UpdaterSetting& s);

// The environment with the given values set; an empty value unsets the variable.
Env changed(Env env, const Env& change);

// The environment of a run under the preloaded fault library: killed just
// before its `at`-th call that changes a file (mode "kill"), that call failing
// ("enospc", "eio"), or held there ("delay"); with `sticky` every later call
// fails too.
Env withfault(Env env, const std::string& mode, long at, bool sticky = false);

// A case for the converter built for the small grid: 23 x 17 x 6, with met
// data in the records of hours 11 to 13.
casegen::CaseOptions smalloptions();

// The environment of the converter built for the small grid on a case written
// under root with the cycle 2020070112's met record, its output in root/out.
Env smallconverterenv(const std::string& root);

// The output of `ncdump -h` for the file, without its first line (the file name).
std::string ncheader(const std::string& path);

// Rewrites a netCDF file as netCDF-4 (HDF5) under its name, with nccopy and
// its `options` (for example "-F NO2,3": a checksum over each chunk of NO2).
void tonetcdf4(const std::string& path, const std::string& options = "");

// Reads a whole float variable, or a hyperslab of it.
std::vector<float> readvar(const std::string& path, const std::string& var);
std::vector<float> readslab(const std::string& path, const std::string& var, const std::vector<size_t>& start,
                            const std::vector<size_t>& count);
std::vector<int> readintvar(const std::string& path, const std::string& var);

// Index of the first line at or after `from` that starts with `prefix`, or -1.
int findline(const std::vector<std::string>& lines, const std::string& prefix, int from = 0);

// The numbers that follow `label` on a line.
std::vector<double> numbers(const std::string& line, const std::string& label);

// True when each prefix starts some line, in this order.
::testing::AssertionResult inorder(const std::vector<std::string>& lines, const std::vector<std::string>& prefixes);
