#include "ReplyText.h"

#include <unistd.h>

#include "Text.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include <rapidjson/error/error.h>
#include <rapidjson/encodedstream.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

namespace orlo::host {

namespace {

const std::size_t kMaxReplyBytes = 64u << 20;

// RapidJSON's own allocator goes on with a null pointer when memory runs out.
struct ThrowingAllocator {
    static const bool kNeedFree = true;
    void *Malloc(std::size_t size) {
        if (!size) {
            return nullptr;
        }
        void *p = std::malloc(size);
        if (!p) {
            throw std::bad_alloc();
        }
        return p;
    }
    void *Realloc(void *original, std::size_t, std::size_t size) {
        if (!size) {
            std::free(original);
            return nullptr;
        }
        void *p = std::realloc(original, size);
        if (!p) {
            throw std::bad_alloc();
        }
        return p;
    }
    static void Free(void *p) { std::free(p); }
};

constexpr unsigned kFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag;

std::size_t aligned(std::size_t n) { return (n + 7) & ~std::size_t(7); }

// What the document's values will take from their allocator: a copy of every string and
// key, and the member or element array of every container. It also knows where it is, so
// that a fault inside a string can name the member whose text holds it.
struct Measure : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Measure> {
    struct Place {
        std::string name;      // of an object's member whose value is being read
        std::size_t index = 0; // of an array's element being read
        bool inMember = false; // an object between a member's name and the end of its value
    };
    std::size_t bytes = 0;
    std::string open;          // '{' and '[' of the containers not closed yet, outermost first
    std::vector<Place> places; // one per open container
    bool StartObject() {
        open += '{';
        places.emplace_back();
        return true;
    }
    bool StartArray() {
        open += '[';
        places.emplace_back();
        return true;
    }
    bool String(const char *, rapidjson::SizeType length, bool) {
        bytes += aligned(length + 1);
        return Default();
    }
    bool Key(const char *s, rapidjson::SizeType length, bool) {
        bytes += aligned(length + 1);
        places.back().name.assign(s, length);
        places.back().inMember = true;
        return true;
    }
    bool EndObject(rapidjson::SizeType members) {
        open.pop_back();
        places.pop_back();
        bytes += aligned(members * sizeof(rapidjson::Value::Member));
        return Default();
    }
    bool EndArray(rapidjson::SizeType elements) {
        open.pop_back();
        places.pop_back();
        bytes += aligned(elements * sizeof(rapidjson::Value));
        return Default();
    }
    // A value has ended: the next one is another member's, or the next element.
    bool Default() {
        if (!places.empty()) {
            Place &p = places.back();
            p.inMember = false;
            ++p.index;
        }
        return true;
    }
    // Where the parser stopped, as a JSON Pointer, and whether in a member's name there.
    std::string pointer(bool &inName) const {
        std::string out;
        inName = false;
        for (std::size_t i = 0; i < places.size(); ++i) {
            const Place &p = places[i];
            if (open[i] == '[') {
                out += "/" + std::to_string(p.index);
            } else if (p.inMember) {
                out += '/';
                for (char c : p.name) {
                    out += c == '~' ? "~0" : c == '/' ? "~1" : std::string(1, c);
                }
            } else {
                inName = i + 1 == places.size();
            }
        }
        return out;
    }
};

// A fault the parser finds inside a string, at the place `measure` stopped.
bool insideString(rapidjson::ParseErrorCode code) {
    return code == rapidjson::kParseErrorStringUnicodeEscapeInvalidHex ||
           code == rapidjson::kParseErrorStringUnicodeSurrogateInvalid ||
           code == rapidjson::kParseErrorStringEscapeInvalid || code == rapidjson::kParseErrorStringInvalidEncoding;
}

// Why `text` is not one JSON text and nothing else, or "" when it may be parsed. The
// parser would stop at a NUL byte as at the end and skips any prefix of a byte-order mark.
std::string notWholeJson(const std::string &text, std::size_t &offset) {
    offset = 0;
    // A capture compressed on its way, whose bytes would otherwise read as a NUL.
    const struct {
        const char *magic;
        std::size_t size;
        const char *name;
    } packed[] = {{"\x1f\x8b", 2, "gzip"},
                  {"\xfd"
                   "7zXZ",
                   5, "xz"},
                  {"\x28\xb5\x2f\xfd", 4, "zstd"}};
    for (const auto &p : packed) {
        if (text.compare(0, p.size, p.magic, p.size) == 0) {
            return std::string("a ") + p.name + " file, not a reply; unpack it first";
        }
    }
    const void *nul = std::memchr(text.data(), '\0', text.size());
    if (nul) {
        offset = static_cast<std::size_t>(static_cast<const char *>(nul) - text.data());
        return "a NUL byte; the reply must be the JSON text alone";
    }
    offset = 0;
    if (text.compare(0, 3, "\xEF\xBB\xBF") != 0 && !text.empty() &&
        (text[0] == '\xEF' || text[0] == '\xBB' || text[0] == '\xBF')) {
        return "stray bytes of a byte-order mark";
    }
    return "";
}

// What a text that cannot begin a JSON text is, with its first line: a page of a proxy
// or a server saved in place of the reply, say. Empty when it may be JSON.
std::string notAReply(const std::string &text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos || std::strchr("{[\"-0123456789tfn", text[first])) {
        return "";
    }
    const auto end = text.find_first_of("\r\n", first);
    const std::string line = printable(text.substr(first, end == std::string::npos ? end : end - first), 120);
    return std::string(text[first] == '<' ? "an HTML page" : "text") + ", not a reply; its first line: " + line;
}

// The parser's fault in the tool's words.
std::string parseError(rapidjson::ParseErrorCode code) {
    switch (code) {
    case rapidjson::kParseErrorDocumentEmpty:
        return "the text is empty, or blanks only";
    case rapidjson::kParseErrorDocumentRootNotSingular:
        return "more follows the JSON value";
    case rapidjson::kParseErrorValueInvalid:
        return "no JSON value here";
    case rapidjson::kParseErrorObjectMissName:
        return "a member name in double quotes is missing";
    case rapidjson::kParseErrorObjectMissColon:
        return "a ':' after the member name is missing";
    case rapidjson::kParseErrorObjectMissCommaOrCurlyBracket:
        return "a ',' or '}' after the member is missing";
    case rapidjson::kParseErrorArrayMissCommaOrSquareBracket:
        return "a ',' or ']' after the element is missing";
    case rapidjson::kParseErrorStringUnicodeEscapeInvalidHex:
        return "a \\u escape without four hex digits";
    case rapidjson::kParseErrorStringUnicodeSurrogateInvalid:
        return "a \\u escape of half a surrogate pair";
    case rapidjson::kParseErrorStringEscapeInvalid:
        return "an escape that JSON does not have";
    case rapidjson::kParseErrorStringMissQuotationMark:
        return "a string without its closing quote";
    case rapidjson::kParseErrorStringInvalidEncoding:
        return "bytes that are not UTF-8";
    case rapidjson::kParseErrorNumberTooBig:
        return "a number too large";
    case rapidjson::kParseErrorNumberMissFraction:
        return "a number without digits after its '.'";
    case rapidjson::kParseErrorNumberMissExponent:
        return "a number without digits in its exponent";
    default:
        return "not JSON text";
    }
}

// A text that ends inside an object or an array was most likely cut short.
std::string cutShort(const std::string &text, std::size_t offset, const std::string &open, const std::string &why) {
    if (open.empty() || offset < text.size()) {
        return why;
    }
    return "the text ends at byte " + std::to_string(offset) + " inside " +
           (open.back() == '{' ? "an object" : "an array") +
           (open.size() > 1 ? " " + std::to_string(open.size()) + " levels deep" : "") + ", cut short? (" + why + ")";
}

} // namespace

bool readReply(const std::string &file, std::string &text, std::string &error) {
    if (file == "-" && isatty(STDIN_FILENO)) {
        std::fputs("orlo-sync: reading a reply from the terminal (standard input); end it with Ctrl-D\n", stderr);
    }
    std::FILE *in = file == "-" ? stdin : std::fopen(file.c_str(), "rb");
    if (!in) {
        error = std::string("cannot open: ") + std::strerror(errno);
        return false;
    }
    text.clear();
    char buffer[1 << 16];
    std::size_t n;
    // A short read is the end (or an error): a terminal's Ctrl-D is not asked for twice.
    while (!std::feof(in) && (n = std::fread(buffer, 1, sizeof buffer, in)) > 0) {
        if (text.size() + n > kMaxReplyBytes) {
            error = "larger than the 64 MiB limit; not read";
            break;
        }
        text.append(buffer, n);
    }
    bool ok = error.empty() && !std::ferror(in);
    if (error.empty() && !ok) {
        error = std::string("read error: ") + std::strerror(errno);
    }
    if (in != stdin) {
        std::fclose(in);
    }
    return ok;
}

using Document = rapidjson::GenericDocument<rapidjson::UTF8<>, rapidjson::MemoryPoolAllocator<>, ThrowingAllocator>;

struct ParsedReply::Impl {
    std::unique_ptr<char[]> pool;
    ThrowingAllocator stackAllocator;
    std::unique_ptr<rapidjson::MemoryPoolAllocator<>> allocator;
    std::unique_ptr<Document> doc;
};

ParsedReply::ParsedReply() : _impl(std::make_unique<Impl>()) {}
ParsedReply::~ParsedReply() = default;

bool ParsedReply::parse(const std::string &text, std::string &why, std::size_t &offset) {
    why = notWholeJson(text, offset);
    if (!why.empty()) {
        return false;
    }
    // A first pass measures the values, and reports the text's faults where it finds them.
    Measure measure;
    rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, ThrowingAllocator> reader(&_impl->stackAllocator);
    rapidjson::MemoryStream bytes(text.data(), text.size());
    rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> stream(bytes);
    rapidjson::ParseResult result = reader.Parse<kFlags>(stream, measure);
    if (result.IsError()) {
        why = parseError(result.Code());
        offset = result.Offset();
        bool inName = false;
        const std::string at = measure.pointer(inName);
        if (insideString(result.Code()) && (inName || !at.empty())) {
            why += (inName ? " in a member name of " : " in the text of ") +
                   (at.empty() ? std::string("the top object") : printable(at));
        }
        why = notAReply(text).empty() ? cutShort(text, offset, measure.open, why) : notAReply(text);
        return false;
    }
    std::size_t size = measure.bytes + 1024;
    _impl->pool.reset(new char[size]);
    _impl->allocator = std::make_unique<rapidjson::MemoryPoolAllocator<>>(_impl->pool.get(), size);
    _impl->doc = std::make_unique<Document>(_impl->allocator.get(), 1024, &_impl->stackAllocator);
    _impl->doc->Parse<kFlags>(text.c_str(), text.size());
    if (_impl->doc->HasParseError()) {
        why = parseError(_impl->doc->GetParseError());
        offset = _impl->doc->GetErrorOffset();
        return false;
    }
    return true;
}

const rapidjson::Value &ParsedReply::root() const { return *_impl->doc; }

} // namespace orlo::host
