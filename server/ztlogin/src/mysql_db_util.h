// Shared plumbing of the database access classes: reporting to optional callbacks, the error
// text, id lists written as digits, and the promise-and-future wait of the blocking methods.
#pragma once

#include <cassert>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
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

// Runs one statement and waits for it on the calling thread. convert turns the result into the
// value, failed the statement's error; a missing client or a lost answer gives failure.
template <typename T, typename Convert, typename Failed, typename... Args>
T execBlockingMapped(const DbClientPtr& client, const std::string& sql, T failure, Convert convert,
                     Failed failed, Args&&... args) {
    assert(!inDbCallback() && "blocking database call on a database thread");
    if (!client) return failure;
    auto promise = std::make_shared<std::promise<T>>();
    std::future<T> future = promise->get_future();
    exec(
        client, sql,
        [promise, convert](const Result& r) {
            T value = convert(r);
            promise->set_value(std::move(value));
        },
        [promise, failed](const DbException& e) { promise->set_value(failed(e)); },
        std::forward<Args>(args)...);
    try {
        return future.get();
    } catch (const std::exception&) {
        return failure;
    }
}

// As execBlockingMapped, with every error giving failure.
template <typename T, typename Convert, typename... Args>
T execBlocking(const DbClientPtr& client, const std::string& sql, T failure, Convert convert,
               Args&&... args) {
    return execBlockingMapped(
        client, sql, failure, std::move(convert), [failure](const DbException&) { return failure; },
        std::forward<Args>(args)...);
}

// A future already holding its value, for reports made without a statement.
template <typename T>
std::future<T> readyFuture(T value) {
    std::promise<T> promise;
    promise.set_value(std::move(value));
    return promise.get_future();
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

// "(?,?,...)" with one placeholder per value.
std::string placeholderList(std::size_t count);

// True when text holds nothing but spaces, tabs, line feeds and carriage returns.
bool isBlank(std::string_view text) noexcept;

}  // namespace mysql_util
