#pragma once

struct sqlite3;

namespace korvax::data {

// Replaces SQLite's printf (and format, its other name) on `db`, a connection of users' SQL, with
// functions of the same results that stop at once for a request that is to stop.
//
// SQLite writes the characters of a %c conversion with a precision one at a time, and goes on
// writing after its buffer failed, with no allocation and no step of the statement in between:
// printf('%.*c', 60000000, 'a') keeps a core busy for a long while after its request's memory
// was refused, its client left or its time ran out, and a row of many such columns for as many
// times that. So before SQLite runs, the replacement fails at once (for want of memory) when the
// request's libraries are stopped, and when what the format's %c conversions write cannot fit
// the request's share (accountedRoomFor: refused as the account refuses, noted for the answer),
// and gives NULL, as SQLite does, when they pass the connection's length limit. Otherwise SQLite's
// own printf makes the result, on a connection of the thread's own that nothing but it runs on (in
// memory, no file), under the same account; but a %c run longer than a few characters is made
// here, in one allocation and a few copies, and put in place of a stand-in SQLite wrote: a run
// whose check passed and whose memory is refused as it is made (another part of the request took
// the room meanwhile) ends then, and is never held twice. False when the functions could not be
// registered.
bool replaceSqlitePrintf(sqlite3* db);

}  // namespace korvax::data
