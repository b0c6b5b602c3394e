// The server key shared by ztlogin, ztkernel and the push service: a setting of the installation,
// config/server.ini [security] server_key, 32 hexadecimal digits. Read once at start.
#pragma once

#include <string>

// The key of the file, or an empty text with `problem` saying why there is none.
std::string readServerKey(const std::string& ini_path, std::string& problem);

// The key in use; empty until setServerKey, or when the installation has none.
const std::string& serverKey();
// Called once by main before any other thread uses the key.
void setServerKey(std::string key);
