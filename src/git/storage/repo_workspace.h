#pragma once

// A facade bound to one stored repository: every operation looks the id up again through the
// manager, so a workspace of a deleted repository answers as for an unknown id.

#include <optional>
#include <string>
#include <vector>

#include "git/storage/git_storage_manager.h"

namespace korvax::data {

class RepoWorkspace {
  public:
    // The manager is not owned and outlives the workspace.
    RepoWorkspace(GitStorageManager* manager, const std::string& repo_id);

    bool checkout(const std::string& branch);
    std::vector<std::string> findFiles(const std::string& pattern);
    std::vector<RepoEntry> listDir(const std::string& path);
    // The content ("" for a large binary file), or none when the file cannot be read.
    std::optional<std::string> readFile(const std::string& path);
    // Refreshes the record's last_accessed.
    std::optional<StoredRepo> getInfo() const;
    std::string getLocalPath() const;
    // False without a record, or for a path that leaves the working tree.
    bool isDirectory(const std::string& path) const;
    bool exists(const std::string& path) const;
    // The branch git marks as the working tree's, or "".
    std::string getCurrentBranch() const;

  private:
    GitStorageManager* manager_;
    std::string repo_id_;
};

}  // namespace korvax::data
