// The kernel's process-wide objects: created once at start-up, never freed, only borrowed.
#pragma once

class EPOLLServer;
class Tfun_parser;
class Tlst_cleanup;
class Tlst_group;
class Tlst_user;
class Tlst_worker;
class Tsta_cache;

extern Tsta_cache* g_sta_cache;
extern Tlst_user* g_lst_user;
extern Tlst_group* g_lst_group;
extern Tlst_worker* g_lst_worker;
extern Tfun_parser* g_fun_parser;
extern Tlst_cleanup* g_lst_cleanup;
extern EPOLLServer* g_epoll_server;
