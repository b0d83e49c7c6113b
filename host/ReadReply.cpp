/*
 * Takes one reply from its file to a job that has read it. The stages run in a fixed order: text,
 * JSON, envelope code, payload, the kind's own reading. The first that fails puts its reason in
 * the Outcome and ends the reading with null. The envelope's code is checked only when a payload
 * pointer was given; without one the whole document is the payload. The reader keeps a reference
 * to the options, which must outlive it.
 */
#include "ReadReply.h"

#include <cstddef>
#include <string>

#include <rapidjson/document.h>
#include <rapidjson/pointer.h>

#include "Kinds.h"
#include "ReadError.h"
#include "RefusalHint.h"
#include "ReplyText.h"
#include "Text.h"

namespace orlo::host {

namespace {

// Returns null so that a stage can end with "return refuse(out)". The reason is the caller's to
// set.
std::unique_ptr<Job> refuse(Outcome &out) {
    out.status = kRefused;
    out.outcome = "refused";
    return nullptr;
}

} // namespace

ReplyReader::ReplyReader(const Options &o) : _o(o) {
    if (!_o.payload.empty()) {
        // Parsed once here, so a malformed pointer stops the tool before a reply is read. "/data"
        // is valid, "data" is not, as it lacks the leading slash.
        _pointer = std::make_unique<rapidjson::Pointer>(_o.payload.c_str());
        if (!_pointer->IsValid()) {
            throw UsageError{"not a JSON Pointer: " + _o.payload};
        }
    }
}

// Defined here, where rapidjson::Pointer is a complete type; the header only declares it, and
// unique_ptr cannot delete an incomplete type.
ReplyReader::~ReplyReader() = default;

std::unique_ptr<Job> ReplyReader::read(const std::string &file, Outcome &out) const {
    std::string text, error;
    if (!readReply(file, text, error)) {
        out.notRead = error;
        return refuse(out);
    }
    ParsedReply parsed;
    std::size_t offset = 0;
    std::string why;
    if (!parsed.parse(text, why, offset)) {
        out.notJson = why;
        out.offset = static_cast<long long>(offset);
        return refuse(out);
    }
    // Lets go of the raw text before the kind reads, so a large reply is not held twice. The
    // parsed document must not point into it.
    text = std::string();
    const rapidjson::Value &doc = parsed.root();
    const rapidjson::Value *payload = &doc;
    if (_pointer) {
        // Comes before the payload lookup, so that an error reply without a payload is refused
        // with the server's message and not with a missing member.
        if (envelopeRefused(doc, out)) {
            return refuse(out);
        }
        payload = _pointer->Get(doc);
        if (!payload) {
            out.notRead = "no payload at " + printable(_o.payload, 1024) + ": " + missingMember(doc);
            return refuse(out);
        }
    }
    // The result is used without a test, so _o.kind must already be the name of a known kind.
    std::unique_ptr<Job> job = findKind(_o.kind)->job();
    if (!job->read(*payload, _o, out)) {
        explainRefusal(doc, *payload, _o, _pointer.get(), out);
        return refuse(out);
    }
    // The document ends with this call, so the job must not keep references into the payload.
    job->describe(out);
    return job;
}

// Refuses an envelope whose code is not the success code, with the server's message.
bool ReplyReader::envelopeRefused(const rapidjson::Value &doc, Outcome &out) const {
    // A document that is no object, or has no "code", is let through.
    if (!doc.IsObject()) {
        return false;
    }
    auto code = doc.FindMember("code");
    if (code == doc.MemberEnd()) {
        return false;
    }
    std::string shown;
    if (code->value.IsInt64()) {
        if (code->value.GetInt64() == _o.okCode) {
            return false;
        }
        shown = std::to_string(code->value.GetInt64());
    } else if (code->value.IsString()) {
        shown = code->value.GetString();
        // Compared as text: with a success code of 0, "0" passes and "00" is refused.
        if (shown == std::to_string(_o.okCode)) {
            return false;
        }
        shown = "\"" + printable(maskCredentials(shown)) + "\"";
    } else {
        // Reached by null, booleans, containers, fractions and integers beyond 64 bits.
        out.refusalPath = "code";
        out.refusalReason = "expected an integer";
        return true;
    }
    std::string msg;
    auto found = doc.FindMember("msg");
    if (found != doc.MemberEnd() && found->value.IsString()) {
        msg = std::string(found->value.GetString(), found->value.GetStringLength());
    }
    out.refusalPath = "code";
    out.refusalReason = "the server reported " + shown + ", not " + std::to_string(_o.okCode) +
                        (msg.empty() ? "" : ": " + printable(maskCredentials(msg)));
    // Kept as the server sent it, while the reason above holds the masked, printable form.
    out.serverMsg = msg;
    return true;
}

// Where the pointer finds nothing, and what is there instead.
std::string ReplyReader::missingMember(const rapidjson::Value &doc) const {
    // Follows the pointer until a token finds nothing. For "/data/list" in {"data":{"rows":[]}}
    // the first token leads to "/data", and the second gives: /data has no member "list"; its
    // members: rows.
    const rapidjson::Value *at = &doc;
    std::string path;
    for (std::size_t i = 0; i < _pointer->GetTokenCount(); ++i) {
        const auto &token = _pointer->GetTokens()[i];
        const std::string name(token.name, token.length);
        const rapidjson::Value *next = nullptr;
        if (at->IsObject()) {
            auto found = at->FindMember(rapidjson::Value(token.name, token.length));
            next = found == at->MemberEnd() ? nullptr : &found->value;
        } else if (at->IsArray() && token.index != rapidjson::kPointerInvalidIndex && token.index < at->Size()) {
            // Only a numeric token within the array's bounds gets here; any other leaves next null
            // and is reported below.
            next = &(*at)[token.index];
        }
        if (next) {
            at = next;
            path += "/" + name;
            continue;
        }
        const std::string where = path.empty() ? "the reply" : path;
        if (at->IsObject()) {
            std::string names;
            for (auto m = at->MemberBegin(); m != at->MemberEnd(); ++m) {
                names += (names.empty() ? "" : ", ") + std::string(m->name.GetString(), m->name.GetStringLength());
            }
            return printable(where + " has no member \"" + name + "\"" +
                             (names.empty() ? ", no member at all" : "; its members: " + names));
        }
        if (at->IsArray()) {
            return printable(where + " is an array of " + counted(at->Size(), "element") + ", without [" + name + "]");
        }
        return printable(where + " is " + orlo::describe(*at) + ", with no member \"" + name + "\"");
    }
    // Reached only when every token resolves, which read() excludes by calling this after Get
    // found nothing.
    return "";
}

} // namespace orlo::host
