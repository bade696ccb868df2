/*
 * Runs git's clone, pull and push for one forge and turns each run into a CloneResult. An
 * operation builds its arguments, takes directory and credentials from runOptions, and hands both
 * to runGit; a non-zero exit ends it early with git's output as the error. After a successful
 * clone or pull, revParse asks the working copy which commit it is on. Progress is reported as 0
 * before git starts and as 100 only after success, so a caller must take failure from the result
 * and not wait for 100. No state is kept between calls.
 */
#include "git/forges/forge_git_ops.h"

#include <chrono>

#include "git/forges/git_runner.h"

namespace korvax::git {

namespace {

using Clock = std::chrono::steady_clock;

// The user name and token are set together or not at all: a forge without a token, or one whose
// default protocol is not HTTPS, runs git with both left at their defaults. The choice follows the
// configured protocol, not the scheme of the address being used.
GitRunOptions runOptions(const ForgeConfig& config, const std::string& user,
                         const std::string& directory) {
    GitRunOptions options;
    options.directory = directory;
    if (!config.auth.token.empty() && config.default_protocol == CloneProtocol::Https) {
        options.username = user;
        options.password = config.auth.token;
    }
    return options;
}

// An empty std::function throws when called, so a caller that wants no progress may pass one only
// because of this test.
void report(const ProgressCallback& progress, int percent, const std::string& message) {
    if (progress) {
        progress(percent, message);
    }
}

// The steady clock does not jump when the system time is changed, so the duration cannot come out
// negative.
int64_t millisSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The output of a successful "rev-parse" without one final line feed; "" when it fails. A local
// command: it is run without the remote's credentials, so the commit name is read as git wrote
// it, never with a token's characters masked inside it.
std::string revParse(GitRunOptions options, const std::vector<std::string>& args) {
    // `options` is a copy, so clearing these fields leaves the caller's credentials in place.
    options.username.clear();
    options.password.clear();
    options.remote_url.clear();
    const GitCommandResult result = runGit(args, options);
    if (result.exit_code != 0) {
        return "";
    }
    std::string text = result.output;
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return text;
}

CloneResult refused(const std::string& why) {
    CloneResult result;
    result.error = why;
    return result;
}

}  // namespace

// With user "oauth2" and token "abc" this gives "oauth2:abc". The result holds the token in plain
// text, so it must stay out of logs and messages.
std::string forgeGitCredentials(const ForgeConfig& config, const std::string& user) {
    return config.auth.token.empty() ? "" : user + ":" + config.auth.token;
}

CloneResult forgeClone(const ForgeConfig& config, const std::string& user,
                       const std::string& clone_url, const std::string& local_path,
                       const std::string& branch, bool shallow, int depth,
                       const ProgressCallback& progress) {
    // Checked before git starts, because git would read a leading "-" as an option. An empty
    // branch is legal and means that no "--branch" is passed.
    if (!isSafeGitOperand(clone_url) || !isSafeGitOperand(branch)) {
        return refused("Refused: an address or branch beginning with '-'");
    }
    const Clock::time_point start = Clock::now();
    std::vector<std::string> args = {"clone"};
    if (shallow) {
        args.push_back("--depth");
        args.push_back(std::to_string(depth));
    }
    if (!branch.empty()) {
        args.push_back("--branch");
        args.push_back(branch);
    }
    // Everything after "--" is an operand to git, so the options have to be added before this
    // point.
    args.push_back("--");
    args.push_back(clone_url);
    args.push_back(local_path);
    report(progress, 0, "Starting clone...");
    GitRunOptions options = runOptions(config, user, ".");
    options.remote_url = clone_url;  // a token written in it is masked in git's output
    const GitCommandResult cloned = runGit(args, options);
    CloneResult result;
    // Taken as soon as git returns, so failed runs get a duration too and the later rev-parse is
    // not counted.
    result.duration_ms = millisSince(start);
    if (cloned.exit_code != 0) {
        result.error = cloned.output;
        return result;
    }
    result.success = true;
    result.local_path = local_path;
    result.branch = branch.empty() ? "main" : branch;
    // The clone ran in the process's own directory; the commit must be read inside the new working
    // copy.
    options.directory = local_path;
    result.commit_sha = revParse(options, {"rev-parse", "HEAD"});
    report(progress, 100, "Clone complete");
    return result;
}

CloneResult forgePull(const ForgeConfig& config, const std::string& user,
                      const std::string& local_path, bool report_branch,
                      const ProgressCallback& progress) {
    const Clock::time_point start = Clock::now();
    report(progress, 0, "Pulling changes...");
    const GitRunOptions options = runOptions(config, user, local_path);
    const GitCommandResult pulled = runGit({"pull"}, options);
    CloneResult result;
    result.duration_ms = millisSince(start);
    if (pulled.exit_code != 0) {
        result.error = pulled.output;
        return result;
    }
    result.success = true;
    result.local_path = local_path;
    // A failed rev-parse leaves this text empty, yet the result stays a success because the pull
    // itself worked.
    result.commit_sha = revParse(options, {"rev-parse", "HEAD"});
    if (report_branch) {
        // On a detached HEAD git prints "HEAD" here instead of a branch name.
        result.branch = revParse(options, {"rev-parse", "--abbrev-ref", "HEAD"});
    }
    report(progress, 100, "Pull complete");
    return result;
}

CloneResult forgePush(const ForgeConfig& config, const std::string& user,
                      const std::string& local_path, const std::string& branch,
                      const ProgressCallback& progress) {
    if (!isSafeGitOperand(branch)) {
        return refused("Refused: a branch beginning with '-'");
    }
    const Clock::time_point start = Clock::now();
    report(progress, 0, "Pushing changes...");
    std::vector<std::string> args = {"push"};
    // Without a branch, plain "push" leaves the choice of remote and refs to the repository's git
    // configuration.
    if (!branch.empty()) {
        args.push_back("origin");
        args.push_back(branch);
    }
    const GitCommandResult pushed = runGit(args, runOptions(config, user, local_path));
    CloneResult result;
    result.duration_ms = millisSince(start);
    if (pushed.exit_code != 0) {
        result.error = pushed.output;
        return result;
    }
    result.success = true;
    result.local_path = local_path;
    report(progress, 100, "Push complete");
    return result;
}

}  // namespace korvax::git
