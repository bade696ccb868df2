#include "postgres_server.h"

#include "kq_test/loopback_port.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#ifndef KQ_PG_BINDIR
#error "KQ_PG_BINDIR must name the folder holding initdb and postgres"
#endif

namespace korvax::test {
namespace {

constexpr const char* kBinDir = KQ_PG_BINDIR;
constexpr const char* kSystemUser = "postgres";  // who runs the server when we are root
constexpr const char* kSuperuser = "postgres";   // the cluster's superuser role
// How long initdb, and a server starting, may take: their work is a few seconds of one core,
// which on a machine loaded a dozen times over its cores has taken past a minute.
constexpr auto kReadyTimeout = std::chrono::seconds(180);
constexpr auto kStopTimeout = std::chrono::seconds(30);
constexpr auto kClientTimeout = std::chrono::minutes(5);  // pgbench runs are the longest
constexpr auto kPollInterval = std::chrono::milliseconds(20);
constexpr int kStartAttempts = 3;  // a picked port can be taken before the server binds it
constexpr std::size_t kLogTailBytes = 4000;

std::string randomHex(std::size_t digits) {
    std::random_device rd;
    std::mt19937 gen(rd());
    std::uniform_int_distribution<int> nibble(0, 15);
    std::string out;
    for (std::size_t i = 0; i < digits; ++i) {
        out += "0123456789abcdef"[nibble(gen)];
    }
    return out;
}

// A port on 127.0.0.1 that nothing listens on right now.
int pickFreePort() {
    return kq_test::pickLoopbackPort();
}

// Starts `args` (args[0] is a program in the server's bin folder) with its
// output appended to `log_path`, as the given user when one is set, with
// `extra_env` ("NAME=value") added to the environment.
pid_t spawn(const std::vector<std::string>& args, const std::string& log_path,
            const std::string& cwd, uid_t uid, gid_t gid,
            const std::vector<std::string>& extra_env = {}) {
    // Everything the child needs is prepared before fork: after it, only
    // async-signal-safe calls are allowed.
    // The full path is also argv[0]: initdb finds postgres beside its own argv[0], and Debian
    // keeps both in a versioned folder that is not on PATH.
    std::string program = std::string(kBinDir) + "/" + args[0];
    std::vector<char*> argv{program.data()};
    for (auto a = args.begin() + 1; a != args.end(); ++a) {
        argv.push_back(const_cast<char*>(a->c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) {
        envp.push_back(*e);
    }
    for (const auto& e : extra_env) {
        envp.push_back(const_cast<char*>(e.c_str()));
    }
    envp.push_back(nullptr);
    int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log_fd < 0) {
        return -1;
    }
    int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_fd < 0) {
        ::close(log_fd);
        return -1;
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(null_fd, STDIN_FILENO);
        ::dup2(log_fd, STDOUT_FILENO);
        ::dup2(log_fd, STDERR_FILENO);
        if (uid != static_cast<uid_t>(-1)) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
                ::_exit(126);
            }
        }
        // A test process that dies without its destructor still takes the
        // server down (immediate shutdown); set after the user change, which
        // clears it.
        ::prctl(PR_SET_PDEATHSIG, SIGQUIT);
        if (::chdir(cwd.c_str()) != 0) {
            ::_exit(126);
        }
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(log_fd);
    ::close(null_fd);
    return pid;
}

// Waits for `pid` to end; kills it when it outlives `timeout`. Returns its
// wait status.
int reap(pid_t pid, std::chrono::steady_clock::duration timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    for (;;) {
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR)) {
            return status;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return status;
        }
        std::this_thread::sleep_for(kPollInterval);
    }
}

bool exitedCleanly(int status) {
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool writeFile(const std::string& path, const std::string& text, uid_t uid, gid_t gid) {
    std::ofstream out(path, std::ios::trunc);
    out << text;
    out.close();
    if (!out) {
        return false;
    }
    ::chmod(path.c_str(), 0600);
    return uid == static_cast<uid_t>(-1) || ::chown(path.c_str(), uid, gid) == 0;
}

void setError(std::string* error, const std::string& text) {
    if (error) {
        *error = text;
    }
}

}  // namespace

std::unique_ptr<PostgresServer> PostgresServer::create(std::string* error) {
    std::unique_ptr<PostgresServer> server(new PostgresServer());
    if (::geteuid() == 0) {
        const passwd* pw = ::getpwnam(kSystemUser);
        if (!pw) {
            setError(error, "running as root and there is no system user 'postgres'");
            return nullptr;
        }
        server->run_uid_ = pw->pw_uid;
        server->run_gid_ = pw->pw_gid;
    }
    // As root the folder is in /tmp, which the postgres user can always
    // reach; a TMPDIR under root's home would not be.
    const std::filesystem::path base = server->run_uid_ != static_cast<uid_t>(-1)
                                           ? std::filesystem::path("/tmp")
                                           : std::filesystem::temp_directory_path();
    std::string templ = (base / "kq-pg-XXXXXX").string();
    if (!::mkdtemp(templ.data())) {
        setError(error, "cannot make a temporary folder");
        return nullptr;
    }
    server->dir_ = templ;
    server->data_dir_ = templ + "/data";
    server->socket_dir_ = templ + "/sock";
    server->log_path_ = templ + "/server.log";
    server->password_ = randomHex(24);
    server->superuser_password_ = randomHex(24);

    std::error_code ec;
    std::filesystem::create_directory(server->socket_dir_, ec);
    if (ec) {
        setError(error, "cannot make the socket folder: " + ec.message());
        return nullptr;
    }
    if (server->run_uid_ != static_cast<uid_t>(-1) &&
        (::chown(server->dir_.c_str(), server->run_uid_, server->run_gid_) != 0 ||
         ::chown(server->socket_dir_.c_str(), server->run_uid_, server->run_gid_) != 0)) {
        setError(error, "cannot give the temporary folder to the postgres user");
        return nullptr;
    }
    if (!server->initCluster(error) || !server->start(error) ||
        !server->createRoleAndDatabase(error)) {
        return nullptr;
    }
    return server;
}

PostgresServer::~PostgresServer() {
    stop();
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

bool PostgresServer::initCluster(std::string* error) {
    const std::string pwfile = dir_ + "/superuser.pw";
    if (!writeFile(pwfile, superuser_password_ + "\n", run_uid_, run_gid_)) {
        setError(error, "cannot write the superuser password file");
        return false;
    }
    // Unix-socket connections are trusted (only the harness uses them; the
    // socket folder is private); TCP connections must give a password.
    pid_t pid = spawn({"initdb", "-D", data_dir_, "-U", kSuperuser, "--auth-local=trust",
                       "--auth-host=scram-sha-256", "--pwfile=" + pwfile, "-E", "UTF8",
                       "--no-locale", "--no-sync", "--no-instructions"},
                      log_path_, dir_, run_uid_, run_gid_);
    if (pid < 0) {
        setError(error, "cannot start initdb");
        return false;
    }
    if (!exitedCleanly(reap(pid, kReadyTimeout))) {
        setError(error, "initdb failed:\n" + log());
        return false;
    }
    std::filesystem::remove(pwfile);
    // Two-phase commit is on (a few slots), as on the servers that use it.
    std::ofstream settings(data_dir_ + "/postgresql.conf", std::ios::app);
    settings << "max_prepared_transactions = 5\n";
    if (!settings.flush()) {
        setError(error, "cannot write the server's settings");
        return false;
    }
    return true;
}

bool PostgresServer::launch(std::string* error) {
    pid_ =
        spawn({"postgres", "-D", data_dir_, "-p", std::to_string(port_), "-k", socket_dir_, "-c",
               "listen_addresses=" + host_, "-c", "fsync=off", "-c", "synchronous_commit=off", "-c",
               "full_page_writes=off", "-c", "max_connections=50", "-c", "shared_buffers=16MB"},
              log_path_, dir_, run_uid_, run_gid_);
    if (pid_ < 0) {
        setError(error, "cannot start postgres");
        return false;
    }
    // Readiness is asked over the private socket folder: a TCP answer could
    // come from another server that took the port first, while this one
    // fails to bind it and exits. The socket is made after the TCP listener.
    const std::string port = std::to_string(port_);
    const char* keys[] = {"host", "port", "dbname", "connect_timeout", nullptr};
    const char* values[] = {socket_dir_.c_str(), port.c_str(), "postgres", "2", nullptr};
    auto deadline = std::chrono::steady_clock::now() + kReadyTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            setError(error, "postgres exited while starting:\n" + log());
            return false;
        }
        if (PQpingParams(keys, values, 0) == PQPING_OK) {
            return true;
        }
        std::this_thread::sleep_for(kPollInterval);
    }
    stop();
    setError(error, "postgres did not become ready:\n" + log());
    return false;
}

bool PostgresServer::start(std::string* error) {
    if (isRunning()) {
        return true;
    }
    if (port_ != 0) {
        return launch(error);  // a restart keeps its port, so clients can reconnect
    }
    for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
        port_ = pickFreePort();
        if (port_ != 0 && launch(error)) {
            return true;
        }
    }
    port_ = 0;
    return false;
}

bool PostgresServer::stop(std::string* error) {
    if (!isRunning()) {
        return true;
    }
    ::kill(pid_, SIGINT);  // fast shutdown
    int status = reap(pid_, kStopTimeout);
    pid_ = -1;
    if (!exitedCleanly(status)) {
        setError(error, "postgres did not stop cleanly:\n" + log());
        return false;
    }
    return true;
}

bool PostgresServer::restart(std::string* error) {
    return stop(error) && start(error);
}

bool PostgresServer::adminExec(const std::string& sql, std::string* error,
                               const std::string& database) {
    const std::string port = std::to_string(port_);
    const std::string& db = database.empty() ? database_ : database;
    const char* keys[] = {"host", "port", "dbname", "user", nullptr};
    const char* values[] = {socket_dir_.c_str(), port.c_str(), db.c_str(), kSuperuser, nullptr};
    std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdbParams(keys, values, 0),
                                                      &PQfinish);
    if (!conn || PQstatus(conn.get()) != CONNECTION_OK) {
        setError(error, conn ? PQerrorMessage(conn.get()) : "out of memory");
        return false;
    }
    std::unique_ptr<PGresult, decltype(&PQclear)> res(PQexec(conn.get(), sql.c_str()), &PQclear);
    ExecStatusType st = res ? PQresultStatus(res.get()) : PGRES_FATAL_ERROR;
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
        setError(error, PQerrorMessage(conn.get()));
        return false;
    }
    return true;
}

bool PostgresServer::createRoleAndDatabase(std::string* error) {
    // The names and the password are ours (fixed names, hex password), so
    // writing them into the statement text is safe.
    if (!adminExec("CREATE ROLE " + user_ + " LOGIN PASSWORD '" + password_ + "'", error,
                   "postgres") ||
        !adminExec("CREATE DATABASE " + database_ + " OWNER " + user_, error, "postgres")) {
        return false;
    }
    return true;
}

bool PostgresServer::runClientTool(const std::vector<std::string>& args, std::string* output) {
    const std::string out_path = dir_ + "/client.out";
    std::filesystem::remove(out_path);
    std::vector<std::string> full = args;
    for (const std::string& option :
         {"--host=" + host_, "--port=" + std::to_string(port_), "--username=" + user_}) {
        full.insert(full.begin() + 1, option);
    }
    full.push_back(database_);
    // The password travels in the child's environment, not on its command line.
    pid_t pid = spawn(full, out_path, dir_, static_cast<uid_t>(-1), static_cast<gid_t>(-1),
                      {"PGPASSWORD=" + password_});
    const bool ok = pid > 0 && exitedCleanly(reap(pid, kClientTimeout));
    if (output) {
        std::ifstream in(out_path);
        std::stringstream ss;
        ss << in.rdbuf();
        *output = ss.str();
    }
    return ok;
}

std::string PostgresServer::log() const {
    std::ifstream in(log_path_);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    if (text.size() > kLogTailBytes) {
        text = "..." + text.substr(text.size() - kLogTailBytes);
    }
    return text;
}

}  // namespace korvax::test
