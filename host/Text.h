// Texts the tool prints: one readable line each, with no credential and no control of the
// terminal left in them.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace orlo::host {

// Longest text from a reply or the server shown in a message, in bytes.
constexpr std::size_t kShownBytes = 200;

// `text` on one line: C0 and C1 controls, DEL, bidirectional embeddings, overrides and
// isolates and bytes that are not UTF-8 become '?'; past `limit` bytes it is cut at a
// character boundary and says how long it was.
std::string printable(const std::string &text, std::size_t limit = kShownBytes);

// `text` with the password of a URI's user information ("rtsp://user:pw@host") replaced by
// "***", whatever the password holds (blanks, '@', ':', '/', "://", escapes): from the first
// ':' after the first "://" to the last '@', so that a later URI's user information is masked
// with it; `hidden`, when given, receives what was masked.
std::string maskCredentials(std::string text, std::vector<std::string> *hidden = nullptr);

// `bytes` as a JSON string, quotes included, from which the very bytes come back: what
// `printable` shows as '?' is a \u escape, and a byte that is not UTF-8 is \udc80 to \udcff.
std::string jsonString(const std::string &bytes);

// "1 car", "3 cars"; `plural` defaults to `singular` + "s".
std::string counted(std::size_t n, const std::string &singular, const std::string &plural = "");

// `s` with ASCII capitals made small, whatever the locale: option and group names.
std::string lower(std::string s);

} // namespace orlo::host
