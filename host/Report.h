// What became of each reply, and the one line (or JSON object) that says so.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "CommandLine.h"

namespace orlo::host {

struct Outcome {
    std::string file, kind;
    int status = kOk;
    // "stored", "read" (a kind that stores nothing), "checked", "refused", "database-failure"
    std::string outcome;

    // What was read, as a person reads it and as fields.
    std::string summary;
    struct Field {
        std::string name, value;
        bool number;
    };
    std::vector<Field> read;

    // The writes whose effect the database keeps, at least; -1 when that is not known.
    long long applied() const;

    // Refusals: a file not read, a text that is not JSON, or a failing member of the reply.
    std::string notRead;
    std::string notJson;
    long long offset = -1;
    std::string refusalPath, refusalReason, serverMsg, hint;

    // Storing. `statements` counts the statements that ran without an error: all of them
    // after a success, those before the failing one after a failure.
    int statements = 0;
    int totalStatements = -1;   // what the store sends in all; -1 when it was not tried
    bool transaction = false;   // the reply was stored in a transaction of its own
    bool began = false;         // and that transaction had started
    bool commitUnknown = false; // the connection was lost while COMMIT was on its way
    bool writeUnknown = false;  // without a transaction, the connection was lost during a write
    bool undoUnknown = false;   // the connection was lost at the ROLLBACK after a refused statement
    int writes = 0;             // of `statements`, those that change rows
    int totalWrites = -1;       // of `totalStatements`
    int retries = 0;            // transactions rolled back after a deadlock or lock wait timeout
    double ms = -1;
    std::string stored; // what the store changed, when the kind says
    long long rowsChanged = -1;
    std::vector<int32_t> withoutRow;
    std::string serverError, statement;
    std::string connection; // where and as whom, when connecting failed
    unsigned serverErrorCode = 0;

    // With --plan: the plan as lines or as one JSON object, in place of the report.
    std::string plan;
};

class Reporter {
public:
    // The library's own output (its one diagnostic line) is sent to standard error, so
    // that standard output carries the reports alone; the failure it speaks of is
    // reported there too.
    explicit Reporter(const Options &o);
    ~Reporter();
    void reply(const Outcome &out);
    // The summary line after several replies.
    void finish();
    // False when the reports on standard output could not be written (a full disk, a
    // closed pipe): a script reading them must not take the run for a success.
    bool written();
    // What the replies so far left in the database, for a caller that must not send them
    // again: "nothing stored", "2 of 3 replies stored, 1 partly".
    std::string storedSoFar() const;
    // Standard output was closed when the tool started (/dev/null took its place): a
    // report written there is lost.
    void standardOutputWasClosed() { _stdoutClosed = true; }

private:
    void human(const Outcome &out);
    void json(const Outcome &out);
    std::FILE *reportStream(); // standard output as it was when the tool started

    const Options &_o;
    std::FILE *_out = nullptr;  // that standard output
    std::FILE *_json = nullptr; // the same, with --json
    bool _stdoutClosed = false, _reported = false;
    std::size_t _replies = 0, _stored = 0, _readOnly = 0, _checked = 0, _planned = 0, _refused = 0, _failed = 0;
    std::size_t _partlyStored = 0, _perhapsStored = 0, _undoUnknown = 0;
};

} // namespace orlo::host
