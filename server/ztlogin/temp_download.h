// The one-shot download route /temp/(.*): serves a file of the working directory's temp directory;
// file-mode ".dat" files go as attachments and are removed 0.5 s after they were handed over.
#pragma once

#include <string>

#include "web/http.h"

inline constexpr double kDownloadRemovalDelaySeconds = 0.5;

// False for a name that could leave temp/ or reach a file that is not meant for download.
bool isServableTempName(const std::string& name);

void handleTempDownload(const web::HttpRequestPtr& req, web::ResponseCallback&& callback,
                        const std::string& name);
