#pragma once

// The list entries that the workspace and task-output routes build from storage listings.

#include <nlohmann/json.hpp>

#include "storage/storage_types.h"

namespace korvax::data {

// One workspace of the tenant's "workspaces" directory: {"created_at": modification time in
// milliseconds, "id": name, "path", "size"}.
nlohmann::json workspaceListEntry(const FileEntry& entry);
// One entry under a workspace: {"is_directory", "modified": milliseconds, "name", "path", "size"}.
nlohmann::json workspaceFileEntry(const FileEntry& entry);
// One task of the tenant's "outputs" directory: {"created_at": milliseconds, "path", "task_id"}.
nlohmann::json outputListEntry(const FileEntry& entry);
// One artifact under a task's directory: {"name", "path", "size"}.
nlohmann::json artifactEntry(const FileEntry& entry);

}  // namespace korvax::data
