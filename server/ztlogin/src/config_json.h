// Generation of the HTTP framework's configuration from the installation's INI files: a JSON file
// under temp/, readable by its owner only (it holds the database password), deleted after loading.
#pragma once

#include <string>

#include "ztlogin/src/mysql_ini.h"

// Writes the file and returns its full path; throws std::runtime_error when it cannot be created.
std::string generateConfigJson();

// What the configuration is filled from: two INI files and the reading of config/mysql.ini that
// the settings hold.
struct ConfigSources {
    std::string ztlogin_ini;
    tag_mysql_ini mysql;
    std::string server_ini;
};

// The files of the base directory's config/ and the settings' reading of mysql.ini.
ConfigSources defaultConfigSources();

// The template filled with the INI files' values; the text generateConfigJson writes.
std::string buildConfigJsonText(const ConfigSources& sources);
