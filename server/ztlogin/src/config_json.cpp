/*
 * Builds the HTTP framework's JSON configuration by filling a fixed template with values from
 * ztlogin.ini, server.ini and the already parsed mysql.ini, then writes it to a new file under
 * temp/. defaultConfigSources gathers the three inputs, buildConfigJsonText reads the two INI
 * files and substitutes every placeholder in one pass, and generateConfigJson writes the text
 * under a random ten-character name. String values are JSON-escaped before they go in; numbers and
 * booleans go in as bare text, in the places where the template leaves its placeholders unquoted.
 */
#include "ztlogin/src/config_json.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "config/shared_settings.h"
#include "console/ports.h"
#include "web/json_text.h"
#include "ztlogin/src/fun_common.h"
#include "ztlogin/src/fun_config.h"
#include "ztlogin/src/ini_file.h"

namespace {

// Quoted placeholders take escaped string contents. The unquoted ones (PORT, HTTPS, DB_PORT,
// DB_THREADS, DB_TIMEOUT, APP_THREADS) must take JSON literals, which to_string and the true/false
// choice supply.
constexpr std::string_view kTemplate = R"({
  "listeners": [
    {
      "address": "${ADDRESS}",
      "port": ${PORT},
      "https": ${HTTPS},
      "cert": "${CERT}",
      "key": "${KEY}"
    }
  ],
  "db_clients": [
    {
      "name": "mysql_client",
      "rdbms": "mysql",
      "host": "${DB_HOST}",
      "port": ${DB_PORT},
      "dbname": "${DB_NAME}",
      "user": "${DB_USER}",
      "passwd": "${DB_PASSWORD}",
      "is_fast": false,
      "connection_number": ${DB_THREADS},
      "client_encoding": "utf8",
      "charset": "${DB_CHARSET}",
      "timeout": ${DB_TIMEOUT},
      "ssl": false,
      "ssl_mode": "DISABLED"
    }
  ],
  "app": {
    "threads_num": ${APP_THREADS},
    "document_root": "./public",
    "upload_path": "/tmp",
    "file_types": ["gif", "png", "jpg", "jpeg", "webp", "js", "css", "html", "ico", "svg", "ttf", "woff",
                   "woff2", "eot", "otf", "txt", "json", "pdf", "zip", "rar", "7z", "doc", "docx", "xls",
                   "xlsx"],
    "static_files_cache_time": 60,
    "idle_connection_timeout": 120,
    "use_gzip": true,
    "use_sendfile": true,
    "client_max_body_size": "2M",
    "client_max_memory_body_size": "2M"
  }
})";

// The contents of a JSON string for the text.
std::string jsonEscaped(const std::string& text) {
    std::string out;
    web::appendJsonEscaped(text, out);
    return out;
}

// One pass over the template, so that a value holding a placeholder's text stays as it is.
std::string fillTemplate(std::string_view tmpl,
                         const std::vector<std::pair<std::string, std::string>>& values) {
    std::string out;
    std::size_t at = 0;
    while (at < tmpl.size()) {
        // A "${" with no later "}" ends the scan, and the remaining text, that "${" included, is
        // copied unchanged by the append after the loop.
        const std::size_t open = tmpl.find("${", at);
        if (open == std::string_view::npos) break;
        const std::size_t close = tmpl.find('}', open);
        if (close == std::string_view::npos) break;
        out.append(tmpl.substr(at, open - at));
        // The placeholder text keeps its "${" and "}", which is why the names in values carry them
        // too.
        const std::string_view placeholder = tmpl.substr(open, close - open + 1);
        bool replaced = false;
        for (const auto& [name, value] : values) {
            if (placeholder == name) {
                out += value;
                replaced = true;
                break;
            }
        }
        // An unknown placeholder is kept as written, so a ${FOO} in the template would reach the
        // JSON unchanged.
        if (!replaced) out.append(placeholder);
        // Scanning continues in the template, never in the output, so a password holding the text
        // ${PORT} is inserted literally and not expanded again.
        at = close + 1;
    }
    out.append(tmpl.substr(at));
    return out;
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// The reading of an INI file that exists and can be read, with the warnings of a missing or
// unreadable file. A malformed line or a key given twice with different values stops the start.
std::optional<zt::IniDocument> openIni(const std::string& path, bool warn_missing) {
    zt::IniReading reading = zt::readSharedIni(path);
    // Only ztlogin.ini warns when it is absent; server.ini is optional and its absence is silent.
    if (reading.state == zt::IniFileState::missing) {
        if (warn_missing)
            std::cerr << "Warning: " << path << " not found. Using default values." << std::endl;
        return std::nullopt;
    }
    if (reading.state == zt::IniFileState::unreadable) {
        std::cerr << "Warning: Failed to parse " << path << ". Using default values." << std::endl;
        return std::nullopt;
    }
    return std::move(reading.document);
}

}  // namespace

ConfigSources defaultConfigSources() {
    return {g_fun_common->getCurrentFilename("./config/ztlogin.ini"), g_fun_config->GetMysqlIni(),
            g_fun_common->getCurrentFilename("./config/server.ini")};
}

std::string buildConfigJsonText(const ConfigSources& sources) {
    std::string address = "0.0.0.0";
    // These defaults stand whenever ztlogin.ini is missing or unreadable, or a key is absent from
    // it.
    long port = IMSVR_LOGIN_PORT;
    bool https = false;
    std::string cert, key;
    long appThreads = 8;

    if (const auto ini = openIni(sources.ztlogin_ini, true)) {
        const std::string& path = sources.ztlogin_ini;
        address = ini->get("ztlogin", "addr", address);
        // Port 0 would listen on a port nobody chose.
        port = iniNumberOf(*ini, path, "ztlogin", "port", port, 1, 65535);
        // HTTPS is on for any nonzero number and also for a number too large to hold, so https=1
        // and https=99999999999999999999 both enable it. Any other reading leaves it off.
        const zt::IniInteger flag = zt::iniInteger(*ini, "ztlogin", "https");
        https = (flag.kind == zt::IniInteger::Kind::number && flag.value != 0) ||
                flag.kind == zt::IniInteger::Kind::out_of_range;
        cert = ini->get("ztlogin", "cert", cert);
        key = ini->get("ztlogin", "key", key);
    }
    if (const auto ini = openIni(sources.server_ini, false)) {
        // The range passed is all of int, so the worker count is bounded only by what an int
        // holds; without server.ini it stays 8.
        appThreads = iniNumberOf(*ini, sources.server_ini, "worker", "ztlogin", appThreads, INT_MIN, INT_MAX);
    }

    // The database values come from the settings' earlier reading of mysql.ini; the file is not
    // read again here.
    const tag_mysql_ini& db = sources.mysql;
    const std::vector<std::pair<std::string, std::string>> values = {
        {"${ADDRESS}", jsonEscaped(address)},
        {"${PORT}", std::to_string(port)},
        {"${HTTPS}", https ? "true" : "false"},
        {"${CERT}", jsonEscaped(cert)},
        {"${KEY}", jsonEscaped(key)},
        {"${DB_HOST}", jsonEscaped(db.host)},
        {"${DB_PORT}", std::to_string(db.port)},
        {"${DB_USER}", jsonEscaped(db.user)},
        {"${DB_PASSWORD}", jsonEscaped(db.password)},
        {"${DB_NAME}", jsonEscaped(db.dbname)},
        {"${DB_CHARSET}", jsonEscaped(db.charset)},
        {"${DB_THREADS}", std::to_string(db.threads)},
        {"${DB_TIMEOUT}", std::to_string(db.timeout)},
        {"${APP_THREADS}", std::to_string(appThreads)},
    };
    return fillTemplate(kTemplate, values);
}

std::string generateConfigJson() {
    // The files are written in the base directory's temp/, resolved the same way as the config
    // files.
    const std::string tempDir = g_fun_common->getCurrentFilename("./temp");
    // The service user's alone: the downloads there hold users' history.
    if (!exists(tempDir)) ::mkdir(tempDir.c_str(), 0700);
    // The name has ten characters from 62 symbols. O_EXCL makes a name that is already taken fail
    // the open, and the start then throws instead of overwriting.
    const std::string path = tempDir + "/" + g_fun_common->getRandString(10) + ".json";
    const std::string text = buildConfigJsonText(defaultConfigSources());

    // Owner only from the first byte on: the file holds the database password. A fresh file only, never
    // one that someone placed under the name beforehand.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw std::runtime_error("Failed to create output JSON file: " + path);
    ::fchmod(fd, 0600);
    std::size_t written = 0;
    // write may store fewer bytes than asked, so the loop resumes from the count written so far
    // until the whole text is out.
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        // A return of 0 is treated like an error, so the loop cannot spin without making progress.
        if (n <= 0) {
            // A full disk: the start fails, and each try would leave one more file behind.
            ::close(fd);
            ::unlink(path.c_str());
            throw std::runtime_error("Failed to create output JSON file: " + path);
        }
        written += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return path;
}
