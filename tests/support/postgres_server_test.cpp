/*
 * Checks PostgresServer against live clusters, with libpq as the client. Each test makes its own
 * server through create() and stops if that fails, so no data passes between tests. Connections
 * are declared after the server and are therefore closed before its destructor stops the process
 * and removes the folder.
 */
#include "postgres_server.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <memory>
#include <string>

namespace korvax::test {
namespace {

using Conn = std::unique_ptr<PGconn, decltype(&PQfinish)>;

// Returns the connection whether or not it succeeded, so callers must check PQstatus. The two
// arrays run in parallel and end with a null.
Conn connectTcp(const PostgresServer& server, const std::string& password) {
    const std::string port = std::to_string(server.port());
    const char* keys[] = {"host", "port", "dbname", "user", "password", nullptr};
    const char* values[] = {server.host().c_str(), port.c_str(),     server.database().c_str(),
                            server.user().c_str(), password.c_str(), nullptr};
    return Conn(PQconnectdbParams(keys, values, 0), &PQfinish);
}

TEST(PostgresServerTest, AcceptsTheRolePasswordOverTcpAndRefusesAWrongOne) {
    std::string error;
    auto server = PostgresServer::create(&error);
    ASSERT_TRUE(server) << error;

    Conn good = connectTcp(*server, server->password());
    EXPECT_EQ(PQstatus(good.get()), CONNECTION_OK) << PQerrorMessage(good.get());
    Conn bad = connectTcp(*server, "not-the-password");
    EXPECT_NE(PQstatus(bad.get()), CONNECTION_OK);
    // A failed status alone could also mean that nothing answered; the server's own text shows
    // that it was reached and refused the password.
    EXPECT_NE(std::string(PQerrorMessage(bad.get())).find("password authentication failed"),
              std::string::npos)
        << PQerrorMessage(bad.get());
}

TEST(PostgresServerTest, KeepsDataAndPortAcrossARestart) {
    std::string error;
    auto server = PostgresServer::create(&error);
    ASSERT_TRUE(server) << error;
    const int port = server->port();

    Conn before = connectTcp(*server, server->password());
    ASSERT_EQ(PQstatus(before.get()), CONNECTION_OK);
    // PQexec returns only the last statement's result, or the error of the one that failed, so a
    // single check covers both.
    PGresult* made = PQexec(before.get(), "CREATE TABLE kept (v int); INSERT INTO kept VALUES (7)");
    ASSERT_EQ(PQresultStatus(made), PGRES_COMMAND_OK) << PQerrorMessage(before.get());
    PQclear(made);
    ASSERT_TRUE(server->restart(&error)) << error;
    EXPECT_EQ(server->port(), port);

    // The old session was ended by the restart; a new one sees the data.
    PQclear(PQexec(before.get(), "SELECT 1"));
    // libpq notices a closed session only when it uses the socket, so the status changes after the
    // query above, not at the restart itself.
    EXPECT_NE(PQstatus(before.get()), CONNECTION_OK);
    Conn after = connectTcp(*server, server->password());
    ASSERT_EQ(PQstatus(after.get()), CONNECTION_OK) << PQerrorMessage(after.get());
    PGresult* res = PQexec(after.get(), "SELECT v FROM kept");
    ASSERT_EQ(PQresultStatus(res), PGRES_TUPLES_OK) << PQerrorMessage(after.get());
    EXPECT_STREQ(PQgetvalue(res, 0, 0), "7");
    PQclear(res);
}

TEST(PostgresServerTest, AdminExecReportsTheServersError) {
    std::string error;
    auto server = PostgresServer::create(&error);
    ASSERT_TRUE(server) << error;
    EXPECT_FALSE(server->adminExec("SELECT * FROM no_such_table", &error));
    EXPECT_NE(error.find("no_such_table"), std::string::npos) << error;
}

}  // namespace
}  // namespace korvax::test
