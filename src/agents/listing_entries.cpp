/*
 * Turns one storage listing entry into the JSON object a route lists, copying its fields without
 * any storage call.
 */
#include "agents/listing_entries.h"

namespace korvax::data {

nlohmann::json workspaceListEntry(const FileEntry& entry) {
    // Becomes an object, not an array, because every element is a pair starting with a string.
    return {{"created_at", toEpochMillis(entry.modified_at)},
            {"id", entry.name},
            {"path", entry.path},
            {"size", entry.size_bytes}};
}

nlohmann::json workspaceFileEntry(const FileEntry& entry) {
    return {{"is_directory", entry.is_directory},
            {"modified", toEpochMillis(entry.modified_at)},
            {"name", entry.name},
            {"path", entry.path},
            {"size", entry.size_bytes}};
}

nlohmann::json outputListEntry(const FileEntry& entry) {
    // The path goes out as given: listOutputs first sets it to "outputs/" and the name.
    return {{"created_at", toEpochMillis(entry.modified_at)},
            {"path", entry.path},
            {"task_id", entry.name}};
}

nlohmann::json artifactEntry(const FileEntry& entry) {
    return {{"name", entry.name}, {"path", entry.path}, {"size", entry.size_bytes}};
}

}  // namespace korvax::data
