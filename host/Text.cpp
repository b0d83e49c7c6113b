#include "Text.h"

#include <cstdio>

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

std::string maskCredentials(std::string text, std::vector<std::string> *hidden) {
    // A URI's user information may hold anything typed on a device: blanks, '@', ':', '/',
    // escapes, even "://". No rule can tell where such a password ends and the next URI
    // begins, so the password runs from the first ':' after the first "://" to the last '@'
    // of the whole text. The price is masking more than needed when a text holds several
    // URIs with user information (the ones after the first are masked with it), never
    // showing part of a password.
    const std::size_t scheme = text.find("://");
    const std::size_t at = text.rfind('@');
    if (scheme == std::string::npos || at == std::string::npos || at < scheme + 3) {
        return text;
    }
    const std::size_t colon = text.find(':', scheme + 3);
    if (colon == std::string::npos || colon > at) {
        return text;
    }
    if (hidden) {
        hidden->emplace_back(text, colon + 1, at - colon - 1);
    }
    return text.replace(colon + 1, at - colon - 1, "***");
}

std::string jsonString(const std::string &bytes) {
    std::string out = "\"";
    const auto escape = [&out](unsigned code) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\u%04x", code);
        out += hex;
    };
    std::size_t i = 0;
    while (i < bytes.size()) {
        char32_t cp = 0;
        std::size_t n = decode(bytes, i, cp);
        if (n == 0) {
            // A byte that is not UTF-8 travels as a lone low surrogate, U+DC80 to U+DCFF,
            // which no UTF-8 text holds: the same convention as Python's os.fsdecode.
            escape(0xdc00 + static_cast<unsigned char>(bytes[i]));
            n = 1;
        } else if (cp == '\t' || cp == '\n' || cp == '\r') {
            out += cp == '\t' ? "\\t" : cp == '\n' ? "\\n" : "\\r";
        } else if (hidden(cp)) {
            escape(static_cast<unsigned>(cp));
        } else if (cp == '"' || cp == '\\') {
            out += '\\';
            out += static_cast<char>(cp);
        } else {
            out.append(bytes, i, n);
        }
        i += n;
    }
    return out + "\"";
}

std::string counted(std::size_t n, const std::string &singular, const std::string &plural) {
    return std::to_string(n) + " " + (n == 1 ? singular : plural.empty() ? singular + "s" : plural);
}

std::string lower(std::string s) {
    for (char &c : s) {
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    return s;
}

} // namespace orlo::host
