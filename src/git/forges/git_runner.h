#pragma once

// The one way this system runs the git command-line client: an argument vector handed to git
// directly (no shell ever reads it), standard output and standard error merged, an optional time
// limit that ends git with everything it started, and credentials that reach git only through an
// askpass helper reading the child's environment, never through arguments, addresses, the
// working copy's configuration or any text this runner returns.
//
// Thread-safe: every call starts its own process; the askpass helper is created once per process.

#include <string>
#include <vector>

namespace korvax::git {

// Exit code of a run that the time limit ended, as coreutils `timeout` reports it.
inline constexpr int kGitTimedOutExitCode = 124;
// Exit code of a run that could not start, or that ended through a signal.
inline constexpr int kGitFailedExitCode = -1;
// Output of a run that could not start.
inline constexpr const char* kGitStartFailedText = "Failed to execute git command";
// The transports git may use unless a caller widens the list (local paths and file:// stay out).
inline constexpr const char* kGitNetworkProtocols = "http:https:ssh:git";

struct GitCommandResult {
    int exit_code = kGitFailedExitCode;  // git's status 0..255, 124 for a time-out, -1 otherwise
    std::string output;                  // standard output and standard error as read
};

struct GitRunOptions {
    std::string directory = ".";  // git runs inside it; a directory that cannot be entered is -1
    int timeout_seconds = 0;      // 0 or less: no limit
    // HTTPS credentials: offered to git by the askpass helper when `password` is not empty.
    std::string username;
    std::string password;
    // The remote's address as the record holds it, credentials and all: what it carries (a
    // password, or a user name standing alone as a token) is masked in the output too.
    std::string remote_url;
    // Colon-separated transports git may use (git's GIT_ALLOW_PROTOCOL).
    std::string allowed_protocols = kGitNetworkProtocols;
};

// Runs "git" with `args`. The output has every occurrence of the password and of what the
// remote's address carries (as sent, encoded and in its HTTP Basic form with the user name:
// PeerSecrets) and every credential written in a URL replaced by "***", so it can be returned
// and logged.
GitCommandResult runGit(const std::vector<std::string>& args, const GitRunOptions& options);

// True when git run with `args` (its subcommand first) only reads: it changes neither the working
// copy's history, branches or files nor any remote (log, diff, status, a listing of branches...).
// Anything else, and whatever is not known, counts as changing: runGit marks the request that
// runs it as one that must not run a second time.
bool gitCommandOnlyReads(const std::vector<std::string>& args);

// True when `value` may stand where git reads a ref, revision, branch or URL: it does not begin
// with "-", which git would read as an option. The empty text passes (callers decide on it).
bool isSafeGitOperand(const std::string& value);

// `text` with the user information of every "scheme://user:secret@" address replaced by "***"
// (the user name too: it may itself be a token).
std::string redactUrlCredentials(const std::string& text);

}  // namespace korvax::git
