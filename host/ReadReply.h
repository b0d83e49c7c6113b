// One reply read: its text, its JSON, the envelope's code, the payload the pointer picks and
// the kind's reading. A refusal says why, and what would have read the reply.
#pragma once

#include <memory>
#include <string>

#include <rapidjson/fwd.h>

#include "CommandLine.h"
#include "Job.h"
#include "Report.h"

namespace orlo::host {

class ReplyReader {
public:
    // Throws UsageError for a --payload that is not a JSON Pointer.
    explicit ReplyReader(const Options &o);
    ~ReplyReader();
    ReplyReader(const ReplyReader &) = delete;
    ReplyReader &operator=(const ReplyReader &) = delete;

    // The kind's job holding what it read, described in `out`; null after a refusal, which
    // `out` then reports.
    std::unique_ptr<Job> read(const std::string &file, Outcome &out) const;

private:
    bool envelopeRefused(const rapidjson::Value &doc, Outcome &out) const;
    std::string missingMember(const rapidjson::Value &doc) const;

    const Options &_o;
    std::unique_ptr<rapidjson::Pointer> _pointer;
};

} // namespace orlo::host
