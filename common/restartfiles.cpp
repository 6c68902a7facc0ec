#include "restartfiles.h"

std::string journalpath(const std::string& restart) { return restart + ".no2undo"; }

std::string recordpath(const std::string& restart) { return restart + ".analyses"; }

std::vector<std::string> besiderestart(const std::string& restart) { return {recordpath(restart)}; }
