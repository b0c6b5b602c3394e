/*
 * Builds connection settings for the test databases and loads the schema from the .sql files in
 * the db directory of the source tree. dbConfig fills one connection config, and loadSchema runs
 * each file's statements through it. createSchemaDatabase creates the database first, then loads
 * the schema into it.
 */
#include "db_config.h"

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <vector>

#include "child_process.h"

namespace fs = std::filesystem;

namespace zt::test {

web::orm::DbConfig dbConfig(const DbSettings& settings, const std::string& name, const std::string& dbname,
                            std::size_t connections, double timeout) {
    web::orm::DbConfig c;
    c.name = name;
    c.host = settings.host;
    c.port = settings.port;
    c.dbname = dbname;
    c.user = settings.user;
    c.passwd = settings.password;
    c.characterSet = "utf8mb4";
    c.connectionNumber = connections;
    c.timeout = timeout;
    return c;
}

void loadSchema(const DbSettings& settings, const std::string& database) {
    const auto admin = web::orm::DbClient::newMysqlClient(dbConfig(settings, "schema", database));
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(fs::path(sourceDir()) / "db"))
        if (entry.path().extension() == ".sql") files.push_back(entry.path());
    // Files run in the order of their paths, so the file names decide which schema file loads
    // first.
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) {
        std::string text;
        std::istringstream lines(readFile(file));
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("--", 0) != 0) text += line + "\n";
        std::size_t start = 0;
        // Statements are cut at every ';', and any text after the last one is not run.
        for (std::size_t end; (end = text.find(';', start)) != std::string::npos; start = end + 1) {
            const std::string statement = text.substr(start, end - start);
            // Pieces with only whitespace, such as what lies between two adjacent semicolons, are
            // skipped.
            if (statement.find_first_not_of(" \t\r\n") != std::string::npos) admin->execSqlSync(statement);
        }
    }
}

bool createSchemaDatabase(const DbSettings& settings, const std::string& name) {
    try {
        // No dbname is given because the database about to be created does not exist yet.
        const auto admin = web::orm::DbClient::newMysqlClient(dbConfig(settings, "schema", ""));
        admin->execSqlSync("CREATE DATABASE `" + name + "` CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci");
        loadSchema(settings, name);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace zt::test
