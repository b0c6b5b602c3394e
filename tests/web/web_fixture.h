// One server of the framework layer for the whole test program, and requests to it with the raw
// HTTP client of the shared toolbox.
#pragma once

#include <cstdint>
#include <string>

#include "http_client.h"

namespace webtest {

using RawResponse = zt::test::HttpAnswer;
using RawConnection = zt::test::HttpConnection;

// Port of the shared test server (started on first use, stopped at program end).
std::uint16_t serverPort();
// Its document root.
const std::string& documentRoot();

// One request on a fresh connection.
RawResponse request(const std::string& bytes);
RawResponse get(const std::string& target, const std::string& extraHeaders = "");

std::string gunzip(const std::string& data);

}  // namespace webtest
