// What the controllers share around a request besides their replies: the body guard, which takes the
// request record from a body that is one JSON object or names the route's refusal, and the deferral of
// a callback handler's work onto the main loop.
#pragma once

#include <json/value.h>

#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "web/http.h"

// Deferring handlers leave their work to the main loop this much later: the I/O loop that read the
// request is free at once, and the main loop runs the deferred work of every route one task at a time.
inline constexpr double kDeferSeconds = 0.02;

// Runs the work on the main loop kDeferSeconds from now.
void deferToMainLoop(std::function<void()> work);

// How a route answers a request whose body holds no JSON object.
enum class BodyRefusal {
    invalid_json,  // status 400, text/plain, "Invalid JSON"
    empty_400,     // status 400, text/plain, no text: the edit, view and group routes
};

web::HttpResponsePtr refusalResponse(BodyRefusal refusal);

// The log line of a write that was refused or whose outcome is unknown: the route, the ids it acted
// on (never the content) and the database's error text.
void logNotWritten(const char* route, const std::string& ids, const std::string& problem);

// The request record taken from the body, or the route's refusal of the body.
template <typename Record>
class BodyRead {
  public:
    explicit BodyRead(Record record) : record_(std::move(record)) {}
    explicit BodyRead(BodyRefusal refusal) : refusal_(refusal) {}

    explicit operator bool() const { return record_.has_value(); }
    Record& operator*() { return *record_; }
    const Record& operator*() const { return *record_; }
    Record* operator->() { return &*record_; }
    const Record* operator->() const { return &*record_; }
    // The reply to send when there is no record.
    web::HttpResponsePtr refusal() const { return refusalResponse(refusal_); }

  private:
    std::optional<Record> record_;
    BodyRefusal refusal_ = BodyRefusal::invalid_json;
};

// The one place a route takes its body: `read` turns the JSON object into the request record. Throws as
// the readers do for a member that cannot be converted.
template <typename Reader>
auto takeBody(const web::HttpRequest& req, Reader&& read, BodyRefusal refusal = BodyRefusal::invalid_json)
    -> BodyRead<std::invoke_result_t<Reader, const Json::Value&>> {
    using Record = std::invoke_result_t<Reader, const Json::Value&>;
    const auto json = req.jsonObject();
    if (!json) return BodyRead<Record>(refusal);
    return BodyRead<Record>(std::invoke(std::forward<Reader>(read), std::as_const(*json)));
}
