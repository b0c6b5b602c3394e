/*
 * Reads the database client's name from a JSON configuration file, looks that client up in the
 * framework and checks it with a blocking query. initFromJson must run first: until it does,
 * client_name is empty and testDatabaseConnection reports failure without asking the database.
 */
#include "ztlogin/src/mysql_parent.h"

#include <json/reader.h>
#include <json/value.h>

#include <fstream>
#include <iostream>
#include <stdexcept>

#include "web/app.h"

void Tmysql_parent::initFromJson(const std::string& path) {
    std::ifstream file(path);
    if (!file) throw std::runtime_error("Can not open config.conf" + path);
    Json::CharReaderBuilder builder;
    Json::Value root;
    std::string errors;
    if (!Json::parseFromStream(builder, file, &root, &errors)) {
        throw std::runtime_error("Parse config.conf failed." + errors);
    }
    if (root.isObject() && root.isMember("db_clients")) {
        const Json::Value& clients = root["db_clients"];
        // Only the first db_clients entry counts; an entry without "name", or an empty array,
        // falls through to the throw below.
        if (clients.isArray() && !clients.empty() && clients[0].isObject() && clients[0].isMember("name")) {
            client_name = clients[0]["name"].asString();
            return;
        }
    }
    throw std::runtime_error("Can not find database configuration.");
}

web::orm::DbClientPtr Tmysql_parent::getDbClient() const {
    return web::app().getDbClient(client_name);
}

bool Tmysql_parent::testDatabaseConnection() const {
    if (client_name.empty()) {
        std::cout << "Database client name has no configured" << std::flush;
        return false;
    }
    try {
        const auto client = getDbClient();
        // An unknown name gives an empty pointer, turned into an exception so the catch reports it
        // as it reports a failed query.
        if (!client) throw std::runtime_error("no database client named " + client_name);
        client->execSqlSync("SELECT 1");
        std::cout << "Database Connected." << std::flush;
        return true;
    } catch (const std::exception& e) {
        std::cerr << "Database Connection failed: " << e.what() << std::flush;
        return false;
    }
}
