// Statements of a transaction scope that travel without waiting for each other's answers:
// this layer's own addition, as SqlTransaction is. A caller sends what it does not need
// the answer of yet, and reads answers only where it needs them.
//
//     toolkit::SqlTransaction tx;
//     auto ticket = toolkit::SqlPipeline::send(lookup);  // on its way, nothing waits
//     toolkit::SqlPipeline::send(write);                 // likewise
//     toolkit::SqlPipeline::receive(ticket, rows);       // waits for the lookup's answer
//     toolkit::SqlPipeline::finish();                    // every answer, each one checked
//     tx.commit();
//
// Each statement goes as a text of its own on the scope's connection, never several in one
// text, so a value, escaped or not, can end only its own statement. Answers are read in the
// order the statements were sent; a statement's failure is thrown where its answer is read
// (receive, finish, the next statement run by SqlWriter, or commit), named by that
// statement's text and its server error, and every later statement of the scope fails as
// Util/SqlTransaction.h says. Nothing commits before every answer was read: commit() reads
// them first, and the scope runs with autocommit off from its first statement sent ahead,
// so that statements sent behind one whose failure ended the transaction (a deadlock) stay
// in a transaction the server rolls back. The answers behind a refused statement are read
// and dropped, so that the scope's ROLLBACK goes as after any refusal; behind a conflict
// (SqlTransaction::isConflict), whose statements may each wait for the other transaction's
// locks, the connection is closed instead, which the server takes for a rollback: the
// scope's rollback() then returns without sending one.
#pragma once

#include <cstdint>

#include "Util/SqlConnection.h"

namespace toolkit {

class TOOLKIT_SQL_API SqlPipeline {
public:
    using Ticket = uint64_t;

    // Whether the calling thread has a transaction scope, the only place statements are sent
    // ahead.
    static bool available() noexcept;

    // Composes `statement` on the scope's connection and sends it without waiting. Only a
    // SELECT, INSERT, UPDATE or DELETE, which cannot end the transaction; anything else
    // throws SqlException("<its template>", ...) unsent, as does a thread without a scope.
    static Ticket send(const SqlStatement &statement);

    // Reads the answers up to `ticket`'s, in order, and puts its rows in `ret` (each
    // ticket's rows are handed over once). Throws the first failure among them.
    static void receive(Ticket ticket, SqlConnection::Rows &ret);

    // Reads every answer still due; throws the first failure among them.
    static void finish();
};

} // namespace toolkit
