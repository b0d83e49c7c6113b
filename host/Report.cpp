#include "Report.h"

#include <unistd.h>

#include <cerrno>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "Text.h"

namespace orlo::host {

namespace {

// A text of the reply or the server as the tool shows it.
std::string shown(const std::string &text, std::size_t limit = kShownBytes) {
    // Masking comes before cutting: a cut could drop the '@' that ends the user information, and
    // the password before it would then not be recognised.
    return printable(maskCredentials(text), limit);
}

// Statements are shown long enough to name their table, columns and first values.
constexpr std::size_t kShownStatementBytes = 400;

// Empty without retries, so callers append it unconditionally; 1 gives " after 1 retry", 3 gives "
// after 3 retries".
std::string retriesText(const Outcome &out) {
    return out.retries ? " after " + counted(static_cast<std::size_t>(out.retries), "retry", "retries") : "";
}

// The three causes are tried in the order a reply is processed: reading, parsing, then the
// members.
std::string refusalText(const Outcome &out) {
    if (!out.notRead.empty()) {
        return out.notRead;
    }
    if (!out.notJson.empty()) {
        // The offset is added only when it is known and the message does not already place the
        // fault: a plain message with offset 17 ends in " (at byte 17)".
        const bool placed = out.offset < 0 || out.notJson.find(" at byte ") != std::string::npos ||
                            out.notJson.find(", not a reply") != std::string::npos;
        return "not JSON: " + out.notJson + (placed ? "" : " (at byte " + std::to_string(out.offset) + ")");
    }
    std::string text = "refused, nothing stored: " + (out.refusalPath.empty() ? "" : shown(out.refusalPath) + ": ") +
                       shown(out.refusalReason);
    if (!out.hint.empty()) {
        text += "; " + out.hint;
    }
    return text;
}

// What a failed store left behind, in words.
std::string keptText(const Outcome &out) {
    if (out.totalStatements < 0) {
        return "";
    }
    std::string text;
    if (!out.transaction) {
        const std::string of = std::to_string(out.writes) + " of " +
                               counted(static_cast<std::size_t>(out.totalWrites), "write") + " applied";
        if (out.writeUnknown) {
            // The server may have applied the write whose answer was lost.
            text = std::string(out.writes ? "; partly stored: " : "; perhaps partly stored: ") + "at least " + of +
                   ", perhaps " + std::to_string(out.writes + 1) + " (the connection was lost during a write)";
        } else {
            text = (out.writes ? "; partly stored: " : "; nothing stored: ") + of;
        }
    } else if (out.commitUnknown) {
        text = "; the connection was lost at COMMIT: whether the reply was stored is not known";
    } else if (out.undoUnknown) {
        text = "; the server was lost while undoing the reply (at ROLLBACK): what the tables hold is not known, "
               "check them";
    } else {
        text = out.began ? "; nothing stored (rolled back)" : "; nothing stored";
    }
    return text + retriesText(out);
}

} // namespace

long long Outcome::applied() const {
    if (commitUnknown || undoUnknown) {
        return -1;
    }
    if (transaction && status == kDatabaseFailure) {
        return 0;
    }
    return writes;
}

Reporter::Reporter(const Options &o) : _o(o) {
    std::fflush(stdout);
    int fd = dup(STDOUT_FILENO);
    if (fd >= 0 && dup2(STDERR_FILENO, STDOUT_FILENO) >= 0) {
        _out = fdopen(fd, "w");
    }
    if (!_out) {
        throw UsageError{"cannot keep standard output for the reports"};
    }
    _json = _o.output == Output::kJson ? _out : nullptr;
}

Reporter::~Reporter() { std::fclose(_out); }

void Reporter::reply(const Outcome &out) {
    ++_replies;
    if (out.status == kDatabaseFailure) {
        ++_failed;
        if (out.undoUnknown) {
            ++_undoUnknown;
        } else if (out.applied() < 0) {
            ++_perhapsStored;
        } else if (out.applied() > 0) {
            ++_partlyStored;
        }
    } else if (out.status == kRefused) {
        ++_refused;
    } else if (out.outcome == "checked") {
        ++_checked;
    } else if (out.outcome == "read") {
        ++_readOnly;
    } else if (out.outcome == "planned") {
        ++_planned;
    } else {
        ++_stored;
    }
    if (!out.plan.empty()) {
        if (!_o.quiet) {
            std::fprintf(reportStream(), "%s\n", out.plan.c_str());
            std::fflush(reportStream());
        }
    } else if (_json) {
        json(out);
    } else {
        human(out);
    }
}

void Reporter::human(const Outcome &out) {
    std::string line = printable(out.file, 1024) + ": ";
    if (out.status == kRefused) {
        line += refusalText(out);
    } else if (out.status == kDatabaseFailure) {
        line += out.summary + "; database failure: " + (out.connection.empty() ? "" : out.connection + ": ") +
                shown(out.serverError) + " [" + shown(out.statement, kShownStatementBytes) + "]" + keptText(out) +
                (out.hint.empty() ? "" : "; " + out.hint);
    } else if (out.outcome == "checked") {
        line += out.summary + " (check only, nothing stored)";
    } else if (out.statements == 0) {
        line += out.summary;
    } else {
        char ms[32];
        std::snprintf(ms, sizeof ms, "%.1f ms", out.ms);
        line += out.summary + (out.stored.empty() ? "" : ": " + out.stored) + "; stored in " +
                counted(static_cast<std::size_t>(out.statements), "statement") + ", " + ms + retriesText(out);
    }
    bool failure = out.status != kOk;
    if (_o.quiet && !failure) {
        return;
    }
    // `reportStream` is called only for text bound for standard output, because the call records
    // that a report went there; a failure on standard error must not set that mark.
    std::FILE *stream = failure ? stderr : reportStream();
    std::fprintf(stream, "%s\n", line.c_str());
    std::fflush(stream);
}

void Reporter::json(const Outcome &out) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
    const auto text = [&w](const std::string &s) { w.String(s.c_str(), static_cast<rapidjson::SizeType>(s.size())); };
    // A text member only where there is one to give.
    const auto textIfAny = [&](const char *key, const std::string &s) {
        if (!s.empty()) {
            w.Key(key);
            text(s);
        }
    };
    // An object made by `members` where `present`, else null.
    const auto objectOrNull = [&w](bool present, const auto &members) {
        if (present) {
            w.StartObject();
            members();
            w.EndObject();
        } else {
            w.Null();
        }
    };
    w.StartObject();
    w.Key("file");
    const std::string file = jsonString(out.file);
    w.RawValue(file.c_str(), file.size(), rapidjson::kStringType);
    w.Key("kind");
    text(out.kind);
    w.Key("outcome");
    text(out.outcome);
    w.Key("read");
    objectOrNull(!out.read.empty(), [&] {
        for (const Outcome::Field &f : out.read) {
            w.Key(f.name.c_str());
            if (f.number) {
                w.Int64(std::stoll(f.value));
            } else {
                const std::string json = jsonString(maskCredentials(f.value));
                w.RawValue(json.c_str(), json.size(), rapidjson::kStringType);
            }
        }
    });
    w.Key("statements");
    w.Int(out.statements);
    w.Key("applied");
    if (out.applied() >= 0) {
        w.Int64(out.applied());
    } else {
        w.Null();
    }
    if (out.writeUnknown) {
        w.Key("applied_at_most");
        w.Int64(out.applied() + 1);
    }
    if (out.undoUnknown) {
        // What the reply changed may be partly undone: only the tables tell.
        w.Key("rollback_lost");
        w.Bool(true);
    }
    w.Key("transaction");
    w.Bool(out.transaction);
    w.Key("retries");
    w.Int(out.retries);
    w.Key("ms");
    if (out.ms >= 0) {
        w.Double(out.ms);
    } else {
        w.Null();
    }
    if (out.rowsChanged >= 0) {
        w.Key("rows_changed");
        w.Int64(out.rowsChanged);
        w.Key("without_row");
        w.StartArray();
        for (int32_t id : out.withoutRow) {
            w.Int(id);
        }
        w.EndArray();
    }
    w.Key("refusal");
    objectOrNull(out.status == kRefused, [&] {
        w.Key("path");
        text(out.notRead.empty() && out.notJson.empty() ? shown(out.refusalPath) : "");
        w.Key("reason");
        text(!out.notRead.empty()   ? out.notRead
             : !out.notJson.empty() ? "not JSON: " + out.notJson
                                    : shown(out.refusalReason));
        if (out.offset >= 0) {
            w.Key("offset");
            w.Int64(out.offset);
        }
        if (!out.serverMsg.empty()) {
            w.Key("server_msg");
            text(shown(out.serverMsg));
        }
        textIfAny("hint", out.hint);
    });
    w.Key("server_error");
    objectOrNull(out.status == kDatabaseFailure, [&] {
        w.Key("number");
        if (out.serverErrorCode) {
            w.Uint(out.serverErrorCode);
        } else {
            w.Null();
        }
        w.Key("text");
        text(shown(out.serverError));
        textIfAny("connection", out.connection);
        w.Key("statement");
        text(shown(out.statement, kShownStatementBytes));
        textIfAny("hint", out.hint);
    });
    w.EndObject();
    std::fprintf(reportStream(), "%s\n", buffer.GetString());
    std::fflush(_out);
}

// A single reply needs no summary, and the JSON stream carries nothing but objects.
void Reporter::finish() {
    if (_replies < 2 || _json) {
        return;
    }
    bool failure = _refused || _failed;
    if (_o.quiet && !failure) {
        return;
    }
    std::string line = counted(_replies, "reply", "replies") + ":";
    // The separator changes after the first part printed and zero tallies are skipped: "3 replies:
    // 2 stored, 1 refused".
    const char *sep = " ";
    const auto part = [&](std::size_t n, const std::string &what) {
        if (n) {
            line += sep + std::to_string(n) + " " + what;
            sep = ", ";
        }
    };
    part(_stored, "stored");
    part(_readOnly, "read");
    part(_checked, "checked");
    part(_planned, "planned");
    part(_refused, "refused");
    part(_failed, _failed == 1 ? "database failure" : "database failures");
    std::FILE *stream = failure ? stderr : reportStream();
    std::fprintf(stream, "%s\n", line.c_str());
    std::fflush(stream);
}

std::string Reporter::storedSoFar() const {
    if (_stored + _partlyStored + _perhapsStored + _undoUnknown == 0) {
        return "nothing stored";
    }
    std::string text = std::to_string(_stored) + " of " + counted(_replies, "reply", "replies") + " stored";
    if (_partlyStored) {
        text += ", " + std::to_string(_partlyStored) + " partly";
    }
    if (_perhapsStored) {
        text += ", " + std::to_string(_perhapsStored) + " perhaps (the connection was lost at COMMIT)";
    }
    if (_undoUnknown) {
        text += ", " + std::to_string(_undoUnknown) + " not known (the server was lost while undoing " +
                (_undoUnknown == 1 ? "it" : "them") + ": check the tables)";
    }
    return text;
}

std::FILE *Reporter::reportStream() {
    _reported = true;
    return _out;
}

bool Reporter::written() {
    std::FILE *out = _out;
    if (_stdoutClosed && _reported) {
        errno = EBADF;
        return false;
    }
    return std::fflush(out) == 0 && !std::ferror(out);
}

} // namespace orlo::host
