#pragma once
// The files that live beside a restart file, under its name: every program
// that writes them and every tool that looks for what a run left takes the
// names from here. A restart named through a symbolic link has them beside
// the file the link resolves to: they follow the file, not the link.

#include <string>
#include <vector>

// "<restart>.no2undo": the undo journal an update keeps while it writes.
std::string journalpath(const std::string& restart);

// "<restart>.analyses": the record of the analyses the restart took.
std::string recordpath(const std::string& restart);

// Every file a run may leave beside the restart once it has ended, whatever
// the outcome: the record of analyses. (A journal is left only by a run cut
// short, and the next run takes it back.)
std::vector<std::string> besiderestart(const std::string& restart);
