// Default ports of the suite, each named once; every program takes its defaults from here (header
// only, so programs that do not link the console helpers may include it too).
#pragma once

inline constexpr int IMSVR_MYSQL_PORT = 6306;
inline constexpr int IMSVR_LOGIN_PORT = 6800;
inline constexpr int IMSVR_KERNEL_PORT = 6866;
inline constexpr int IMSVR_DATA_PORT = 6888;
inline constexpr int IMSVR_PUSH_PORT = 6811;      // the push service beside ztlogin
inline constexpr int IMSVR_REPEATER_PORT = 6898;  // ztrepeater's listener
