// A reply's text: read whole within the size limit and parsed as one JSON text.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <rapidjson/document.h>

namespace orlo::host {

// Reads `file` ("-": standard input) into `text`; on false `error` says why.
bool readReply(const std::string &file, std::string &text, std::string &error);

// The parsed reply. Its values are rapidjson::Value as the library reads them; their
// memory is reserved whole before they are made, so that a reply too large for the
// memory left is refused with std::bad_alloc instead of ending the process.
class ParsedReply {
public:
    // On false, `why` and `offset` say what is wrong with the text and where.
    bool parse(const std::string &text, std::string &why, std::size_t &offset);
    const rapidjson::Value &root() const;

    ParsedReply();
    ~ParsedReply();
    ParsedReply(const ParsedReply &) = delete;
    ParsedReply &operator=(const ParsedReply &) = delete;

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

} // namespace orlo::host
