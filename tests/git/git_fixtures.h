#pragma once

// Real git repositories for tests: a temporary folder holding bare "remotes" and working clones,
// made and changed with the git command (argument lists, identities given per command).

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"

namespace korvax::test {

class GitSandbox {
  public:
    GitSandbox() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "kq-git-test-XXXXXX").string();
        root_ = mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
    }
    ~GitSandbox() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    GitSandbox(const GitSandbox&) = delete;
    GitSandbox& operator=(const GitSandbox&) = delete;

    const std::string& root() const { return root_; }
    std::string path(const std::string& relative) const { return root_ + "/" + relative; }

    // Runs git with args inside `dir`; fails the test when git fails. Returns its output.
    std::string git(const std::string& dir, const std::vector<std::string>& args) const {
        std::vector<std::string> argv = {"git",
                                         "-C",
                                         dir,
                                         "-c",
                                         "user.name=Test Author",
                                         "-c",
                                         "user.email=author@example.test",
                                         "-c",
                                         "init.defaultBranch=main",
                                         "-c",
                                         "protocol.file.allow=always"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string output;
        const int code = runCommand(argv, &output);
        EXPECT_EQ(code, 0) << "git failed: " << args.front() << " " << output;
        return output;
    }

    // A bare repository `name` (relative) with one commit on main holding `files`.
    std::string makeRemote(const std::string& name,
                           const std::vector<std::pair<std::string, std::string>>& files) {
        const std::string bare = path(name);
        std::filesystem::create_directories(bare);
        git(bare, {"init", "--bare", "-q", "-b", "main"});
        const std::string seed = path(name + ".seed");
        git(root_, {"clone", "-q", bare, seed});
        commitFiles(seed, files, "initial commit");
        git(seed, {"push", "-q", "origin", "HEAD:main"});
        return bare;
    }

    // Writes the files in `dir` and commits them with `message`.
    void commitFiles(const std::string& dir,
                     const std::vector<std::pair<std::string, std::string>>& files,
                     const std::string& message) const {
        for (const auto& [name, content] : files) {
            const std::filesystem::path file = std::filesystem::path(dir) / name;
            std::filesystem::create_directories(file.parent_path());
            std::ofstream(file, std::ios::binary) << content;
        }
        git(dir, {"add", "-A"});
        git(dir, {"commit", "-q", "-m", message});
    }

  private:
    std::string root_;
};

inline std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// git http-backend behind Basic authentication (tests/support/git_http_server.py at `script`),
// serving the sandbox's bare repositories, started for one test.
class AuthenticatingForge {
  public:
    AuthenticatingForge(const GitSandbox& sandbox, const std::string& script,
                        const std::string& user, const std::string& token)
        : log_(sandbox.path("requests.log")) {
        const std::string token_file = sandbox.path("token");
        std::ofstream(token_file) << token;
        std::string error;
        started_ =
            server_.start({"python3", script, sandbox.root(), user, token_file, log_}, &error);
        std::string line;
        if (started_ && server_.readLine(&line) && line.rfind("PORT ", 0) == 0) {
            base_ = "http://127.0.0.1:" + line.substr(5);
        }
    }
    const std::string& base() const { return base_; }
    std::string log() const { return readAll(log_); }

  private:
    ChildProcess server_;
    std::string log_;
    bool started_ = false;
    std::string base_;
};

}  // namespace korvax::test
