#include "fuzzclassify.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>

#include "fuzzcase.h"
#include "restartfiles.h"
#include "updater.h"

namespace fuzz {

namespace {

enum class Kind { runtime, ours, netcdf, other };

bool contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

// The frame lines of a report, split into stacks: the faulting stack first,
// then those of the allocation, the free, ...
struct Stack {
    std::string title;  // the line before the stack
    std::vector<std::string> frames;
};

bool isframe(const std::string& line)
{
    std::size_t i = line.find_first_not_of(' ');
    return i != std::string::npos && line[i] == '#' && line.find(" 0x", i) != std::string::npos;
}

std::vector<Stack> stacks(const std::string& text)
{
    std::vector<Stack> all;
    std::istringstream in(text);
    std::string line, previous;
    bool inside = false;
    while (std::getline(in, line)) {
        if (isframe(line)) {
            if (!inside) all.push_back({previous, {}});
            all.back().frames.push_back(line);
            inside = true;
        } else {
            inside = false;
            previous = line;
        }
    }
    return all;
}

Kind kindof(const std::string& frame, const std::vector<std::string>& ours)
{
    if (contains(frame, "libsanitizer") || contains(frame, "libasan") || contains(frame, "libubsan") ||
        contains(frame, "__interceptor_") || contains(frame, "__asan_") || contains(frame, "__ubsan_") ||
        contains(frame, "__sanitizer"))
        return Kind::runtime;
    if (contains(frame, "libnetcdf") || contains(frame, "libhdf5")) return Kind::netcdf;
    for (const std::string& mark : ours)
        if (!mark.empty() && contains(frame, mark.c_str())) return Kind::ours;
    return Kind::other;
}

// The function a frame names, or its module and offset.
std::string function(const std::string& frame)
{
    std::size_t at = frame.find(" in ");
    if (at != std::string::npos) {
        at += 4;
        std::size_t end = frame.find(' ', at);
        std::string name = frame.substr(at, end == std::string::npos ? std::string::npos : end - at);
        const std::size_t paren = name.find('(');
        return paren == std::string::npos || paren == 0 ? name : name.substr(0, paren);
    }
    const std::size_t open = frame.rfind('(');
    if (open == std::string::npos) return frame;
    std::string module = frame.substr(open + 1);
    const std::size_t slash = module.rfind('/');
    if (slash != std::string::npos) module = module.substr(slash + 1);
    if (!module.empty() && module.back() == ')') module.pop_back();
    return module;
}

// Where the first frame that is not the sanitizer's own lies, passing over
// frames of the C and C++ libraries; netCDF frames above our first frame put
// the fault inside netCDF.
Kind decide(const std::vector<std::string>& frames, const std::vector<std::string>& ours, std::string& decisive)
{
    bool innetcdf = false;
    for (const std::string& f : frames) {
        const Kind k = kindof(f, ours);
        if (k == Kind::netcdf && !innetcdf) {
            innetcdf = true;
            decisive = f;
        }
        if (k == Kind::ours) {
            if (innetcdf) return Kind::netcdf;
            decisive = f;
            return Kind::ours;
        }
    }
    return innetcdf ? Kind::netcdf : Kind::other;
}

// Our first frame in a stack, where our call handed over the memory; the
// fallback where the stack holds none.
std::string ourframe(const std::vector<std::string>& frames, const std::vector<std::string>& ours,
                     const std::string& fallback)
{
    for (const std::string& f : frames)
        if (kindof(f, ours) == Kind::ours) return f;
    return fallback;
}

std::string firstline_with(const std::string& text, const char* part)
{
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (contains(line, part)) return line;
    return "";
}

}  // namespace

const char* wherename(Where w)
{
    switch (w) {
    case Where::none: return "none";
    case Where::ours: return "ours";
    case Where::netcdf: return "netcdf";
    default: return "other";
    }
}

std::vector<std::string> strayfiles(const std::string& program, const std::string& dir)
{
    std::vector<std::string> folders;
    std::set<std::string> expected;
    if (program == "converter") {
        // The converter names its first guess inline, from the cycle.
        folders = {dir + "/out"};
        expected = {dir + "/out/cmaq_d01_2020-07-01_12:00:00"};
    } else {
        const std::string restart = inputpath("urestart", dir);
        folders = {dir + "/diff", dir + "/restart"};
        expected = {restart, diffpath(TAMSEL, dir + "/diff", CYCLE)};
        for (const std::string& f : besiderestart(restart)) expected.insert(f);
    }
    std::vector<std::string> stray;
    for (const std::string& f : folders) {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(f, ec))
            if (!expected.count(e.path().string())) stray.push_back(e.path().string().substr(dir.size() + 1));
    }
    std::sort(stray.begin(), stray.end());
    return stray;
}

bool failssample(const std::string& outcome, bool changed, bool stray)
{
    return outcome == "ours" || outcome == "other" || outcome == "hang" || changed || stray;
}

Report classify(const std::string& text, const std::vector<std::string>& ours)
{
    Report r;
    std::string headline = firstline_with(text, "ERROR: AddressSanitizer: ");
    std::string ubsan = firstline_with(text, ": runtime error: ");
    std::string other = firstline_with(text, "ERROR: LeakSanitizer");
    if (other.empty()) other = firstline_with(text, "==ERROR: ");
    if (headline.empty() && ubsan.empty() && other.empty()) return r;

    const std::vector<Stack> all = stacks(text);
    std::string decisive;
    Kind k = Kind::other;
    if (!headline.empty()) {
        std::string rest = headline.substr(headline.find("AddressSanitizer: ") + 18);
        r.kind = rest.substr(0, rest.find(' '));
        if (!all.empty()) k = decide(all[0].frames, ours, decisive);
    } else if (!ubsan.empty()) {
        // The report's own line names the source position.
        r.kind = "runtime error: " + ubsan.substr(ubsan.find(": runtime error: ") + 17);
        if (r.kind.size() > 60) r.kind.resize(60);
        const Kind at = kindof(ubsan, ours);
        if (at == Kind::ours) {
            k = Kind::ours;
            decisive = ubsan;
        } else if (!all.empty()) {
            k = decide(all[0].frames, ours, decisive);
        }
    } else {
        r.kind = other.substr(other.find("ERROR: ") + 7);
        if (!all.empty()) k = decide(all[0].frames, ours, decisive);
    }

    // An access inside netCDF to memory that our code owns is our fault: we
    // handed over too small a buffer.
    if (k != Kind::ours) {
        for (std::size_t i = 1; i < all.size(); ++i) {
            const Stack& s = all[i];
            if (!contains(s.title, "allocated by") && !contains(s.title, "in stack of thread") &&
                !contains(s.title, "in frame"))
                continue;
            std::string where;
            if (decide(s.frames, ours, where) == Kind::ours) {
                k = Kind::ours;
                decisive = ourframe(all[0].frames, ours, where);
            }
            break;
        }
        const std::string global = firstline_with(text, "of global variable");
        if (!global.empty() && kindof(global, ours) == Kind::ours) {
            k = Kind::ours;
            decisive = all.empty() ? global : ourframe(all[0].frames, ours, global);
        }
    }

    r.where = k == Kind::ours ? Where::ours : k == Kind::netcdf ? Where::netcdf : Where::other;
    r.frame = decisive;
    if (!ubsan.empty() && decisive == ubsan) {
        // The source position the report begins with.
        std::string at = ubsan.substr(0, ubsan.find(": runtime error: "));
        const std::size_t slash = at.rfind('/');
        r.signature = r.kind + " at " + (slash == std::string::npos ? at : at.substr(slash + 1));
    } else {
        r.signature = r.kind + (decisive.empty() ? "" : " in " + function(decisive));
    }
    return r;
}

}  // namespace fuzz
