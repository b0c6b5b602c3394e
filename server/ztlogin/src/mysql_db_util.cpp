#include "ztlogin/src/mysql_db_util.h"

#include "web/log.h"

namespace mysql_util {

namespace {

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
    if (error == nullptr) {
        w.problem = noClientText();
        return w;
    }
    w.state = error->mayHaveRun() ? Written::State::unknown : Written::State::refused;
    w.settled = error->settled();
    w.error_code = error->errorCode();
    w.problem = errorText(*error);
    return w;
}

std::vector<std::uint32_t> idColumn(const Result& r, const char* column) {
    std::vector<std::uint32_t> ids;
    ids.reserve(r.size());
    for (const auto row : r) ids.push_back(row[column].as<std::uint32_t>());
    return ids;
}

std::string placeholderList(std::size_t count) {
    std::string text = "(";
    for (std::size_t i = 0; i < count; ++i) {
        if (i != 0) text += ',';
        text += '?';
    }
    text += ')';
    return text;
}

bool isBlank(std::string_view text) noexcept {
    return text.find_first_not_of(" \t\n\r") == std::string_view::npos;
}

}  // namespace mysql_util
