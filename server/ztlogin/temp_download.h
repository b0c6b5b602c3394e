// The one-shot download route /temp/(.*): serves a file of the working directory's temp directory;
// file-mode ".dat" files go as attachments and are removed 0.5 s after they were handed over.
#pragma once

#include <cstddef>
#include <string>

#include "web/http.h"

inline constexpr double kDownloadRemovalDelaySeconds = 0.5;
// File-mode downloads that nobody fetched are removed once this old, so callers cannot fill the disk.
inline constexpr double kUnfetchedDownloadMaxAgeSeconds = 3600;

// False for a name that could leave temp/ or reach a file that is not meant for download.
bool isServableTempName(const std::string& name);

// What a request does with a one-shot file: a GET fetches it, and so uses it up; a HEAD (a link
// checker, a download manager asking for the size) only looks at it.
enum class TempDownloadUse { fetch, look };

// Answers as a GET would be answered; only `fetch` schedules the removal of a ".dat" file.
void handleTempDownload(const web::HttpRequestPtr& req, web::ResponseCallback&& callback,
                        const std::string& name, TempDownloadUse use = TempDownloadUse::fetch);

// Removes the ".dat" files of `dir` (not of its subdirectories) last written `max_age_seconds` or
// more ago; returns how many went.
std::size_t removeStaleDownloads(const std::string& dir, double max_age_seconds);

// Sweeps `dir` now and then periodically on the main loop, often enough that no file outlives its
// age by more than a quarter of it (and at least every 10 minutes).
void startStaleDownloadSweep(const std::string& dir, double max_age_seconds);
