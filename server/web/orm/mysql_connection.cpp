#include "web/orm/mysql_connection.h"

#include <errmsg.h>
#include <mysqld_error.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "web/log.h"

namespace web::orm::detail {

namespace {

// Server errors that end the session (a KILL, a shutdown, an idle time-out).
constexpr unsigned kConnectionKilled = 1927;     // ER_CONNECTION_KILLED
constexpr unsigned kServerShutdown = 1053;       // ER_SERVER_SHUTDOWN
constexpr unsigned kClientIdleTimeout = 4031;    // ER_CLIENT_INTERACTION_TIMEOUT
constexpr unsigned kUnsupportedPrepared = 1295;  // ER_UNSUPPORTED_PS
constexpr unsigned kNeedReprepare = 1615;        // ER_NEED_REPREPARE

// Prepared statements kept per connection: the few statements of a busy road stay prepared, and
// a client of many connections stays far below the server's max_prepared_stmt_count.
constexpr std::size_t kMaxCachedStatements = 32;

// How often a lost session is looked at until it has ended.
constexpr std::chrono::milliseconds kSessionPoll{20};

constexpr std::size_t kMinColumnBuffer = 64;
constexpr std::size_t kMaxInitialColumnBuffer = 1024;

struct ResultFreer {
    void operator()(MYSQL_RES* res) const noexcept { mysql_free_result(res); }
};
using ResHandle = std::unique_ptr<MYSQL_RES, ResultFreer>;

void appendCell(ResultData& data, const char* bytes, std::size_t length, bool null) {
    Cell cell;
    cell.offset = data.bytes.size();
    cell.length = null ? 0 : length;
    cell.null = null;
    if (!null) data.bytes.append(bytes, length);
    data.cells.push_back(cell);
}

}  // namespace

bool isConnectionLost(unsigned errorCode) noexcept {
    switch (errorCode) {
        case CR_SERVER_GONE_ERROR:
        case CR_SERVER_LOST:
        case CR_SERVER_LOST_EXTENDED:
        case CR_CONNECTION_ERROR:
        case CR_CONN_HOST_ERROR:
        case CR_COMMANDS_OUT_OF_SYNC:
        case kConnectionKilled:
        case kServerShutdown:
        case kClientIdleTimeout:
            return true;
        default:
            return false;
    }
}

bool MysqlConnection::connect(std::optional<DbException>& error) {
    if (mysql_) return true;
    mysql_ = mysql_init(nullptr);
    if (!mysql_) {
        error.emplace("out of memory creating a database connection");
        return false;
    }
    const std::string& charset = config_.characterSet.empty() ? std::string("utf8mb4") : config_.characterSet;
    mysql_optionsv(mysql_, MYSQL_SET_CHARSET_NAME, charset.c_str());
    if (config_.timeout > 0) {
        const unsigned int seconds = static_cast<unsigned int>(std::ceil(config_.timeout));
        mysql_optionsv(mysql_, MYSQL_OPT_CONNECT_TIMEOUT, &seconds);
        mysql_optionsv(mysql_, MYSQL_OPT_READ_TIMEOUT, &seconds);
        mysql_optionsv(mysql_, MYSQL_OPT_WRITE_TIMEOUT, &seconds);
    }
    // A lost connection is opened anew by this layer, which knows whether a statement may have run.
    my_bool reconnect = 0;
    mysql_optionsv(mysql_, MYSQL_OPT_RECONNECT, &reconnect);
    // The server must never be able to ask for a local file.
    unsigned int localInfile = 0;
    mysql_optionsv(mysql_, MYSQL_OPT_LOCAL_INFILE, &localInfile);

    const char* db = config_.dbname.empty() ? nullptr : config_.dbname.c_str();
    if (!mysql_real_connect(mysql_, config_.host.c_str(), config_.user.c_str(), config_.passwd.c_str(), db,
                            config_.port, nullptr, 0)) {
        error.emplace(mysql_error(mysql_), mysql_errno(mysql_), mysql_sqlstate(mysql_));
        close();
        // Said once per outage, not once per statement that finds the server away.
        if (!unreachable_) logError("cannot connect to the database: " + std::string(error->what()));
        unreachable_ = true;
        return false;
    }
    if (unreachable_) logInfo("connected to the database again");
    unreachable_ = false;
    return true;
}

void MysqlConnection::close() noexcept {
    // Statements belong to the connection: closed before it.
    statementIndex_.clear();
    statements_.clear();
    if (mysql_) {
        mysql_close(mysql_);
        mysql_ = nullptr;
    }
}

bool MysqlConnection::idleAndOpen() const noexcept {
    // Between statements the server sends nothing unless it is closing the connection (a KILL, a
    // time-out, a shutdown): anything readable now means the connection is gone.
    pollfd p{};
    p.fd = static_cast<int>(mysql_get_socket(mysql_));
    p.events = POLLIN;
    return ::poll(&p, 1, 0) == 0;
}

Outcome MysqlConnection::run(const std::string& sql, const std::vector<SqlParam>& params,
                             ExecutionWatch* watch) {
    Outcome outcome;
    // A statement kept prepared would otherwise be the first to meet a dead connection, at its
    // execution, where it can no longer be told whether it ran.
    if (mysql_ && !statements_.empty() && !idleAndOpen()) close();
    if (!connect(outcome.error)) return outcome;
    outcome = runPrepared(sql, params, watch);
    // The stop may have reached the session only after the statement ended, or, its answer lost, may
    // reach it later still: the session is not kept for the next one.
    if (outcome.stopped) close();
    return outcome;
}

bool MysqlConnection::heldOpen(Outcome& outcome) {
    if (mysql_ && !idleAndOpen()) close();
    if (mysql_) return true;
    outcome.error.emplace("the connection of the transaction was lost", CR_SERVER_GONE_ERROR);
    return false;
}

Outcome MysqlConnection::runHeldText(const std::string& sql) {
    Outcome outcome;
    if (!heldOpen(outcome)) return outcome;
    return runText(sql);
}

Outcome MysqlConnection::runHeld(const std::string& sql, const std::vector<SqlParam>& params) {
    Outcome outcome;
    if (!heldOpen(outcome)) return outcome;
    outcome = runPrepared(sql, params, nullptr);
    // A kept statement that had to be prepared anew ran nothing, and the session is still there.
    if (outcome.error && outcome.retryable && mysql_) outcome = runPrepared(sql, params, nullptr);
    return outcome;
}

Outcome MysqlConnection::stmtFailure(MYSQL_STMT* stmt, bool beforeExecution) {
    return failure(mysql_stmt_errno(stmt), mysql_stmt_error(stmt), mysql_stmt_sqlstate(stmt),
                   beforeExecution);
}

Outcome MysqlConnection::connectionFailure(bool beforeExecution) {
    return failure(mysql_errno(mysql_), mysql_error(mysql_), mysql_sqlstate(mysql_), beforeExecution);
}

Outcome MysqlConnection::failure(unsigned code, const char* message, const char* sqlState,
                                 bool beforeExecution) {
    Outcome outcome;
    const bool lost = isConnectionLost(code);
    // Lost once the statement was sent, its answer is all that is known to be missing.
    outcome.error.emplace(message, code, sqlState, lost && !beforeExecution);
    if (lost) {
        logWarn("database connection lost: " + std::string(outcome.error->what()));
        outcome.retryable = beforeExecution;
        if (!beforeExecution) outcome.lostSession = session();
        close();
    }
    return outcome;
}

bool MysqlConnection::awaitSessionEnd(unsigned long session, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    const std::vector<SqlParam> id{makeParam(static_cast<unsigned long long>(session))};
    for (;;) {
        // Gone, not merely idle: an idle session may still hold the statement unread in its socket,
        // and it ends only once it has read all that the client sent.
        Outcome seen = run("SELECT 1 FROM information_schema.PROCESSLIST WHERE ID = ?", id);
        if (seen.error) return false;
        if (Result(std::move(seen.data)).empty()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(kSessionPoll);
    }
}

void MysqlConnection::bindParams(const std::vector<SqlParam>& params) {
    paramBinds_.assign(params.size(), MYSQL_BIND{});
    paramLengths_.resize(params.size());
    for (std::size_t i = 0; i < params.size(); ++i) {
        const SqlParam& p = params[i];
        MYSQL_BIND& b = paramBinds_[i];
        switch (p.kind) {
            case SqlParam::Kind::Null:
                b.buffer_type = MYSQL_TYPE_NULL;
                break;
            case SqlParam::Kind::Int:
                b.buffer_type = MYSQL_TYPE_LONGLONG;
                b.buffer = const_cast<long long*>(&p.i);
                break;
            case SqlParam::Kind::UInt:
                b.buffer_type = MYSQL_TYPE_LONGLONG;
                b.buffer = const_cast<unsigned long long*>(&p.u);
                b.is_unsigned = 1;
                break;
            case SqlParam::Kind::Double:
                b.buffer_type = MYSQL_TYPE_DOUBLE;
                b.buffer = const_cast<double*>(&p.d);
                break;
            case SqlParam::Kind::Text:
                b.buffer_type = MYSQL_TYPE_STRING;
                b.buffer = const_cast<char*>(p.text.data());
                b.buffer_length = p.text.size();
                paramLengths_[i] = p.text.size();
                b.length = &paramLengths_[i];
                break;
        }
    }
}

MYSQL_STMT* MysqlConnection::prepared(const std::string& sql, std::optional<Outcome>& failed,
                                      StmtHandle& oneShot) {
    if (const auto found = statementIndex_.find(sql); found != statementIndex_.end()) {
        statements_.splice(statements_.begin(), statements_, found->second);
        return found->second->stmt.get();
    }
    StmtHandle stmt(mysql_stmt_init(mysql_));
    if (!stmt) {
        failed = connectionFailure(true);
        return nullptr;
    }
    if (mysql_stmt_prepare(stmt.get(), sql.data(), sql.size()) != 0) {
        const bool unsupported = mysql_stmt_errno(stmt.get()) == kUnsupportedPrepared;
        failed = stmtFailure(stmt.get(), true);
        failed->unsupported = unsupported;
        return nullptr;
    }
    // Only statements without rows are kept: the client library does not follow a result whose
    // columns changed with the table since the statement was prepared.
    if (mysql_stmt_field_count(stmt.get()) != 0) {
        oneShot = std::move(stmt);
        return oneShot.get();
    }
    if (statements_.size() >= kMaxCachedStatements) {
        statementIndex_.erase(statements_.back().sql);
        statements_.pop_back();
    }
    statements_.push_front(CachedStatement{sql, std::move(stmt)});
    statementIndex_.emplace(statements_.front().sql, statements_.begin());
    return statements_.front().stmt.get();
}

void MysqlConnection::forget(const std::string& sql) noexcept {
    const auto found = statementIndex_.find(sql);
    if (found == statementIndex_.end()) return;
    const auto node = found->second;
    statementIndex_.erase(found);
    statements_.erase(node);
}

Outcome MysqlConnection::runPrepared(const std::string& sql, const std::vector<SqlParam>& params,
                                     ExecutionWatch* watch) {
    std::optional<Outcome> failed;
    StmtHandle oneShot;
    MYSQL_STMT* stmt = prepared(sql, failed, oneShot);
    if (stmt == nullptr) {
        if (failed->unsupported && params.empty()) return runText(sql);
        return std::move(*failed);
    }

    const unsigned long placeholders = mysql_stmt_param_count(stmt);
    if (placeholders != params.size()) {
        Outcome outcome;
        outcome.error.emplace("the statement has " + std::to_string(placeholders) + " placeholders but " +
                              std::to_string(params.size()) + " values were given");
        return outcome;
    }
    if (!params.empty()) {
        bindParams(params);
        if (mysql_stmt_bind_param(stmt, paramBinds_.data()) != 0) return stmtFailure(stmt, true);
    }

    if (watch != nullptr) watch->started(session());
    const int executed = mysql_stmt_execute(stmt);
    const bool stopped = watch != nullptr && watch->finished();
    if (executed != 0) {
        // The tables changed under the kept statement beyond what the server prepares again by
        // itself: nothing ran, so it is prepared anew and sent once more.
        const bool stale = mysql_stmt_errno(stmt) == kNeedReprepare;
        Outcome outcome = stmtFailure(stmt, false);
        outcome.stopped = stopped;
        if (stale && !stopped) {
            forget(sql);
            outcome.retryable = true;
        }
        return outcome;
    }

    Outcome outcome;
    outcome.stopped = stopped;
    outcome.data = std::make_shared<ResultData>();
    ResultData& data = *outcome.data;
    ResHandle meta(mysql_stmt_result_metadata(stmt));
    if (meta) {
        if (!fetchRows(stmt, meta.get(), data)) {
            Outcome broken = stmtFailure(stmt, false);
            broken.stopped = stopped;
            forget(sql);
            return broken;
        }
        data.affectedRows = data.rows;
    } else {
        const my_ulonglong affected = mysql_stmt_affected_rows(stmt);
        data.affectedRows = affected == static_cast<my_ulonglong>(-1) ? 0 : affected;
    }
    data.insertId = mysql_stmt_insert_id(stmt);
    // Drain any further result sets so that the connection is ready for the next statement.
    while (mysql_stmt_next_result(stmt) == 0) {
    }
    mysql_stmt_free_result(stmt);
    return outcome;
}

bool MysqlConnection::fetchRows(MYSQL_STMT* stmt, MYSQL_RES* meta, ResultData& data) {
    const unsigned columns = mysql_num_fields(meta);
    const MYSQL_FIELD* fields = mysql_fetch_fields(meta);
    data.columns.reserve(columns);
    for (unsigned c = 0; c < columns; ++c) data.columns.emplace_back(fields[c].name, fields[c].name_length);

    resultBinds_.assign(columns, MYSQL_BIND{});
    if (columnBuffers_.size() < columns) columnBuffers_.resize(columns);
    columnLengths_.assign(columns, 0);
    columnNulls_.assign(columns, 0);
    columnErrors_.assign(columns, 0);
    for (unsigned c = 0; c < columns; ++c) {
        std::string& buffer = columnBuffers_[c];
        const std::size_t wanted =
            std::clamp<std::size_t>(fields[c].length + 1, kMinColumnBuffer, kMaxInitialColumnBuffer);
        if (buffer.size() < wanted) buffer.resize(wanted);
        MYSQL_BIND& b = resultBinds_[c];
        // Every value arrives as text, as the server writes it: integers exact, dates as text.
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = buffer.data();
        b.buffer_length = buffer.size();
        b.length = &columnLengths_[c];
        b.is_null = &columnNulls_[c];
        b.error = &columnErrors_[c];
    }
    if (mysql_stmt_bind_result(stmt, resultBinds_.data()) != 0) return false;

    for (;;) {
        const int rc = mysql_stmt_fetch(stmt);
        if (rc == MYSQL_NO_DATA) break;
        if (rc == 1) return false;
        bool grown = false;
        for (unsigned c = 0; c < columns; ++c) {
            MYSQL_BIND& b = resultBinds_[c];
            const unsigned long length = columnLengths_[c];
            if (!columnNulls_[c] && length > b.buffer_length) {
                // A value longer than the buffer: grow it for this and later rows, read it whole.
                std::string& buffer = columnBuffers_[c];
                buffer.resize(length + 1);
                b.buffer = buffer.data();
                b.buffer_length = buffer.size();
                if (mysql_stmt_fetch_column(stmt, &b, c, 0) != 0) return false;
                columnLengths_[c] = length;
                grown = true;
            }
            appendCell(data, static_cast<const char*>(b.buffer), columnLengths_[c], columnNulls_[c] != 0);
        }
        ++data.rows;
        // The library keeps its own copy of the binds: hand it the grown buffers.
        if (grown && mysql_stmt_bind_result(stmt, resultBinds_.data()) != 0) return false;
    }
    return true;
}

Outcome MysqlConnection::runText(const std::string& sql) {
    if (mysql_real_query(mysql_, sql.data(), sql.size()) != 0) return connectionFailure(false);
    Outcome outcome;
    outcome.data = std::make_shared<ResultData>();
    ResultData& data = *outcome.data;
    ResHandle res(mysql_use_result(mysql_));
    if (res) {
        const unsigned columns = mysql_num_fields(res.get());
        const MYSQL_FIELD* fields = mysql_fetch_fields(res.get());
        for (unsigned c = 0; c < columns; ++c)
            data.columns.emplace_back(fields[c].name, fields[c].name_length);
        while (MYSQL_ROW row = mysql_fetch_row(res.get())) {
            const unsigned long* lengths = mysql_fetch_lengths(res.get());
            for (unsigned c = 0; c < columns; ++c) appendCell(data, row[c], lengths[c], row[c] == nullptr);
            ++data.rows;
        }
        if (mysql_errno(mysql_) != 0) return connectionFailure(false);
        data.affectedRows = data.rows;
    } else if (mysql_field_count(mysql_) != 0) {
        return connectionFailure(false);
    } else {
        data.affectedRows = mysql_affected_rows(mysql_);
    }
    data.insertId = mysql_insert_id(mysql_);
    while (mysql_next_result(mysql_) == 0) {
        ResHandle more(mysql_use_result(mysql_));
        if (more) {
            while (mysql_fetch_row(more.get())) {
            }
        }
    }
    return outcome;
}

}  // namespace web::orm::detail
