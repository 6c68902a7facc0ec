#pragma once
// Undo journals: a file changed in place keeps, beside it, the exact bytes a
// change is about to overwrite, whole and on disk before the change begins;
// once the change is whole and on disk the journal goes. A run that finds a
// journal takes the interrupted change back first. A journal is tied to its
// file by device and inode, so that another file put under the same name is
// never taken for it, and carries checksums of what it holds.
//
// Its form is trivial and names itself: a text header of UNDOHEADERBYTES that
// a person can read (a magic line, "restart <name>", then the fields of the
// kind of journal, one per line, padded with newlines), then the saved bytes
// in this machine's byte order.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

struct stat;

const std::size_t UNDOHEADERBYTES = 1024;

// A file on disk, whatever name leads to it.
struct FileIdentity {
    unsigned long long device = 0, inode = 0;
};

// The file open on fd; zeros when it cannot be asked.
FileIdentity fileidentity(int fd);

// Whether the status describes that very file.
bool samefile(const FileIdentity& id, const struct stat& st);

// "little" or "big": the byte order of the saved values.
const char* thisbyteorder();

// Checksum of n bytes: FNV-1a over 8-byte words in four independent lanes,
// then mixed (byte by byte it would cost as much as the journal's fsync).
// Pieces are chained by passing one's checksum as the next one's seed.
const uint64_t UNDOCHECKSEED = 1469598103934665603ull;
uint64_t undochecksum(const void* data, std::size_t n, uint64_t seed = UNDOCHECKSEED);

// A header field kept to its line whatever a path or a name holds: line
// breaks (and with `spaces` false, blanks) become '?', an empty text "-".
std::string headerword(const std::string& text, bool spaces);

// The header of a journal of the kind `magic` for `restart`: the magic line,
// "restart <name>", then `format` filled in as printf does, padded with
// newlines to UNDOHEADERBYTES. Empty when it does not fit.
std::string undoheader(const char* magic, const std::string& restart, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// A run of saved bytes, in the order the journal holds them.
struct UndoPiece {
    const void* data;
    std::size_t bytes;
};

// Writes the header and the pieces as the journal `path`, whole or not at
// all (a SafeFile), and puts it and its folder on disk. Empty text, or what
// went wrong: no journal is then left.
std::string saveundo(const std::string& path, const std::string& header, const UndoPiece* pieces, int n);

// Opens a journal to read it, without following a link or blocking on
// something that is no regular file. The descriptor, or -1 (errno tells).
int openundo(const std::string& path);

// Reads the header of the journal open on fd into `text` (UNDOHEADERBYTES
// and a terminating zero): its fields, the lines after the restart's name,
// or nullptr when the file is no journal of the kind `magic`. The saved
// bytes follow (readall).
const char* readundoheader(int fd, const char* magic, char* text);

// The first of n elements of `size` bytes, from `from` on, that holds
// neither the saved nor (when given) the written bytes, compared bit for bit
// (a not-a-number value matches itself); -1 when there is none. With the
// written bytes given, an element counts as held when each of its bytes is
// the saved or the written byte there: a write torn across a disk page
// splits an element that the file does not align to the page. A file that
// an interrupted run left holds one or the other everywhere: anything else
// means it was changed since, and taking the journal back would undo that.
long neitherheld(const void* now, const void* saved, const void* written, std::size_t size, long from, long n);
