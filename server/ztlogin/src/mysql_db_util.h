// Shared plumbing of the database access classes: the query step every method takes, reporting to
// optional callbacks, the error text, id lists written as digits, and the wait of the blocking
// methods.
#pragma once

#include <cassert>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "web/orm/db_client.h"

namespace mysql_util {

using web::orm::DbClientPtr;
using web::orm::DbException;
using web::orm::Result;

inline constexpr std::string_view kErrorPrefix = "Database error: ";

// The error-callback text of a failed statement: the prefix and the driver's own message.
std::string errorText(const DbException& e);
// The error-callback text when no database client of the configured name exists.
std::string noClientText();

// Calls the callback when it is not empty; a report to an empty callback is skipped.
template <typename F, typename... A>
void report(const F& callback, A&&... values) {
    if (callback) callback(std::forward<A>(values)...);
}

// True while the calling thread runs a handler of one of the access classes, that is a database
// callback: a blocking method called there would wait on its own connection.
bool inDbCallback() noexcept;

// Handlers wrapped so that they mark their thread while running and never let an exception of a
// caller's callback travel back into the client (which would report the statement a second time).
web::orm::ResultCallback onResult(std::function<void(const Result&)> handler);
web::orm::ExceptionCallback onError(std::function<void(const DbException&)> handler);

template <typename... Args>
void exec(const DbClientPtr& client, const std::string& sql, std::function<void(const Result&)> ok,
          std::function<void(const DbException&)> failed, Args&&... args) {
    client->execSqlAsync(sql, onResult(std::move(ok)), onError(std::move(failed)),
                         std::forward<Args>(args)...);
}

// A method whose failures go to an error callback of its own, as text, instead of a neutral value
// handed to its result callback.
struct ToError {
    std::function<void(const std::string&)> onError;
};

// Reports a failed step; error is null when there was no client to send the statement to. failure
// is the neutral value for the callback, ToError, or a function of the error that reports itself.
template <typename Callback, typename Failure>
void reportFailure(const Callback& callback, const Failure& failure, const DbException* error) {
    if constexpr (std::is_same_v<Failure, ToError>) {
        report(failure.onError, error != nullptr ? errorText(*error) : noClientText());
    } else if constexpr (std::is_invocable_v<const Failure&, const DbException*>) {
        failure(error);
    } else {
        report(callback, failure);
    }
}

// The query step of the asynchronous methods. Without a client the failure is reported at once on
// the calling thread and nothing is sent; otherwise the statement goes out with its values and
// onRows takes the result (to report it or to send the next statement), while a database error
// reports the failure, both on a database thread.
template <typename Callback, typename Failure, typename OnRows, typename... Args>
void queryThen(const DbClientPtr& client, const std::string& sql, const Callback& callback,
               const Failure& failure, OnRows onRows, Args&&... args) {
    if (!client) return reportFailure(callback, failure, nullptr);
    exec(
        client, sql, std::move(onRows),
        [callback, failure](const DbException& e) { reportFailure(callback, failure, &e); },
        std::forward<Args>(args)...);
}

// queryThen for a statement that must have ended on the server, rolled back, before its failure is
// reported: one that runs too long is stopped there (DbClient::execSqlAsyncStoppable).
template <typename Callback, typename Failure, typename OnRows, typename... Args>
void queryThenStoppable(const DbClientPtr& client, const std::string& sql, const Callback& callback,
                        const Failure& failure, OnRows onRows, Args&&... args) {
    if (!client) return reportFailure(callback, failure, nullptr);
    client->execSqlAsyncStoppable(
        sql, onResult(std::move(onRows)),
        onError([callback, failure](const DbException& e) { reportFailure(callback, failure, &e); }),
        std::forward<Args>(args)...);
}

// The usual step: the callback gets convert(result).
template <typename Callback, typename Failure, typename Convert, typename... Args>
void query(const DbClientPtr& client, const std::string& sql, const Callback& callback,
           const Failure& failure, Convert convert, Args&&... args) {
    queryThen(
        client, sql, callback, failure,
        [callback, convert](const Result& r) { report(callback, convert(r)); }, std::forward<Args>(args)...);
}

// The same step for a number of values known only at run time (the stream form): bind(binder)
// adds them in placeholder order.
template <typename Callback, typename Failure, typename Convert, typename Bind>
void queryBound(const DbClientPtr& client, const std::string& sql, const Callback& callback,
                const Failure& failure, Convert convert, Bind bind) {
    if (!client) return reportFailure(callback, failure, nullptr);
    auto binder = *client << sql;
    bind(binder);
    binder >> onResult([callback, convert](const Result& r) { report(callback, convert(r)); }) >>
        onError([callback, failure](const DbException& e) { reportFailure(callback, failure, &e); });
}

// How a write ended, for callers that must not take "nothing changed" for "refused".
struct Written {
    enum class State {
        done,     // the statement ran
        refused,  // it failed and changed nothing (an error of the server, or it was never sent)
        unknown,  // its answer was lost: it may have run
    };
    State state = State::refused;
    std::uint64_t affected = 0;  // rows changed, when done
    std::uint64_t insert_id = 0;
    unsigned error_code = 0;  // the driver's error number, when not done
    std::string problem;      // the error-callback text, when not done
    bool settled = false;     // unknown, but ended on the server since: the data tells its outcome
    bool ok() const { return state == State::done; }
};
using WrittenCallback = std::function<void(const Written&)>;

Written writtenOf(const Result& r);
// The failure of a write; error is null when there was no client.
Written notWritten(const DbException* error);

// A write whose callback learns how it ended.
template <typename... Args>
void write(const DbClientPtr& client, const std::string& sql, const WrittenCallback& callback,
           Args&&... args) {
    queryThen(
        client, sql, callback, [callback](const DbException* e) { report(callback, notWritten(e)); },
        [callback](const Result& r) { report(callback, writtenOf(r)); }, std::forward<Args>(args)...);
}

// The same in the stream form.
template <typename Bind>
void writeBound(const DbClientPtr& client, const std::string& sql, const WrittenCallback& callback,
                Bind bind) {
    if (!client) return report(callback, notWritten(nullptr));
    auto binder = *client << sql;
    bind(binder);
    binder >> onResult([callback](const Result& r) { report(callback, writtenOf(r)); }) >>
        onError([callback](const DbException& e) { report(callback, notWritten(&e)); });
}

// How a transaction ended, as one write that changed `affected` rows (what the caller counted).
Written writtenOf(const web::orm::TransactionOutcome& end, std::uint64_t affected);

// Opens a transaction on the client, lets build give its statements and commits it; callback hears
// once how it ended, with the rows that *affected holds by then. Without a client it fails at once.
void transact(
    const DbClientPtr& client,
    const std::function<void(const web::orm::TransactionPtr&, const std::shared_ptr<std::uint64_t>&)>& build,
    WrittenCallback callback);

// A write whose answer was lost, once it has ended on the server, is decided by the rows: look is
// handed a callback that takes whether they show it done (nothing when the database could not tell).
// Every other outcome, and one the rows do not show done, goes on to then as it was.
template <typename Look>
void settleLost(const Written& w, Look look, WrittenCallback then) {
    if (w.state != Written::State::unknown || !w.settled) return report(then, w);
    look(std::function<void(std::optional<bool>)>([w, then](std::optional<bool> found) {
        if (found && *found) return report(then, writtenOf(Result()));
        Written failed = w;
        if (found) {
            failed.state = Written::State::refused;
            failed.problem += "; the rows show it not done";
        } else {
            failed.problem += "; the rows could not be read";
        }
        report(then, failed);
    }));
}

// The callbacks of the older form: whether the write ran and changed a row, or whether it ran.
inline WrittenCallback changedFlag(std::function<void(bool)> callback) {
    if (!callback) return {};
    return [callback = std::move(callback)](const Written& w) { callback(w.ok() && w.affected != 0); };
}
inline WrittenCallback ranFlag(std::function<void(bool)> callback) {
    if (!callback) return {};
    return [callback = std::move(callback)](const Written& w) { callback(w.ok()); };
}

// The characters of a UTF-8 text as a character column counts them: every byte that does not
// continue a sequence starts one.
std::size_t charCount(std::string_view text) noexcept;

// Converters that many methods share.
inline bool rowsChanged(const Result& r) {
    return r.affectedRows() != 0;
}
inline bool ran(const Result&) {
    return true;
}
inline std::uint64_t insertId(const Result& r) {
    return static_cast<std::uint64_t>(r.insertId());
}
// The ids of one column, in row order.
std::vector<std::uint32_t> idColumn(const Result& r, const char* column);
inline std::vector<std::uint32_t> uidColumn(const Result& r) {
    return idColumn(r, "uid");
}

// Waits on the calling thread for the one report that start makes through the callback it is
// handed; failure when that report never comes (an answer lost with its connection).
template <typename T, typename Start>
T waitFor(const T& failure, Start start) {
    assert(!inDbCallback() && "blocking database call on a database thread");
    auto promise = std::make_shared<std::promise<T>>();
    std::future<T> future = promise->get_future();
    start(std::function<void(T)>([promise](T value) { promise->set_value(std::move(value)); }));
    try {
        return future.get();
    } catch (const std::exception&) {
        return failure;
    }
}

// Runs one statement and waits for it on the calling thread. convert turns the result into the
// value, failed the statement's error; a missing client or a lost answer gives failure.
template <typename T, typename Convert, typename Failed, typename... Args>
T execBlockingMapped(const DbClientPtr& client, const std::string& sql, T failure, Convert convert,
                     Failed failed, Args&&... args) {
    return waitFor<T>(failure, [&](const std::function<void(T)>& done) {
        const auto mapped = [done, failure, failed](const DbException* e) {
            done(e != nullptr ? failed(*e) : failure);
        };
        query(client, sql, done, mapped, std::move(convert), std::forward<Args>(args)...);
    });
}

// As execBlockingMapped, with every error giving failure.
template <typename T, typename Convert, typename... Args>
T execBlocking(const DbClientPtr& client, const std::string& sql, T failure, Convert convert,
               Args&&... args) {
    return waitFor<T>(failure, [&](const std::function<void(T)>& done) {
        query(client, sql, done, failure, std::move(convert), std::forward<Args>(args)...);
    });
}

// The ids as decimal digits joined by separator, ids of 0 left out when skipZero is set.
template <typename Id>
std::string joinIds(const std::vector<Id>& ids, std::string_view separator, bool skipZero) {
    std::string text;
    for (const Id id : ids) {
        if (skipZero && id == 0) continue;
        if (!text.empty()) text += separator;
        text += std::to_string(id);
    }
    return text;
}

// "(<before><id><after>), ..." for every id that is not 0: the rows of a multi-row statement.
template <typename Id>
std::string tupleList(const std::vector<Id>& ids, std::string_view before, std::string_view after) {
    std::string text;
    for (const Id id : ids) {
        if (id == 0) continue;
        if (!text.empty()) text += ", ";
        // Appended piece by piece: GCC 12 warns (-Wrestrict) about a literal added in front of a string.
        text += '(';
        text += before;
        text += std::to_string(id);
        text += after;
        text += ')';
    }
    return text;
}

// "(?,?,...)" with one placeholder per value.
std::string placeholderList(std::size_t count);

// True when text holds nothing but spaces, tabs, line feeds and carriage returns.
bool isBlank(std::string_view text) noexcept;

}  // namespace mysql_util
