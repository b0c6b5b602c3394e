// The process-wide objects of ztprocess, created by main.
#pragma once

#include <memory>

#include "ztprocess/sys_daemon.h"
#include "ztprocess/sys_log.h"
#include "ztprocess/sys_path.h"

extern std::unique_ptr<Tsys_path> g_sys_path;
extern std::unique_ptr<Tsys_log> g_sys_log;
extern std::unique_ptr<Tsys_daemon> g_sys_daemon;
