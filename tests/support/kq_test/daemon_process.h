#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "kq_test/http_client.h"

namespace kq_test {

// Path of the built korvax-quord binary.
std::string daemonBinary();

// A korvax-quord binary built without sanitizers, for tests that run the daemon out of
// descriptors: a sanitized process probes memory through a pipe of its own, which fails without
// a free descriptor, and then reports valid objects as invalid. In a plain test build this is
// daemonBinary(); in a sanitized one, the binary named by KQ_PLAIN_DAEMON (CI points it at its
// plain build); empty when there is none.
std::string plainDaemonBinary();

// How long starting the daemon, awaiting a line of its output, or awaiting its end after an
// option that ends it at once may take before a test gives up: a sanitized build on a few busy
// cores can take many seconds where a plain one takes a fraction of one, and each wait ends as
// soon as what it awaits is there.
inline constexpr std::chrono::seconds kDaemonStartTimeout{90};

// Outcome of a finished process.
struct ProcessResult {
    int exit_code = -1;   // -1 when it did not exit normally (killed by a signal)
    int term_signal = 0;  // the signal that ended it, if any
    std::string out;      // everything written to standard output
    std::string err;      // everything written to standard error
};

// Runs the daemon binary with exactly `args` (nothing added) and waits for it to end; for
// options that exit at once (-V, -h, --list-connectors, bad options). HOME points to a fresh
// temporary folder. Kills it after `timeout`.
ProcessResult runDaemonCommand(const std::vector<std::string>& args,
                               std::chrono::seconds timeout = kDaemonStartTimeout);

// A korvax-quord process started by a test on a free loopback port with its own temporary
// storage, data, vector and HOME folders and NFS-Ganesha configuration file, stopped (SIGKILL if
// need be) and cleaned up by the destructor. Parallel-safe: every instance has its own port and
// folders. Nothing it starts writes outside them: every start begins with the folder
// configuration file (foldersConfigFile), which points each of the daemon's own paths into the
// temporary folder, so that no test runs the daemon on its built-in defaults under /var/lib and
// /etc. A test that gives a configuration file of its own (which replaces all that came before
// it) puts the same paths in it (kq_test::daemonFolders, daemon_folders.h).
//
//   kq_test::DaemonProcess daemon;             // or DaemonProcess({"--no-storage"})
//   ASSERT_TRUE(daemon.start()) << daemon.output();
//   auto reply = kq_test::httpGet(daemon.port(), "/health");
//   kq_test::ProcessResult result = daemon.stop();   // SIGTERM; exit code and output
class DaemonProcess {
  public:
    // `extra_args` follow the fixture's own "--config F --bind 127.0.0.1 --port P
    // --storage-path S --data-dir D --ganesha-conf G", so they can override any of them.
    explicit DaemonProcess(std::vector<std::string> extra_args = {});
    ~DaemonProcess();
    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;

    // Extra environment variables for the process (set before start).
    void setEnv(const std::string& name, const std::string& value) { env_[name] = value; }
    // Limits the process to `limit` open descriptors (set before start; 0 leaves the limit).
    void setOpenFileLimit(int limit) { open_file_limit_ = limit; }
    // Runs `binary` instead of daemonBinary() (set before start).
    void setBinary(std::string binary) { binary_ = std::move(binary); }
    // Replaces the fixture's own arguments: only "--config F" (the folder configuration file)
    // and `args` are passed (set before start). The port is still chosen (port()) but it is up
    // to `args` to use it.
    void setExactArgs(std::vector<std::string> args);

    // Starts the process and waits until GET /health answers (true) or the process ends or
    // `timeout` passes (false). Retries on a fresh port when the chosen one was taken. May be
    // called again after stop() to restart on the same folders and port (what survives a
    // restart); the captured output then starts afresh.
    bool start(std::chrono::seconds timeout = kDaemonStartTimeout);
    // Starts the process and waits until its standard output holds `text`.
    bool startAndWaitForOutput(const std::string& text,
                               std::chrono::seconds timeout = kDaemonStartTimeout);
    // Sends `signal` and waits for the process to end (SIGKILL after `timeout`).
    ProcessResult stop(int signal = SIGTERM,
                       std::chrono::seconds timeout = std::chrono::seconds(60));
    // Waits until standard output holds `text`; false when the process ended or time ran out.
    bool waitForOutput(const std::string& text, std::chrono::seconds timeout = kDaemonStartTimeout);
    // Waits until standard error holds `text`; false when the process ended or time ran out.
    bool waitForError(const std::string& text, std::chrono::seconds timeout = kDaemonStartTimeout);

    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0; }
    const std::string& rootDir() const { return root_dir_; }  // temporary folder of it all
    const std::string& storageDir() const { return storage_dir_; }
    const std::string& dataDir() const { return data_dir_; }
    const std::string& homeDir() const { return home_dir_; }
    const std::string& vectorDir() const { return vector_dir_; }
    const std::string& ganeshaConfigPath() const { return ganesha_config_path_; }
    // The configuration file every start passes first: "storage_path", "vector_path" and
    // "ganesha_config_path", each inside rootDir(). The agent store's folder is left to the
    // arguments: without one it lies under HOME, which is homeDir() unless a test sets another.
    const std::string& foldersConfigFile() const { return folders_config_file_; }
    std::string out() const;  // standard output so far
    std::string err() const;  // standard error so far
    std::string output() const { return "stdout:\n" + out() + "\nstderr:\n" + err(); }

  private:
    bool launch();
    bool exited();  // reaps the process if it has ended
    // Waits until `stream` (out or err) holds `text`, the process ends, or `timeout` passes.
    bool waitForText(std::string (DaemonProcess::*stream)() const, const std::string& text,
                     std::chrono::seconds timeout);

    std::vector<std::string> extra_args_;
    std::vector<std::string> exact_args_;
    bool use_exact_args_ = false;
    std::map<std::string, std::string> env_;
    int open_file_limit_ = 0;
    std::string binary_ = daemonBinary();
    std::string root_dir_;
    std::string storage_dir_;
    std::string data_dir_;
    std::string home_dir_;
    std::string vector_dir_;
    std::string ganesha_config_path_;
    std::string folders_config_file_;
    std::string out_path_;
    std::string err_path_;
    int port_ = 0;
    pid_t pid_ = -1;
    int wait_status_ = 0;
    bool reaped_ = false;
};

// A port on 127.0.0.1 that was free a moment ago.
int freeLoopbackPort();

// Resident memory of a process in KiB (VmRSS from /proc); -1 when unknown.
long residentKiB(pid_t pid);
// The most resident memory the process has had so far (VmHWM) in KiB; -1 when unknown.
long peakResidentKiB(pid_t pid);
// Descriptors the process has open now (from /proc); -1 when unknown.
int openDescriptors(pid_t pid);
// Threads of the process now (from /proc); -1 when unknown.
int threadCount(pid_t pid);

// Creates a fresh temporary directory and returns its path.
std::string makeTempDir(const std::string& prefix = "kq-test-");

}  // namespace kq_test
