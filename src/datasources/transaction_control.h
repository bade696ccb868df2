#pragma once

#include "datasources/data_connector.h"

namespace korvax::data {

// Transaction control for connectors whose transactions are plain statements
// run through their own (virtual) execute, so the statements count in the
// statistics like a caller's. `connected` is whether the connector holds a
// connection; `in_transaction` is the connector's flag, which these set and
// clear as the statements turn out.
// A caller's own BEGIN or COMMIT sent through execute does not touch it.

// False at once when not connected or already in a transaction; the flag is
// set only when `begin_sql` succeeds.
inline bool beginTransactionWith(DataConnector& connector, bool connected, bool& in_transaction,
                                 const char* begin_sql) {
    if (!connected || in_transaction) {
        return false;
    }
    const bool ok = connector.execute(begin_sql, {}).success;
    if (ok) {
        in_transaction = true;
    }
    return ok;
}

// False at once when not connected or not in a transaction; the flag is
// cleared only when COMMIT succeeds.
inline bool commitTransaction(DataConnector& connector, bool connected, bool& in_transaction) {
    if (!connected || !in_transaction) {
        return false;
    }
    const bool ok = connector.execute("COMMIT", {}).success;
    if (ok) {
        in_transaction = false;
    }
    return ok;
}

// False at once when not connected or not in a transaction; the flag is
// cleared whether or not ROLLBACK succeeds.
inline bool rollbackTransaction(DataConnector& connector, bool connected, bool& in_transaction) {
    if (!connected || !in_transaction) {
        return false;
    }
    const bool ok = connector.execute("ROLLBACK", {}).success;
    in_transaction = false;
    return ok;
}

}  // namespace korvax::data
