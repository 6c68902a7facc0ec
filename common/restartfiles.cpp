#include "restartfiles.h"

#include <sys/stat.h>

#include <cstdlib>

namespace {

// The name the files beside a restart take: the file a link leads to, so
// that a link re-pointed to another restart leads to that restart's own
// journal and record. A path whose last part is no link already names its
// neighbours in the file's own folder; it is kept as given (and so are paths
// that cannot be resolved).
std::string resolved(const std::string& restart)
{
    struct stat st;
    if (lstat(restart.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return restart;
    char* real = realpath(restart.c_str(), nullptr);
    if (real == nullptr) return restart;
    const std::string path(real);
    std::free(real);
    return path;
}

}  // namespace

std::string journalpath(const std::string& restart) { return resolved(restart) + ".no2undo"; }

std::string recordpath(const std::string& restart) { return resolved(restart) + ".analyses"; }

std::vector<std::string> besiderestart(const std::string& restart) { return {recordpath(restart)}; }
