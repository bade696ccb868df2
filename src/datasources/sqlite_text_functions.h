#pragma once

struct sqlite3;

namespace korvax::data {

// Replaces SQLite's instr, replace and the two-argument trim, ltrim and rtrim on `db`, a
// connection of users' SQL, with functions of the same results that take time linear in their
// arguments.
//
// SQLite's own compare the pattern (the characters to trim) at every position of the text, so
// their time grows with the product of the two lengths, inside one call that allocates nothing
// and takes no step of the statement: instr of a 32 MB needle in a 64 MB text would run for
// hours, and nothing that stops a statement (its client gone, its time up, its memory refused)
// reaches it. These find each occurrence once (memmem) and look each candidate character up
// once, so a call ends within a fraction of a second and the statement meets its stop at its
// next step or allocation. False when the functions could not be registered.
bool replaceSlowSqliteTextFunctions(sqlite3* db);

}  // namespace korvax::data
