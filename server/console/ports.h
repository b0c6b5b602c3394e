// Default ports of the suite; the defaults named by the programs are these values.
#pragma once

inline constexpr int IMSVR_MYSQL_PORT = 6306;
inline constexpr int IMSVR_LOGIN_PORT = 6800;
inline constexpr int IMSVR_KERNEL_PORT = 6866;
inline constexpr int IMSVR_DATA_PORT = 6888;
