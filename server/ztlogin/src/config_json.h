// Generation of the HTTP framework's configuration from the installation's INI files: a JSON file
// under temp/, readable by its owner only (it holds the database password), deleted after loading.
#pragma once

#include <string>

// Writes the file and returns its full path; throws std::runtime_error when it cannot be created.
std::string generateConfigJson();

// The three INI files the configuration is filled from.
struct ConfigSources {
    std::string ztlogin_ini;
    std::string mysql_ini;
    std::string server_ini;
};

// The files of the base directory's config/.
ConfigSources defaultConfigSources();

// The template filled with the INI files' values; the text generateConfigJson writes.
std::string buildConfigJsonText(const ConfigSources& sources);
