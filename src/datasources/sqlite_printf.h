#pragma once

struct sqlite3;

namespace korvax::data {

// Replaces SQLite's printf (and format, its other name) on `db`, a connection of users' SQL, with
// functions of the same results, byte for byte, for every format and argument, that stop at once
// for a request that is to stop.
//
// SQLite writes the characters of a %c conversion with a precision one at a time, and goes on
// writing after its buffer failed, with no allocation and no step of the statement in between:
// printf('%.*c', 60000000, 'a') keeps a core busy for a long while after its request's memory
// was refused, its client left or its time ran out, and a row of many such columns for as many
// times that. The replacement reads the format as SQLite's printf reads it, taking the arguments
// in the same order with the same conversions (a missing one is 0, 0.0 or no text), and has every
// conversion but %c formatted by SQLite's own formatter (sqlite3_str_appendf), into a text of the
// connection's length limit as SQLite's printf accumulates it: the same bytes, NULL past the limit
// and a failure for want of memory where an allocation fails (all at once when the request's
// libraries are stopped). %c, which SQLite's formatter takes only as a code point, is laid out
// here as SQLite lays it out; a run longer than a few hundred bytes is charged to the request's
// share before it is made (accountedRoomFor: refused as the account refuses, noted for the
// answer) and made once, in one allocation and a few copies, in the result: a run whose memory is
// refused as it is made (another part of the request took the room meanwhile) ends then, and is
// never held twice. Nothing is kept between calls, so every thread gives the same answer. False
// when the functions could not be registered.
bool replaceSqlitePrintf(sqlite3* db);

}  // namespace korvax::data
