// The process-wide objects of ztprocess, created by main.
#pragma once

#include <memory>

#include "sys_daemon.h"
#include "sys_log.h"
#include "sys_path.h"

extern std::unique_ptr<Tsys_path> g_sys_path;
extern std::unique_ptr<Tsys_log> g_sys_log;
extern std::unique_ptr<Tsys_daemon> g_sys_daemon;
