#include "temp_download.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdio>

#include "web/app.h"

namespace {

bool isRegularFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool endsWith(const std::string& text, std::string_view suffix) {
    return text.ends_with(suffix);
}

bool endsWithNoCase(const std::string& text, std::string_view suffix) {
    if (text.size() < suffix.size()) return false;
    for (std::size_t i = 0; i < suffix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[text.size() - suffix.size() + i])) != suffix[i])
            return false;
    }
    return true;
}

}  // namespace

bool isServableTempName(const std::string& name) {
    if (name.empty() || name.front() == '/' || name.find('\0') != std::string::npos) return false;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find_first_of("/\\", start);
        if (end == std::string::npos) end = name.size();
        if (name.compare(start, end - start, "..") == 0 && end - start == 2) return false;
        start = end + 1;
    }
    // The generated framework configuration lives here for a moment and holds the database password.
    return !endsWithNoCase(name, ".json");
}

void handleTempDownload(const web::HttpRequestPtr&, web::ResponseCallback&& callback,
                        const std::string& name) {
    if (!isServableTempName(name)) {
        callback(web::HttpResponse::newNotFoundResponse());
        return;
    }
    const std::string path = "temp/" + name;
    if (!isRegularFile(path)) {
        callback(web::HttpResponse::newNotFoundResponse());
        return;
    }
    auto response = web::HttpResponse::newFileResponse(path);
    if (!endsWith(path, ".dat") || response->statusCode() != web::k200OK) {
        callback(response);
        return;
    }
    response->setContentTypeCode(web::CT_APPLICATION_OCTET_STREAM);
    const std::size_t slash = path.find_last_of("/\\");
    response->addHeader("Content-Disposition", "attachment; filename=\"" + path.substr(slash + 1) + "\"");
    callback(response);
    web::app().getLoop()->runAfter(kDownloadRemovalDelaySeconds, [path] {
        if (isRegularFile(path)) std::remove(path.c_str());
    });
}
