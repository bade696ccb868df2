/*
 * Decides whether a tenant's access list permits a source in the asked mode, scanning entries
 * until one grants it and refusing otherwise.
 */
#include "datasources/db_access.h"

namespace korvax::data {

bool dbAccessAllows(const std::vector<std::string>& db_access, const std::string& source_id,
                    DbAccessMode mode) {
    const std::string suffix = kDbAccessWriteSuffix;
    for (const std::string& entry : db_access) {
        // The strict size test makes a bare ":rw" a plain name. "sales:rw" splits into "sales"
        // plus writing; only one suffix is removed.
        const bool writes = entry.size() > suffix.size() &&
                            entry.compare(entry.size() - suffix.size(), suffix.size(), suffix) == 0;
        const std::string named = writes ? entry.substr(0, entry.size() - suffix.size()) : entry;
        if ((named == kDbAccessEverySource || named == source_id) &&
            (writes || mode == DbAccessMode::kRead)) {
            return true;
        }
    }
    return false;
}

bool requestMayUse(const std::optional<std::vector<std::string>>& db_access,
                   const std::string& source_id, DbAccessMode mode) {
    // No list allows everything; an empty list refuses.
    return !db_access || dbAccessAllows(*db_access, source_id, mode);
}

}  // namespace korvax::data
