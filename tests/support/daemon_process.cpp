/*
 * Runs the daemon binary as a child process for tests and observes it from outside, through its
 * exit status, output files, /proc entries and HTTP port. Constructing a DaemonProcess makes a
 * temporary folder tree and picks a port; launch() forks the daemon into it, and start() or the
 * wait functions poll until it is ready or has ended. Output goes to files, not pipes, so out()
 * and err() can be read again and again, during the run and after it. exited(), stop() and the
 * destructor share pid_, reaped_ and wait_status_, so that a child already reaped is not waited
 * for or signalled again.
 */
#include "kq_test/daemon_process.h"

#include "child_process.h"
#include "kq_test/loopback_port.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kq_test {
namespace {

// The pause between two looks in waitOrKill, start and waitForText; a change of state can go
// unnoticed for about this long.
constexpr std::chrono::milliseconds kPollInterval{20};
// A port picked free can still be taken before the daemon binds it (by a test running alongside).
constexpr int kPortAttempts = 20;
// The HTTP listener's own complaint; the NFS endpoint words its bind failure alike, which must
// not count as the HTTP port being taken.
constexpr const char* kBindFailure = "[ZaveVozava] Failed to bind to port";

// A file that cannot be opened reads as empty, so out() and err() may be called before the child
// has created its files.
std::string readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

// Forks and execs `binary` with `args`, stdout/stderr into the given files, HOME and `env` set,
// and at most `open_file_limit` open descriptors when it is positive.
pid_t spawn(const std::string& binary, const std::vector<std::string>& args,
            const std::string& home, const std::map<std::string, std::string>& env,
            const std::string& out_path, const std::string& err_path, int open_file_limit = 0) {
    std::vector<std::string> argv_store;
    argv_store.push_back(binary);
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers lead into argv_store, so it must be complete before this loop: a later
    // push_back could move the strings and leave argv dangling.
    for (std::string& arg : argv_store)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    // Taken before the fork, because getppid() in the child would name whatever adopted it if the
    // parent had already died.
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid != 0)
        return pid;  // parent (or -1)
    korvax::test::endWithParent(parent);
    // O_TRUNC empties what an earlier launch left under the same path.
    int out_fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int null_fd = open("/dev/null", O_RDONLY);
    if (out_fd < 0 || err_fd < 0 || null_fd < 0)
        _exit(127);
    dup2(null_fd, STDIN_FILENO);
    dup2(out_fd, STDOUT_FILENO);
    dup2(err_fd, STDERR_FILENO);
    setenv("HOME", home.c_str(), 1);
    for (const auto& [name, value] : env)
        setenv(name.c_str(), value.c_str(), 1);
    // Lowered after the files above are open, so that a small limit cannot make those opens fail.
    // Soft and hard limit are both set, which keeps an unprivileged daemon from raising its own
    // limit again.
    if (open_file_limit > 0) {
        const rlimit limit{static_cast<rlim_t>(open_file_limit),
                           static_cast<rlim_t>(open_file_limit)};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
            _exit(127);
    }
    execv(argv[0], argv.data());
    // Reached when execv fails. _exit skips the exit handlers and buffered output copied from the
    // test process, and the parent sees exit code 127, as for the failures above.
    _exit(127);
}

// `text` as a JSON string (a temporary folder's path: no library needed for so little).
std::string jsonText(const std::string& text) {
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            // An escape takes six characters and the closing null, so seven of the eight bytes are
            // used.
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\u%04x", static_cast<unsigned>(c));
            quoted += escaped;
        } else {
            quoted += c;
        }
    }
    return quoted + "\"";
}

// Sets one of the two fields, so a test can tell an exit from a death by signal: exit(3) gives
// exit_code 3, while a child ended by SIGKILL gives term_signal 9 and leaves exit_code at its
// default.
void fillResult(int wait_status, ProcessResult& result) {
    if (WIFEXITED(wait_status)) {
        result.exit_code = WEXITSTATUS(wait_status);
    } else if (WIFSIGNALED(wait_status)) {
        result.term_signal = WTERMSIG(wait_status);
    }
}

// Waits for `pid` up to `timeout`, then kills it; returns the wait status.
int waitOrKill(pid_t pid, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    // With WNOHANG, waitpid returns 0 as long as the child runs; another value ends the loop.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            // SIGKILL cannot be caught, so this blocking wait ends soon; it also reaps the child,
            // which would otherwise stay a zombie.
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(kPollInterval);
    }
    return status;
}

}  // namespace

std::string daemonBinary() {
    return KQ_DAEMON_BINARY;
}

std::string plainDaemonBinary() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A sanitized test build takes the daemon from this variable, and an empty result tells the
    // caller that none is set or that the file is not executable. Other builds use the same binary
    // as daemonBinary().
    const char* named = std::getenv("KQ_PLAIN_DAEMON");
    if (named == nullptr || access(named, X_OK) != 0)
        return "";
    return named;
#else
    return daemonBinary();
#endif
}

std::string makeTempDir(const std::string& prefix) {
    // mkdtemp replaces the six X characters in place, so the pattern must be a writable string and
    // afterwards holds the real path. Removing the folder is up to the caller.
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed for " + pattern);
    }
    return pattern;
}

namespace {

// A figure of /proc/<pid>/status, by its label ("VmRSS:", in KiB; "Threads:"); -1 when unknown.
long statusFigure(pid_t pid, const std::string& label) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // The label has to open the line. stol then skips the blanks and stops at the unit, so
        // "VmRSS:    5120 kB" gives 5120. A process that is gone has no file to read, and a zombie
        // has no memory lines; both give -1.
        if (line.rfind(label, 0) == 0) {
            return std::stol(line.substr(label.size()));
        }
    }
    return -1;
}

}  // namespace

long residentKiB(pid_t pid) {
    return statusFigure(pid, "VmRSS:");
}

// This is the kernel's high-water mark, so it does not fall when the process gives memory back.
long peakResidentKiB(pid_t pid) {
    return statusFigure(pid, "VmHWM:");
}

int openDescriptors(pid_t pid) {
    std::error_code error;
    int count = 0;
    // The error_code forms are used because the process may end during the listing; that gives -1
    // rather than an exception or a partial count.
    for (std::filesystem::directory_iterator entry("/proc/" + std::to_string(pid) + "/fd", error),
         end;
         !error && entry != end; entry.increment(error)) {
        ++count;
    }
    return error ? -1 : count;
}

int threadCount(pid_t pid) {
    return static_cast<int>(statusFigure(pid, "Threads:"));
}

int freeLoopbackPort() {
    return pickLoopbackPort();
}

ProcessResult runDaemonCommand(const std::vector<std::string>& args, std::chrono::seconds timeout) {
    const std::string root = makeTempDir("kq-cmd-");
    const std::string out_path = root + "/stdout";
    const std::string err_path = root + "/stderr";
    ProcessResult result;
    pid_t pid = spawn(daemonBinary(), args, root, {}, out_path, err_path);
    if (pid > 0) {
        // A command that outlives the timeout is killed and shows up as term_signal 9. When the
        // fork itself failed, the result keeps its default fields.
        fillResult(waitOrKill(pid, timeout), result);
    }
    // Both files must be read before the folder holding them is removed.
    result.out = readFile(out_path);
    result.err = readFile(err_path);
    std::filesystem::remove_all(root);
    return result;
}

DaemonProcess::DaemonProcess(std::vector<std::string> extra_args)
    : extra_args_(std::move(extra_args)) {
    root_dir_ = makeTempDir("kq-daemon-");
    storage_dir_ = root_dir_ + "/storage";
    data_dir_ = root_dir_ + "/data";
    home_dir_ = root_dir_ + "/home";
    vector_dir_ = root_dir_ + "/vectors";
    ganesha_config_path_ = root_dir_ + "/ganesha/ganesha.conf";
    folders_config_file_ = root_dir_ + "/folders.json";
    out_path_ = root_dir_ + "/stdout";
    err_path_ = root_dir_ + "/stderr";
    // The vector folder is left for the daemon to make when vector storage first needs it.
    for (const std::string& dir : {storage_dir_, data_dir_, home_dir_, root_dir_ + "/ganesha"}) {
        std::filesystem::create_directories(dir);
    }
    // The stream is a temporary, so the file is flushed and closed when this statement ends,
    // before a launch can read it.
    std::ofstream(folders_config_file_)
        << "{\"storage_path\":" << jsonText(storage_dir_)
        << ",\"vector_path\":" << jsonText(vector_dir_)
        << ",\"ganesha_config_path\":" << jsonText(ganesha_config_path_) << "}\n";
    port_ = freeLoopbackPort();
}

DaemonProcess::~DaemonProcess() {
    // exited() comes first because the number of a reaped process may already belong to another
    // one, which must not be killed.
    if (pid_ > 0 && !exited()) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &wait_status_, 0);
    }
    // The overload that takes an error code does not throw on a failed removal, which would end
    // the test run from inside a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(root_dir_, ignored);
}

void DaemonProcess::setExactArgs(std::vector<std::string> args) {
    exact_args_ = std::move(args);
    use_exact_args_ = true;
}

bool DaemonProcess::launch() {
    // The config file is passed in both cases. Exact arguments replace the address, port and
    // folder options as well as extra_args_. Stop a running daemon before launching again, since
    // pid_ is overwritten below.
    std::vector<std::string> args = {"--config", folders_config_file_};
    if (use_exact_args_) {
        args.insert(args.end(), exact_args_.begin(), exact_args_.end());
    } else {
        args.insert(args.end(), {"--bind", "127.0.0.1", "--port", std::to_string(port_),
                                 "--storage-path", storage_dir_, "--data-dir", data_dir_,
                                 "--ganesha-conf", ganesha_config_path_});
        args.insert(args.end(), extra_args_.begin(), extra_args_.end());
    }
    reaped_ = false;
    pid_ = spawn(binary_, args, home_dir_, env_, out_path_, err_path_, open_file_limit_);
    return pid_ > 0;
}

bool DaemonProcess::exited() {
    if (pid_ <= 0)
        return true;
    // A second waitpid for a reaped child fails instead of returning its pid, which would read as
    // still running, so the first success is remembered and its status kept for stop().
    if (reaped_)
        return true;
    if (waitpid(pid_, &wait_status_, WNOHANG) == pid_) {
        reaped_ = true;
    }
    return reaped_;
}

// Succeeds once /health answers 200. Each attempt gets the full timeout, and a new attempt follows
// a failed bind alone. A daemon that merely ran out of time is left running, so its output can be
// examined before stop() or the destructor ends it.
bool DaemonProcess::start(std::chrono::seconds timeout) {
    for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
        if (!launch())
            return false;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline && !exited()) {
            // Looked at before /health, because whatever holds the port could answer in the
            // daemon's place.
            if (err().find(kBindFailure) != std::string::npos)
                break;
            if (httpGet(port_, "/health").status == 200)
                return true;
            std::this_thread::sleep_for(kPollInterval);
        }
        // The daemon ends (status 1) when its port is taken; any other end is a failure.
        if (err().find(kBindFailure) == std::string::npos || use_exact_args_) {
            return false;
        }
        // Someone took the port between our probe and the daemon's bind: try another one.
        stop(SIGKILL);
        // launch() builds its arguments from port_, so the next attempt uses the new number. Exact
        // arguments carry their own, which is why they are not retried.
        port_ = freeLoopbackPort();
    }
    return false;
}

bool DaemonProcess::startAndWaitForOutput(const std::string& text, std::chrono::seconds timeout) {
    return launch() && waitForOutput(text, timeout);
}

bool DaemonProcess::waitForOutput(const std::string& text, std::chrono::seconds timeout) {
    return waitForText(&DaemonProcess::out, text, timeout);
}

bool DaemonProcess::waitForError(const std::string& text, std::chrono::seconds timeout) {
    return waitForText(&DaemonProcess::err, text, timeout);
}

bool DaemonProcess::waitForText(std::string (DaemonProcess::*stream)() const,
                                const std::string& text, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if ((this->*stream)().find(text) != std::string::npos)
            return true;
        // The daemon may have written the text between the read above and its end, so the stream
        // is read once more before giving up.
        if (exited())
            return (this->*stream)().find(text) != std::string::npos;
        std::this_thread::sleep_for(kPollInterval);
    }
    return false;
}

// A daemon that has already ended gets no signal and reports the status saved by exited(). One
// that ignores the signal past the timeout is killed. Afterwards pid_ is -1, so a second call
// returns the output with default status fields.
ProcessResult DaemonProcess::stop(int signal, std::chrono::seconds timeout) {
    ProcessResult result;
    if (pid_ > 0) {
        if (!exited()) {
            kill(pid_, signal);
            wait_status_ = waitOrKill(pid_, timeout);
            reaped_ = true;
        }
        fillResult(wait_status_, result);
        pid_ = -1;
    }
    result.out = out();
    result.err = err();
    return result;
}

std::string DaemonProcess::out() const {
    return readFile(out_path_);
}
std::string DaemonProcess::err() const {
    return readFile(err_path_);
}

}  // namespace kq_test
