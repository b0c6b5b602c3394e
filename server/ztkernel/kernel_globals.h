// The kernel's process-wide objects: created once at start-up, never freed, only borrowed.
#pragma once

class EPOLLServer;
class Tfun_parser;

extern Tfun_parser* g_fun_parser;
extern EPOLLServer* g_epoll_server;
