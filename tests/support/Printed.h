// What a piece of code prints, and texts shown on one line: for the tests, the golden texts
// and the fuzz targets alike.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace orlo::test {

// What `run` writes to the descriptor `fd` (standard output by default), caught in a
// scratch file of the process; one call may run inside another for another descriptor.
template <typename Run>
std::string printedBy(Run &&run, int fd = STDOUT_FILENO) {
    static std::FILE *scratches[3] = {std::tmpfile(), std::tmpfile(), std::tmpfile()};
    std::FILE *scratch = fd >= 0 && fd < 3 ? scratches[fd] : nullptr;
    if (!scratch) {
        std::perror("tmpfile");
        std::abort();
    }
    const int file = fileno(scratch);
    std::fflush(nullptr);
    if (ftruncate(file, 0) != 0 || lseek(file, 0, SEEK_SET) != 0) {
        std::abort();
    }
    const int saved = dup(fd);
    dup2(file, fd);
    run();
    std::fflush(nullptr);
    dup2(saved, fd);
    close(saved);
    std::string out(static_cast<std::size_t>(lseek(file, 0, SEEK_CUR)), '\0');
    if (pread(file, out.data(), out.size(), 0) != static_cast<ssize_t>(out.size())) {
        std::abort();
    }
    return out;
}

// `text` in quotes on one line: bytes below 0x20, the backslash and the quote as \xNN, so
// that a NUL stays visible.
inline std::string shownBytes(const std::string &text) {
    static const char digits[] = "0123456789abcdef";
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c < 0x20 || c == '\\' || c == '"') {
            out += "\\x";
            out += digits[c >> 4];
            out += digits[c & 0xF];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

} // namespace orlo::test
