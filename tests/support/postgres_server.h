#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace korvax::test {

// A private PostgreSQL server for one test process: a fresh cluster made with
// initdb in a temporary folder, listening on 127.0.0.1 on a free port (TCP
// needs a password, checked with SCRAM) and on a unix socket inside the folder
// (trusted, used only by the harness itself for administration). It holds one
// login role with a password and one database owned by that role. Two-phase
// commit is on (max_prepared_transactions 5).
//
// initdb and postgres refuse to run as root; when the test runs as root the
// server runs as the "postgres" system user, which then owns the folder.
//
// The destructor stops the server and removes the folder. Not thread-safe:
// one test thread drives it.
class PostgresServer {
  public:
    // Makes and starts a cluster. On failure returns null and, when `error`
    // is given, tells why (with the tail of the server's log when there is one).
    static std::unique_ptr<PostgresServer> create(std::string* error);

    ~PostgresServer();
    PostgresServer(const PostgresServer&) = delete;
    PostgresServer& operator=(const PostgresServer&) = delete;

    // Fast shutdown: open sessions are ended and the process is awaited.
    bool stop(std::string* error = nullptr);
    // Starts the stopped server again on the same port and socket folder.
    bool start(std::string* error = nullptr);
    bool restart(std::string* error = nullptr);
    bool isRunning() const { return pid_ > 0; }

    // Where a client connects over TCP, and as whom.
    const std::string& host() const { return host_; }
    int port() const { return port_; }
    const std::string& user() const { return user_; }
    const std::string& password() const { return password_; }
    const std::string& database() const { return database_; }

    // Runs SQL (one or several statements) as the cluster's superuser in the
    // test database, or in `database` when given. Returns false and fills
    // `error` with the server's message when a statement fails.
    bool adminExec(const std::string& sql, std::string* error = nullptr,
                   const std::string& database = "");

    // Runs a client program of the server's bin folder (psql, pgbench, ...)
    // as the test role over TCP: `args` is the program name and its options;
    // host, port and user are added, and the database last. Returns whether
    // it exited with 0; its standard output and error go to `output`.
    bool runClientTool(const std::vector<std::string>& args, std::string* output = nullptr);

    // The server's log so far; tests print it when something goes wrong.
    std::string log() const;

  private:
    PostgresServer() = default;
    bool initCluster(std::string* error);
    bool launch(std::string* error);
    bool createRoleAndDatabase(std::string* error);

    std::string dir_;  // temporary folder: data/, sock/, server.log
    std::string data_dir_;
    std::string socket_dir_;
    std::string log_path_;
    std::string host_ = "127.0.0.1";
    int port_ = 0;
    std::string user_ = "kq_tester";
    std::string password_;
    std::string database_ = "kq_test";
    std::string superuser_password_;
    pid_t pid_ = -1;  // the postmaster while it runs
    // Owner of the folder and of the server processes; -1 keeps the caller's.
    uid_t run_uid_ = static_cast<uid_t>(-1);
    gid_t run_gid_ = static_cast<gid_t>(-1);
};

}  // namespace korvax::test
