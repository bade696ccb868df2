/*
 * Serves what lies in a stored working copy, looked up by repository id: one directory, the whole
 * tree, tracked files by pattern, or one file with its hash and type. A request first goes through
 * workingTreeOf, which turns the id into a canonical directory, and a path given by the caller
 * then goes through resolveInside before the disk is read. That order matters, because containment
 * is judged by comparing path components, which means something only between canonical paths.
 * Unknown ids and refused or missing paths come back as empty lists, nullopt or false. The
 * workspace methods at the end bind one id and forward to the manager.
 */
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <unordered_set>

#include "common/resource_shortage.h"
#include "git/storage/git_storage_manager.h"
#include "git/storage/repo_workspace.h"

namespace korvax::data {

namespace fs = std::filesystem;

namespace {

// Bytes read to decide whether a file is binary.
constexpr std::size_t kBinaryProbeBytes = 8192;
// Binary files larger than this are returned without their content.
constexpr uint64_t kMaxBinaryContentBytes = 0xFFFFF;
// Compared by name alone, so it hides a .git file as well as a .git directory, at whatever depth
// it appears.
constexpr const char* kGitDirName = ".git";
// Trimmed from the end of git's hash output, which ends in a newline that must not become part of
// the id.
constexpr const char* kTrailingBlanks = " \n\r\t";

// Extensions that settle the question without opening the file. Entries must be lower case and
// keep the dot, because lowerExtension produces that form.
const std::unordered_set<std::string>& binaryExtensions() {
    static const std::unordered_set<std::string> extensions = {
        ".exe", ".dll",   ".so",   ".dylib", ".a",   ".lib",  ".o",    ".obj", ".pyc",
        ".pyo", ".class", ".jpg",  ".jpeg",  ".png", ".gif",  ".bmp",  ".ico", ".webp",
        ".mp3", ".mp4",   ".avi",  ".mov",   ".mkv", ".webm", ".zip",  ".tar", ".gz",
        ".bz2", ".xz",    ".7z",   ".rar",   ".pdf", ".doc",  ".docx", ".xls", ".xlsx",
        ".ppt", ".pptx",  ".wasm", ".bin",   ".dat"};
    return extensions;
}

// Looked up with the key form of lowerExtension. An extension listed here wins over the content
// probe, so a .json file holding zero bytes still reports application/json.
const std::map<std::string, std::string>& mimeTypes() {
    static const std::map<std::string, std::string> types = {{".txt", "text/plain"},
                                                             {".md", "text/markdown"},
                                                             {".html", "text/html"},
                                                             {".css", "text/css"},
                                                             {".js", "application/javascript"},
                                                             {".json", "application/json"},
                                                             {".xml", "application/xml"},
                                                             {".py", "text/x-python"},
                                                             {".cpp", "text/x-c++"},
                                                             {".c", "text/x-c"},
                                                             {".h", "text/x-c"},
                                                             {".hpp", "text/x-c++"},
                                                             {".java", "text/x-java"},
                                                             {".go", "text/x-go"},
                                                             {".rs", "text/x-rust"},
                                                             {".ts", "text/typescript"},
                                                             {".jsx", "text/jsx"},
                                                             {".tsx", "text/tsx"},
                                                             {".yaml", "text/yaml"},
                                                             {".yml", "text/yaml"},
                                                             {".toml", "text/toml"},
                                                             {".sh", "application/x-sh"},
                                                             {".bash", "application/x-sh"},
                                                             {".png", "image/png"},
                                                             {".jpg", "image/jpeg"},
                                                             {".jpeg", "image/jpeg"},
                                                             {".gif", "image/gif"},
                                                             {".svg", "image/svg+xml"},
                                                             {".pdf", "application/pdf"},
                                                             {".zip", "application/zip"}};
    return types;
}

// Gives the last extension with its dot: "a.tar.GZ" becomes ".gz", while "Makefile" and
// ".gitignore" give an empty string and so match neither table.
std::string lowerExtension(const std::string& file_path) {
    std::string extension = fs::path(file_path).extension().string();
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char can hold for bytes outside ASCII.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension;
}

// Walks both paths component by component, so "/data/repo2" is not taken to lie inside
// "/data/repo", as a plain string prefix test would have it. No link or ".." is resolved here;
// both arguments must already be canonical.
bool isInsideOrSame(const fs::path& inner, const fs::path& outer) {
    auto o = outer.begin();
    auto i = inner.begin();
    for (; o != outer.end(); ++o, ++i) {
        if (i == inner.end() || *i != *o) {
            return false;
        }
    }
    return true;
}

// `relative` under the canonical tree `root`, links resolved; none when it leaves the tree.
std::optional<fs::path> resolveInside(const fs::path& root, const std::string& relative) {
    // Joining an absolute path with operator/ would discard root altogether, so it is refused
    // before the join, even when it names something inside the tree.
    if (!relative.empty() && relative[0] == '/') {
        return std::nullopt;
    }
    std::error_code error;
    // weakly_canonical accepts a path whose tail does not exist, so a result here is no proof of
    // existence and callers still test the file type. An empty path means the tree itself. With
    // root "/d/r", "src/../a" resolves to "/d/r/a" and passes, while "../x" resolves to "/d/x" and
    // is refused below.
    const fs::path resolved =
        fs::weakly_canonical(relative.empty() ? root : root / relative, error);
    if (error) {
        noteIfResourceShortage(error.value());  // answered as the daemon's want, not a miss
    }
    if (error || !isInsideOrSame(resolved, root)) {
        return std::nullopt;
    }
    return resolved;
}

// The empty parent is the tree's top, where a leading slash would make the path absolute and
// resolveInside would then refuse it.
std::string joinRelative(const std::string& parent, const std::string& name) {
    return parent.empty() ? name : parent + "/" + name;
}

// Puts directories before everything else, then compares names bytewise, so "Zed" sorts ahead of
// "alpha". Files and symlinks are mixed in one group.
bool entryOrder(const RepoEntry& a, const RepoEntry& b) {
    const bool a_dir = a.type == "dir";
    const bool b_dir = b.type == "dir";
    if (a_dir != b_dir) {
        return a_dir;
    }
    return a.name < b.name;
}

// Type and size of a directory entry; links count by what they point to only when that stays
// inside the tree (a link out of it is shown as a link and never followed).
void classify(const fs::directory_entry& entry, const fs::path& root, RepoEntry& out, bool* is_dir,
              std::error_code& error) {
    *is_dir = false;
    out.size = 0;
    // The link test has to come first: is_directory and is_regular_file follow links, so a link
    // leading out of the tree would otherwise be described by its target.
    const bool is_link = entry.is_symlink(error);
    if (error) {
        noteIfResourceShortage(error.value());
        return;
    }
    if (is_link) {
        std::error_code target_error;
        // A dangling or looping link fails here with its own error code, which keeps it listed as
        // a symlink instead of being reported to the caller as a failed entry.
        const fs::path target = fs::canonical(entry.path(), target_error);
        if (target_error || !isInsideOrSame(target, root)) {
            out.type = "symlink";
            return;
        }
        if (fs::is_directory(target, target_error)) {
            out.type = "dir";
            *is_dir = true;
            return;
        }
        // A link to a file inside keeps the type "symlink" and size 0. listDirectory shows it that
        // way, while walkTree looks up the size itself and turns it into a file.
        out.type = "symlink";
        return;
    }
    if (entry.is_directory(error)) {
        out.type = "dir";
        *is_dir = true;
        return;
    }
    if (error) {
        return;
    }
    if (entry.is_regular_file(error)) {
        out.type = "file";
        // If the size cannot be read, the error reaches the caller, and both callers then discard
        // the entry, so the meaningless size is not shown.
        out.size = entry.file_size(error);
        return;
    }
    // A pipe, socket or device has no size worth showing.
    error.clear();
    out.type = "file";
}

// Depth-first walk that appends a directory before its contents, in the order the file system
// yields them. `dir` is the path as reached, possibly through links, and `relative` is the same
// place as shown to the caller. `visited` and `result` are shared by the whole recursion.
void walkTree(const fs::path& root, const fs::path& dir, const std::string& relative, int depth,
              int max_depth, std::set<fs::path>& visited, std::vector<RepoEntry>& result) {
    // A negative max_depth means no limit. The top is depth 0, so max_depth 0 lists just the top
    // entries and 1 adds the contents of their directories.
    if (max_depth >= 0 && depth > max_depth) {
        return;
    }
    std::error_code error;
    const fs::path canonical_dir = fs::canonical(dir, error);
    // Keyed by canonical path, so a link "a/loop" pointing back to "a" is stopped on its first
    // visit. The link itself has already been listed as a directory by then; its contents are what
    // is left out.
    if (error || !visited.insert(canonical_dir).second) {
        return;  // a link cycle, or a directory reached twice
    }
    fs::directory_iterator entries(dir, error);
    for (auto end = fs::directory_iterator(); !error && entries != end; entries.increment(error)) {
        const std::string name = entries->path().filename().string();
        if (name == kGitDirName) {
            continue;
        }
        RepoEntry entry;
        entry.name = name;
        entry.path = joinRelative(relative, name);
        bool is_dir = false;
        std::error_code entry_error;
        classify(*entries, root, entry, &is_dir, entry_error);
        if (entry_error) {
            return;
        }
        if (is_dir) {
            result.push_back(entry);
            // Descends by the entry's own path instead of the link target, so the reported paths
            // keep the link's name, such as "docs/x" for a link "docs" to "manual".
            walkTree(root, entries->path(), entry.path, depth + 1, max_depth, visited, result);
        } else {
            if (entry.type == "symlink") {
                // The tree has no link type: a link to a file inside counts as that file.
                std::error_code size_error;
                const fs::path target = fs::canonical(entries->path(), size_error);
                if (!size_error && isInsideOrSame(target, root)) {
                    entry.size = fs::file_size(target, size_error);
                    if (size_error) {
                        entry.size = 0;
                    }
                }
            }
            // Links that lead outside or nowhere become files too, with the size 0 that classify
            // gave them.
            entry.type = "file";
            result.push_back(entry);
        }
    }
}

}  // namespace

// Maps an id to the canonical directory of its working copy, or nullopt when the id is unknown or
// the directory cannot be used. The canonical form is what resolveInside and classify expect as
// their root.
std::optional<std::string> GitStorageManager::workingTreeOf(const std::string& id) {
    const std::optional<StoredRepo> repo = findCopy(id);
    if (!repo) {
        return std::nullopt;
    }
    std::error_code error;
    const fs::path root = fs::canonical(config_.storage_path, error);
    const fs::path tree = fs::canonical(repo->local_path, error);
    // A record pointing at the storage root itself is refused as well, since that would open the
    // neighbouring working copies through one id.
    if (error || tree == root || !isInsideOrSame(tree, root) || !fs::is_directory(tree, error)) {
        return std::nullopt;
    }
    return tree.string();
}

// Lists one level, sorted by entryOrder. The unnamed last parameter is not consulted: the result
// reflects the files now on disk, whatever revision is passed. An empty list can mean an unknown
// id, a refused path, an unreadable directory or one with nothing to show.
std::vector<RepoEntry> GitStorageManager::listDirectory(const std::string& id,
                                                        const std::string& path,
                                                        const std::string&) {
    const std::optional<std::string> tree = workingTreeOf(id);
    if (!tree) {
        return {};
    }
    const std::optional<fs::path> dir = resolveInside(*tree, path);
    if (!dir) {
        return {};
    }
    std::vector<RepoEntry> result;
    std::error_code error;
    fs::directory_iterator entries(*dir, error);
    for (auto end = fs::directory_iterator(); !error && entries != end; entries.increment(error)) {
        const std::string name = entries->path().filename().string();
        if (name == kGitDirName) {
            continue;
        }
        RepoEntry entry;
        entry.name = name;
        entry.path = joinRelative(path, name);
        bool is_dir = false;
        std::error_code entry_error;
        classify(*entries, *tree, entry, &is_dir, entry_error);
        // Ends the listing but keeps the entries gathered so far, which are still sorted and
        // returned.
        if (entry_error) {
            break;
        }
        result.push_back(entry);
    }
    std::sort(result.begin(), result.end(), entryOrder);
    return result;
}

// Unlike listDirectory, the result is not sorted; a parent comes before its children, and siblings
// follow disk order. `visited` starts empty on each call.
std::vector<RepoEntry> GitStorageManager::getFileTree(const std::string& id, const std::string&,
                                                      int max_depth) {
    const std::optional<std::string> tree = workingTreeOf(id);
    if (!tree) {
        return {};
    }
    std::vector<RepoEntry> result;
    std::set<fs::path> visited;
    walkTree(*tree, *tree, "", 0, max_depth, visited, result);
    return result;
}

// Leaves matching to git, so the pattern follows git's pathspec rules and untracked files are not
// found.
std::vector<std::string> GitStorageManager::findFiles(const std::string& id,
                                                      const std::string& pattern,
                                                      const std::string&) {
    const std::optional<std::string> tree = workingTreeOf(id);
    if (!tree) {
        return {};
    }
    const korvax::git::GitCommandResult result =
        execGit(*tree, {"ls-files", "--", pattern}, kGitStepTimeoutSeconds);
    std::vector<std::string> files;
    if (result.exit_code != 0) {
        return files;
    }
    std::size_t start = 0;
    while (start < result.output.size()) {
        // A last line without a newline runs to the end of the output, and empty lines are
        // dropped, so the final newline adds no empty name.
        std::size_t end = result.output.find('\n', start);
        if (end == std::string::npos) {
            end = result.output.size();
        }
        if (end > start) {
            files.push_back(result.output.substr(start, end - start));
        }
        start = end + 1;
    }
    return files;
}

std::optional<RepoFile> GitStorageManager::readFile(const std::string& id, const std::string& path,
                                                    const std::string&) {
    const std::optional<std::string> tree = workingTreeOf(id);
    if (!tree) {
        return std::nullopt;
    }
    const std::optional<fs::path> file = resolveInside(*tree, path);
    std::error_code error;
    // Besides directories this turns away pipes and devices, whose reading could block or never
    // end.
    if (!file || !fs::is_regular_file(*file, error)) {
        return std::nullopt;
    }
    RepoFile result;
    result.path = path;
    result.size = fs::file_size(*file, error);
    if (error) {
        return std::nullopt;
    }
    result.is_binary = isBinaryFile(file->string());
    result.mime_type = getMimeType(file->string());
    // Hashes the resolved file, so for a path through a link the id belongs to the target's
    // content. A failed hash leaves sha empty and the file is still returned.
    const std::string inside = file->lexically_relative(*tree).string();
    const korvax::git::GitCommandResult hash =
        execGit(*tree, {"hash-object", "--", inside}, kGitStepTimeoutSeconds);
    if (hash.exit_code == 0) {
        const std::size_t end = hash.output.find_last_not_of(kTrailingBlanks);
        result.sha = end == std::string::npos ? "" : hash.output.substr(0, end + 1);
    }
    // With the limit at 0xFFFFF, a binary file of 1048575 bytes is still loaded and one of 1048576
    // is not. Size and type are filled in either way, so empty content with a non-zero size marks
    // the omission. Text is loaded whole at any size.
    if (!(result.is_binary && result.size > kMaxBinaryContentBytes)) {
        std::ifstream in(*file, std::ios::binary);
        if (in) {
            result.content.assign(std::istreambuf_iterator<char>(in),
                                  std::istreambuf_iterator<char>());
        }
    }
    return result;
}

// Decides by extension first, then by looking for a zero byte at the start of the file. A file
// that cannot be opened counts as text.
bool GitStorageManager::isBinaryFile(const std::string& file_path) const {
    if (binaryExtensions().count(lowerExtension(file_path)) != 0) {
        return true;
    }
    std::ifstream in(file_path, std::ios::binary);
    if (!in) {
        return false;
    }
    std::string probe(kBinaryProbeBytes, '\0');
    in.read(probe.data(), static_cast<std::streamsize>(probe.size()));
    // Cuts the buffer to the bytes really read. Without this a 5-byte text file would keep 8187
    // padding zeros and be reported as binary.
    probe.resize(static_cast<std::size_t>(in.gcount()));
    return probe.find('\0') != std::string::npos;
}

std::string GitStorageManager::getMimeType(const std::string& file_path) const {
    const auto found = mimeTypes().find(lowerExtension(file_path));
    if (found != mimeTypes().end()) {
        return found->second;
    }
    // Reached for extensions missing from the table, so ".exe" gives application/octet-stream by
    // its extension, while "Makefile" is judged by its content.
    return isBinaryFile(file_path) ? "application/octet-stream" : "text/plain";
}

// The methods below use the manager without a null test, so it must be valid and outlive the
// workspace.
RepoWorkspace::RepoWorkspace(GitStorageManager* manager, const std::string& repo_id)
    : manager_(manager), repo_id_(repo_id) {}

bool RepoWorkspace::checkout(const std::string& branch) {
    return manager_->checkoutBranch(repo_id_, branch);
}

// The "HEAD" passed here and in the next two methods has no effect on the result, because the
// manager methods read the working tree.
std::vector<std::string> RepoWorkspace::findFiles(const std::string& pattern) {
    return manager_->findFiles(repo_id_, pattern, "HEAD");
}

std::vector<RepoEntry> RepoWorkspace::listDir(const std::string& path) {
    return manager_->listDirectory(repo_id_, path, "HEAD");
}

// For a binary file above the content limit this returns an empty string, not nullopt; callers who
// must tell the two apart need the manager's readFile.
std::optional<std::string> RepoWorkspace::readFile(const std::string& path) {
    const std::optional<RepoFile> file = manager_->readFile(repo_id_, path, "HEAD");
    if (!file) {
        return std::nullopt;
    }
    return file->content;
}

std::optional<StoredRepo> RepoWorkspace::getInfo() const {
    return manager_->getRepository(repo_id_);
}

// Gives the path as recorded, without the canonical and containment checks of workingTreeOf.
std::string RepoWorkspace::getLocalPath() const {
    const std::optional<StoredRepo> info = getInfo();
    return info ? info->local_path : std::string();
}

// An empty path names the tree itself and gives true. A refused path and a failed check both give
// false.
bool RepoWorkspace::isDirectory(const std::string& path) const {
    if (!getInfo()) {
        return false;
    }
    const std::optional<std::string> tree = manager_->workingTreeOf(repo_id_);
    const std::optional<fs::path> target = tree ? resolveInside(*tree, path) : std::nullopt;
    std::error_code error;
    return target && fs::is_directory(*target, error);
}

bool RepoWorkspace::exists(const std::string& path) const {
    if (!getInfo()) {
        return false;
    }
    const std::optional<std::string> tree = manager_->workingTreeOf(repo_id_);
    const std::optional<fs::path> target = tree ? resolveInside(*tree, path) : std::nullopt;
    std::error_code error;
    return target && fs::exists(*target, error);
}

// Relies on is_default marking the checked-out branch, which is how parseBranches sets it from
// git's "*" column. Gives an empty string when no branch is marked.
std::string RepoWorkspace::getCurrentBranch() const {
    for (const korvax::git::Branch& branch : manager_->getBranches(repo_id_)) {
        if (branch.is_default) {
            return branch.name;
        }
    }
    return "";
}

}  // namespace korvax::data
