/*
 * Turns a kind's refusal into advice. The payload as picked, then the envelope's "data" if no
 * pointer was given, is tried against the other kinds, and the first that reads it yields a
 * command line to run. Failing that, the hint may point to "data" itself. Only `out` is changed.
 */
#include "RefusalHint.h"

#include <string>
#include <utility>
#include <vector>

#include <rapidjson/document.h>
#include <rapidjson/pointer.h>

#include "Job.h"
#include "Kinds.h"
#include "ReadError.h"
#include "Text.h"

namespace orlo::host {

namespace {

// Another kind whose reading takes `payload` without a fault; "empty" takes anything.
std::string readsAs(const rapidjson::Value &payload, const Options &o) {
    // A copy, so that allowing an empty topology for the trials leaves the caller's options alone.
    Options lenient = o;
    lenient.allowEmptyTopology = true;
    for (const Kind &kind : kinds()) {
        // A fresh outcome for each trial keeps its failure out of the real refusal.
        Outcome ignored;
        // The first match in the order of kinds() wins.
        if (kind.name != o.kind && kind.name != std::string("empty") && kind.job()->read(payload, lenient, ignored)) {
            return kind.name;
        }
    }
    return "";
}

} // namespace

void explainRefusal(const rapidjson::Value &doc, const rapidjson::Value &payload, const Options &o,
                    const rapidjson::Pointer *pointer, Outcome &out) {
    const bool scalar = !payload.IsObject() && !payload.IsArray() && !payload.IsNull();
    // A pointer such as "/code" that lands on a number or text replaces the kind's own reason,
    // because the pointer is what went astray. Null does not count as scalar here.
    if (pointer && scalar && pointer->GetTokenCount() > 0) {
        const auto &name = pointer->GetTokens()[pointer->GetTokenCount() - 1];
        out.refusalPath.clear();
        out.refusalReason = "--payload " + o.payload + " found the member \"" + std::string(name.name, name.length) +
                            "\", " + orlo::describe(payload) + ", where the payload object should be";
    }
    // The payload as it was picked, then, with no pointer given, the envelope's data.
    const bool data = doc.IsObject() && doc.HasMember("data") && o.payload != "/data";
    std::vector<std::pair<const rapidjson::Value *, std::string>> candidates = {{&payload, o.payload}};
    if (!pointer && data) {
        candidates.emplace_back(&doc["data"], "/data");
    }
    for (const auto &[value, picked] : candidates) {
        const std::string kind = readsAs(*value, o);
        if (!kind.empty()) {
            // Standard input is written back as "-", the form the command line takes.
            out.hint = "this reads as a " + kind + " reply: orlo-sync " +
                       (picked.empty() ? "" : "--payload " + picked + " ") + kind + " " +
                       printable(out.file == "<stdin>" ? "-" : out.file, 1024);
            return;
        }
    }
    if (!pointer && data) {
        out.hint = "the reply has a \"data\" member: --payload /data reads it";
    } else if (scalar && data) {
        // Given only when the pointer hit a scalar; an object or array that was picked and refused
        // gets no such hint.
        out.hint = "--payload /data reads the reply's \"data\" member";
    }
}

} // namespace orlo::host
