/*
 * Serves GET / by reading public/index.html on each request and replacing its first metadata
 * placeholder with a script carrying the app version and the server start time. A page without the
 * placeholder is sent unchanged.
 */
#include "ztlogin/src/api_home.h"

#include <chrono>
#include <fstream>
#include <sstream>

#include "web/app.h"
#include "ztlogin/src/fun_common.h"

namespace api_home {

namespace {

// Taken once at static initialization, so it marks when this process started, not when a request
// arrived.
const auto g_server_start = std::chrono::system_clock::now();

constexpr const char* kPagePath = "public/index.html";
constexpr std::string_view kPlaceholder = "<!-- SERVER_META_PLACEHOLDER -->";
constexpr const char* kVersion = "12.4.4";

long long serverStartMillis() {
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    const auto now = std::chrono::system_clock::now();
    // Now minus uptime gives back the start instant, both taken from one clock reading; e.g. now
    // 10,000 ms since epoch, 3,000 ms up, gives 7,000.
    return duration_cast<milliseconds>(now.time_since_epoch()).count() -
           duration_cast<milliseconds>(now - g_server_start).count();
}

}  // namespace

std::string insertServerMeta(std::string page, const std::string& version, long long start_ms) {
    const std::size_t at = page.find(kPlaceholder);
    if (at == std::string::npos) return page;
    const std::string script = "<script>window.__serverMeta__ = { version: \"" + version +
                               "\", startTime: " + std::to_string(start_ms) + " };</script>";
    // Only the first occurrence is replaced; any later placeholders stay in the page.
    return page.replace(at, kPlaceholder.size(), script);
}

void index(const web::HttpRequestPtr&, web::ResponseCallback&& callback) {
    // Read anew on every request, against the working directory.
    std::ifstream file(kPagePath, std::ios::binary);
    // A missing or unreadable file answers 404 in plain text instead of an empty page.
    if (!file) {
        auto response = web::HttpResponse::newHttpResponse(web::k404NotFound, web::CT_TEXT_PLAIN);
        response->setBody("index.html not found");
        callback(response);
        return;
    }
    std::ostringstream page;
    page << file.rdbuf();
    auto response = web::HttpResponse::newHttpResponse(web::k200OK, web::CT_TEXT_HTML);
    response->setBody(
        insertServerMeta(page.str(), g_fun_common->getAppVersion(kVersion), serverStartMillis()));
    callback(response);
}

void registerRoutes() {
    web::app().registerHandler("/", &index, {web::Get});
}

}  // namespace api_home
