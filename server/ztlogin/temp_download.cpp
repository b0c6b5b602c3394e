/*
 * Serves files from temp/ after checking that the name cannot leave that directory or reach a
 * .json file. It sends .dat files as attachments and, on a fetch, deletes each one shortly after
 * the response is handed over. A periodic sweep on the main loop deletes .dat files that nobody
 * fetched once they reach a given age.
 */
#include "ztlogin/temp_download.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "web/app.h"

namespace {

bool isRegularFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool endsWith(const std::string& text, std::string_view suffix) {
    return text.ends_with(suffix);
}

// Only the text is lowered, so the suffix must be given in lower case.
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
                        const std::string& name, TempDownloadUse use) {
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
    // Anything other than a successfully opened .dat file is answered with the file response as it
    // stands.
    if (!endsWith(path, ".dat") || response->statusCode() != web::k200OK) {
        callback(response);
        return;
    }
    response->setContentTypeCode(web::CT_APPLICATION_OCTET_STREAM);
    const std::size_t slash = path.find_last_of("/\\");
    // Names the download after the last path component, e.g. temp/sub/r.dat gives r.dat.
    response->addHeader("Content-Disposition", "attachment; filename=\"" + path.substr(slash + 1) + "\"");
    callback(response);
    if (use != TempDownloadUse::fetch) return;
    web::app().getLoop()->runAfter(kDownloadRemovalDelaySeconds, [path] {
        // The file may already be gone by the time this runs, e.g. taken by the sweep, hence the
        // check.
        if (isRegularFile(path)) std::remove(path.c_str());
    });
}

std::size_t removeStaleDownloads(const std::string& dir, double max_age_seconds) {
    namespace fs = std::filesystem;
    // Files last written at or before now minus the age are removed.
    const auto limit =
        fs::file_time_type::clock::now() - std::chrono::duration_cast<fs::file_time_type::duration>(
                                               std::chrono::duration<double>(max_age_seconds));
    std::size_t removed = 0;
    std::error_code ec;
    // An error while listing ends the sweep. An error on one entry only skips that entry, because
    // the next increment resets ec on success.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& path = it->path();
        if (path.extension() != ".dat" || !it->is_regular_file(ec)) continue;
        const auto written = fs::last_write_time(path, ec);
        if (ec || written > limit) continue;
        if (fs::remove(path, ec)) ++removed;
    }
    return removed;
}

void startStaleDownloadSweep(const std::string& dir, double max_age_seconds) {
    constexpr double kLongestInterval = 600;
    constexpr double kShortestInterval = 1;
    removeStaleDownloads(dir, max_age_seconds);
    // A quarter of the age, clamped to 1 to 600 seconds: an age of 3600 gives 600, and an age of 2
    // gives 1.
    const double interval = std::clamp(max_age_seconds / 4, kShortestInterval, kLongestInterval);
    web::app().getLoop()->runEvery(interval,
                                   [dir, max_age_seconds] { removeStaleDownloads(dir, max_age_seconds); });
}
