/*
 * Out-of-line parts of mysql_util. It holds the error texts and wrappers that run database
 * handlers under a per-thread depth counter and swallow their exceptions. It also turns results,
 * errors and transaction outcomes into Written values, drives transactions, and provides small
 * text helpers. CallbackScope raises t_callbackDepth for the length of each wrapped handler, and
 * inDbCallback reads it so that the blocking waits can tell they are on a database thread.
 */
#include "ztlogin/src/mysql_db_util.h"

#include "web/log.h"

namespace mysql_util {

namespace {

// A counter rather than a flag, so a handler that runs inside another keeps the mark until the
// outer one ends.
thread_local int t_callbackDepth = 0;

class CallbackScope {
  public:
    CallbackScope() noexcept { ++t_callbackDepth; }
    ~CallbackScope() { --t_callbackDepth; }
    CallbackScope(const CallbackScope&) = delete;
    CallbackScope& operator=(const CallbackScope&) = delete;
};

}  // namespace

std::string errorText(const DbException& e) {
    std::string text(kErrorPrefix);
    text += e.base().what();
    return text;
}

std::string noClientText() {
    std::string text(kErrorPrefix);
    text += "no database client configured";
    return text;
}

bool inDbCallback() noexcept {
    return t_callbackDepth > 0;
}

web::orm::ResultCallback onResult(std::function<void(const Result&)> handler) {
    return [handler = std::move(handler)](const Result& result) {
        // Made before the call, so the mark covers the whole handler and is removed on unwinding
        // even when the handler throws.
        CallbackScope scope;
        try {
            handler(result);
        } catch (const std::exception& e) {
            web::logError(std::string("database result handler threw: ") + e.what());
        } catch (...) {
            web::logError("database result handler threw");
        }
    };
}

web::orm::ExceptionCallback onError(std::function<void(const DbException&)> handler) {
    return [handler = std::move(handler)](const DbException& error) {
        CallbackScope scope;
        try {
            handler(error);
        } catch (const std::exception& e) {
            web::logError(std::string("database error handler threw: ") + e.what());
        } catch (...) {
            web::logError("database error handler threw");
        }
    };
}

Written writtenOf(const Result& r) {
    Written w;
    w.state = Written::State::done;
    w.affected = r.affectedRows();
    w.insert_id = static_cast<std::uint64_t>(r.insertId());
    return w;
}

Written notWritten(const DbException* error) {
    Written w;
    // Without a client the result stays refused, with error code 0 and only the text.
    if (error == nullptr) {
        w.problem = noClientText();
        return w;
    }
    // mayHaveRun separates a lost answer (unknown) from a refusal by the server. settled and the
    // code are copied either way.
    w.state = error->mayHaveRun() ? Written::State::unknown : Written::State::refused;
    w.settled = error->settled();
    w.error_code = error->errorCode();
    w.problem = errorText(*error);
    return w;
}

Written writtenOf(const web::orm::TransactionOutcome& end, std::uint64_t affected) {
    Written w;
    if (end.committed()) {
        w.state = Written::State::done;
        w.affected = affected;
        return w;
    }
    // A rollback that is not unknown keeps the default refused state. affected stays 0 for every
    // outcome that did not commit.
    if (end.state == web::orm::TransactionOutcome::State::unknown) {
        w.state = Written::State::unknown;
        w.settled = end.settled;
    }
    if (end.error) {
        w.error_code = end.error->errorCode();
        w.problem = errorText(*end.error);
    } else {
        w.problem = std::string(kErrorPrefix) + "rolled back";
    }
    return w;
}

void transact(
    const DbClientPtr& client,
    const std::function<void(const web::orm::TransactionPtr&, const std::shared_ptr<std::uint64_t>&)>& build,
    WrittenCallback callback) {
    // Without a client the report is made at once on the calling thread, and build never runs.
    if (!client) return report(callback, notWritten(nullptr));
    // Written by the statements' handlers and read by the end's, all on the transaction's thread.
    auto affected = std::make_shared<std::uint64_t>(0);
    const auto tx = client->newTransaction([callback, affected](const web::orm::TransactionOutcome& end) {
        CallbackScope scope;
        try {
            report(callback, writtenOf(end, *affected));
        } catch (const std::exception& e) {
            web::logError(std::string("transaction end handler threw: ") + e.what());
        }
    });
    // build must add all its statements before the commit. The end handler then reads *affected as
    // the statements' handlers left it.
    build(tx, affected);
    tx->commit();
}

std::vector<std::uint32_t> idColumn(const Result& r, const char* column) {
    std::vector<std::uint32_t> ids;
    ids.reserve(r.size());
    for (const auto row : r) ids.push_back(row[column].as<std::uint32_t>());
    return ids;
}

// Count 3 gives "(?,?,?)", and count 0 gives "()".
std::string placeholderList(std::size_t count) {
    std::string text = "(";
    for (std::size_t i = 0; i < count; ++i) {
        if (i != 0) text += ',';
        text += '?';
    }
    text += ')';
    return text;
}

std::size_t charCount(std::string_view text) noexcept {
    std::size_t count = 0;
    for (const char c : text) {
        // Bytes of the form 10xxxxxx continue a sequence, so only ASCII and lead bytes are
        // counted: "é" takes two bytes and counts as 1.
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
    }
    return count;
}

bool isBlank(std::string_view text) noexcept {
    // An empty text is blank as well.
    return text.find_first_not_of(" \t\n\r") == std::string_view::npos;
}

}  // namespace mysql_util
