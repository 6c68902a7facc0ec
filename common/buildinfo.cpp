#include "buildinfo.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "buildinfo_generated.h"

std::string buildversion() { return std::string(CMAQGSI_VERSION) + " (commit " + CMAQGSI_COMMIT + ")"; }

std::string usagefor(const std::string& usage, const char* name)
{
    static const std::string mark = "{program}";
    std::string text = usage;
    // The search resumes after the inserted name, so a name that itself holds the mark is not
    // replaced again and the loop ends.
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + std::strlen(name)))
        text.replace(at, mark.size(), name);
    return text;
}

void answerhelp(int argc, char** argv, const char* name, const std::string& usage)
{
    if (argc < 2) return;
    if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        std::fputs(usagefor(usage, name).c_str(), stdout);
        std::exit(std::fflush(stdout) == 0 ? 0 : 1);
    }
    if (std::strcmp(argv[1], "--version") == 0) {
        std::printf("%s %s\n", name, buildversion().c_str());
        std::exit(std::fflush(stdout) == 0 ? 0 : 1);
    }
}

namespace {

// "--anything" or a dash and a letter: an option, never a value (a value may
// begin with a sign and a digit).
bool isoption(const char* arg)
{
    return std::strncmp(arg, "--", 2) == 0 || (arg[0] == '-' && std::isalpha(static_cast<unsigned char>(arg[1])));
}

}  // namespace

void answeroptions(int argc, char** argv, const char* name, const std::string& usage, int arguments)
{
    answerhelp(argc, argv, name, usage);
    // A lone "--" ends the options: what follows is taken as it is.
    for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i)
        if (isoption(argv[i])) {
            std::fprintf(stderr, "%s: unknown option %s (see %s --help)\n", name, argv[i], name);
            std::exit(2);
        }
    if (arguments < 0 || argc - 1 <= arguments) return;
    std::fprintf(stderr, "%s: unexpected argument %s (see %s --help)\n", name, argv[arguments + 1], name);
    std::exit(2);
}
