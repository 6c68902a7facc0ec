/*
 * Builds, writes and reads back the parts of an undo journal. undoheader lays out the fixed-size
 * header, saveundo sends it and the saved pieces through a SafeFile, and openundo and
 * readundoheader bring a reader to the fields. A successful readundoheader leaves the descriptor
 * at the first saved byte, so those bytes are read next from the same descriptor. The identity,
 * checksum and comparison functions only report; acting on their answers is left to the caller.
 */
#include "undojournal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "safefile.h"

FileIdentity fileidentity(int fd)
{
    FileIdentity id;
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0) {
        id.device = static_cast<unsigned long long>(st.st_dev);
        id.inode = static_cast<unsigned long long>(st.st_ino);
    }
    return id;
}

bool samefile(const FileIdentity& id, const struct stat& st)
{
    return id.device == static_cast<unsigned long long>(st.st_dev) &&
           id.inode == static_cast<unsigned long long>(st.st_ino);
}

const char* thisbyteorder()
{
    const uint32_t one = 1;
    unsigned char first;
    std::memcpy(&first, &one, 1);
    return first == 1 ? "little" : "big";
}

uint64_t undochecksum(const void* data, std::size_t n, uint64_t seed)
{
    const uint64_t prime = 1099511628211ull;
    const unsigned char* p = static_cast<const unsigned char*>(data);
    // The lanes start from different values, so equal words in different lanes do not hash alike.
    // Words are read in machine byte order, which makes the sum depend on it too.
    uint64_t h[4] = {seed, seed ^ 1, seed ^ 2, seed ^ 3};
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32)
        for (int lane = 0; lane < 4; ++lane) {
            uint64_t w;
            std::memcpy(&w, p + i + 8 * lane, sizeof w);
            h[lane] = (h[lane] ^ w) * prime;
        }
    // The tail goes bytewise into lane 0: of 70 bytes, two rounds take 64 and this loop the last
    // 6.
    for (; i < n; ++i) h[0] = (h[0] ^ p[i]) * prime;
    uint64_t r = n;
    for (int lane = 0; lane < 4; ++lane) {
        r = (r ^ h[lane]) * prime;
        r ^= r >> 29;
    }
    return r;
}

std::string headerword(const std::string& text, bool spaces)
{
    std::string s = text.empty() ? "-" : text;
    for (char& c : s)
        if (c == '\n' || c == '\r' || (!spaces && (c == ' ' || c == '\t'))) c = '?';
    return s;
}

std::string undoheader(const char* magic, const std::string& restart, const char* format, ...)
{
    char text[UNDOHEADERBYTES];
    // Filling with newlines first makes whatever the text leaves unused the padding.
    std::memset(text, '\n', sizeof text);
    const int head = std::snprintf(text, sizeof text, "%s\nrestart %s\n", magic, headerword(restart, true).c_str());
    if (head < 0 || std::size_t(head) >= sizeof text) return "";
    std::va_list args;
    va_start(args, format);
    const int body = std::vsnprintf(text + head, sizeof text - std::size_t(head), format, args);
    va_end(args);
    // A length equal to the room left is also refused, since vsnprintf needs one byte for its
    // terminating zero.
    if (body < 0 || std::size_t(head) + std::size_t(body) >= sizeof text) return "";
    // Replaces that terminating zero, so the header holds newlines up to its full size.
    text[head + body] = '\n';
    return std::string(text, sizeof text);
}

std::string saveundo(const std::string& path, const std::string& header, const UndoPiece* pieces, int n)
{
    static SafeFile journal;
    std::string why = safebegin(path, journal);
    if (!why.empty()) return why;
    bool written = writeall(journal.lockfd, header.data(), header.size());
    for (int i = 0; i < n && written; ++i) written = writeall(journal.lockfd, pieces[i].data, pieces[i].bytes);
    if (!written) {
        why = std::string("write: ") + std::strerror(errno);
        safediscard(journal);
        return why;
    }
    why = safecommit(journal);
    // A journal whose folder entry may not be on disk cannot be relied on;
    // one left in place would undo the unchanged file at the next run.
    if (!why.empty()) unlink(path.c_str());
    return why;
}

int openundo(const std::string& path) { return open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); }

const char* readundoheader(int fd, const char* magic, char* text)
{
    // The caller's buffer needs UNDOHEADERBYTES + 1 bytes; this zero bounds the string searches.
    text[UNDOHEADERBYTES] = '\0';
    const std::size_t len = std::strlen(magic);
    // The newline check rejects a longer magic that merely begins with this one.
    if (!readall(fd, text, UNDOHEADERBYTES) || std::strncmp(text, magic, len) != 0 || text[len] != '\n') return nullptr;
    // The restart's own name is only for a person reading the journal.
    const char* eol = std::strchr(text + len + 1, '\n');
    return eol == nullptr ? nullptr : eol + 1;
}

long neitherheld(const void* now, const void* saved, const void* written, std::size_t size, long from, long n)
{
    const char* a = static_cast<const char*>(now);
    const char* s = static_cast<const char*>(saved);
    const char* w = static_cast<const char*>(written);
    for (long i = from; i < n; ++i) {
        const std::size_t at = std::size_t(i) * size;
        if (std::memcmp(a + at, s + at, size) == 0) continue;
        if (w == nullptr) return i;
        if (std::memcmp(a + at, w + at, size) == 0) continue;
        // A write torn inside the value (a page boundary that falls within
        // it, where a file does not align its values) leaves some bytes of
        // each.
        for (std::size_t b = at; b < at + size; ++b)
            if (a[b] != s[b] && a[b] != w[b]) return i;
    }
    return -1;
}
