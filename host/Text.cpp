#include "Text.h"

namespace orlo::host {

namespace {

// Length of the UTF-8 sequence at `i` and its code point; 0 when the bytes are not UTF-8.
std::size_t decode(const std::string &s, std::size_t i, char32_t &cp) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    unsigned char b = byte(0);
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 0;
    if (n == 0 || i + n > s.size()) {
        return 0;
    }
    cp = n == 1 ? b : n == 2 ? (b & 0x1f) : n == 3 ? (b & 0x0f) : (b & 0x07);
    for (std::size_t k = 1; k < n; ++k) {
        if ((byte(k) & 0xc0) != 0x80) {
            return 0;
        }
        cp = (cp << 6) | (byte(k) & 0x3f);
    }
    static const char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < smallest[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
        return 0;
    }
    return n;
}

// Code points that move the cursor or reorder what follows on a terminal.
bool hidden(char32_t cp) {
    return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069);
}

} // namespace

std::string printable(const std::string &text, std::size_t limit) {
    std::string out;
    out.reserve(text.size() < limit ? text.size() : limit);
    std::size_t i = 0;
    while (i < text.size()) {
        char32_t cp = 0;
        std::size_t n = decode(text, i, cp);
        if (n == 0 || hidden(cp)) {
            n = n ? n : 1;
            if (out.size() + 1 > limit) {
                break;
            }
            out += '?';
        } else {
            if (out.size() + n > limit) {
                break;
            }
            out.append(text, i, n);
        }
        i += n;
    }
    if (i < text.size()) {
        out += "... (" + std::to_string(text.size()) + " bytes)";
    }
    return out;
}

std::string maskCredentials(std::string text) {
    std::size_t from = 0;
    while ((from = text.find("://", from)) != std::string::npos) {
        std::size_t start = from + 3;
        // Without whitespace, quotes or escapes ending the search early, a password that
        // holds them is masked too, at the price of masking a little more than needed.
        std::size_t end = start;
        while (end < text.size() && text[end] != ' ' && text[end] != '\t' && text[end] != '\n') {
            ++end;
        }
        std::size_t at = text.rfind('@', end == start ? start : end - 1);
        std::size_t colon = text.find(':', start);
        if (at != std::string::npos && at >= start && colon < at) {
            text.replace(colon + 1, at - colon - 1, "***");
            start = colon + 1 + 3 + 1;
        }
        from = start;
    }
    return text;
}

std::string counted(std::size_t n, const std::string &singular, const std::string &plural) {
    return std::to_string(n) + " " + (n == 1 ? singular : plural.empty() ? singular + "s" : plural);
}

} // namespace orlo::host
