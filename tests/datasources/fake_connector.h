#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "datasources/data_connector.h"

namespace korvax::data::test {

// The database behind fake connectors: what it accepts and what it saw.
// Shared by the test and every connector made for it.
struct FakeDatabase {
    std::atomic<int> accept_limit{1 << 30};  // connects accepted in total
    std::atomic<bool> healthy{true};         // what validate answers
    std::atomic<int> connects{0};            // successful connects
    std::atomic<int> open{0};                // connectors connected now
    std::atomic<int> max_open{0};            // most connected at once
    std::atomic<int> validations{0};
    std::atomic<bool> validate_throws{false};         // validate raises instead of answering
    std::atomic<bool> connect_throws{false};          // connect raises instead of answering
    std::atomic<bool> session_stuck{false};           // a left-open transaction cannot be ended
    std::atomic<int> transactions_ended{0};           // endOpenTransaction calls
    std::atomic<bool> read_only_stuck{false};         // a read-only mode cannot be lifted
    std::atomic<int> read_only_now{0};                // connectors in read-only mode now
    std::atomic<bool> reset_stuck{false};             // a session cannot be reset
    std::atomic<int> sessions_reset{0};               // resetSession calls
    std::string refusal_text = "connection refused";  // a refused connect's error; set before use

    // When set, connect waits until `gate_open` or until
    // `gate_in_flight` connects are waiting, so tests can line up
    // borrowers that grow the pool together.
    std::mutex gate_mutex;  // guards the gate fields and their condition
    std::condition_variable gate_cv;
    bool gate_enabled = false;
    bool gate_open = false;
    int gate_in_flight = 0;
    int gate_release_at = 0;

    void passGate() {
        std::unique_lock<std::mutex> lock(gate_mutex);
        if (!gate_enabled) {
            return;
        }
        ++gate_in_flight;
        if (gate_in_flight >= gate_release_at) {
            gate_open = true;
            gate_cv.notify_all();
        }
        // The bound only keeps a faulty pool from hanging the test.
        gate_cv.wait_for(lock, std::chrono::seconds(10), [this] { return gate_open; });
    }
};

class FakeConnector : public DataConnector {
  public:
    explicit FakeConnector(std::shared_ptr<FakeDatabase> db) : db_(std::move(db)) {}
    ~FakeConnector() override { disconnect(); }

    ConnectorType getType() const override { return ConnectorType::sqlite; }
    std::string getName() const override { return "Fake"; }

    bool connect(const DataSourceConfig&) override {
        db_->passGate();
        if (db_->connect_throws) {
            throw std::runtime_error("connect broke");
        }
        if (db_->connects.fetch_add(1) >= db_->accept_limit) {
            db_->connects.fetch_sub(1);
            last_error = db_->refusal_text;
            return false;
        }
        connected_ = true;
        const int now_open = ++db_->open;
        int seen = db_->max_open.load();
        while (now_open > seen && !db_->max_open.compare_exchange_weak(seen, now_open)) {
        }
        return true;
    }
    void disconnect() override {
        if (connected_) {
            connected_ = false;
            --db_->open;
        }
    }
    bool isConnected() const override { return connected_; }
    bool validate() override {
        ++db_->validations;
        if (db_->validate_throws) {
            throw std::runtime_error("validation broke");
        }
        return connected_ && db_->healthy;
    }
    QueryResult query(const std::string&, const std::vector<std::string>&) override {
        QueryResult result;
        result.success = connected_;
        return result;
    }
    QueryResult execute(const std::string& sql, const std::vector<std::string>& params) override {
        return query(sql, params);
    }
    SchemaInfo getSchema() override { return {}; }
    std::vector<std::string> getTables() override { return {}; }
    std::vector<ColumnInfo> getColumns(const std::string&) override { return {}; }
    std::string escape(const std::string& value) override { return "'" + value + "'"; }
    bool beginTransaction() override { return false; }
    bool commit() override { return false; }
    bool rollback() override { return false; }
    bool endOpenTransaction() override {
        ++db_->transactions_ended;
        return !db_->session_stuck;
    }
    bool resetSession() override {
        ++db_->sessions_reset;
        return !db_->reset_stuck;
    }
    std::string getLastError() const override { return last_error; }
    bool setReadOnly(bool read_only) override {
        if (read_only != read_only_borrower) {
            db_->read_only_now += read_only ? 1 : -1;
        }
        read_only_borrower = read_only;
        if (!read_only && db_->read_only_stuck) {
            return false;
        }
        return true;
    }

  private:
    std::shared_ptr<FakeDatabase> db_;
    bool connected_ = false;
};

}  // namespace korvax::data::test
