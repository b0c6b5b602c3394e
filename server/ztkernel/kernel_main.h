// The start-up steps of ztkernel: globals, configuration, identity file, the server and the wait.
#pragma once

// Prints the banner, creates the process-wide objects and loads the configuration; false when
// start-up cannot go on.
#include "ztkernel/kernel_config.h"

bool init_globals(const KernelSettings& settings);
bool load_server_config(const KernelSettings& settings);
// Creates and starts the server on the port and waits for a stop signal, then lets the queued output
// go out (bounded) and ends the process with 0; a start that cannot listen says why and returns 1.
int startEPOLLServer(int port, int worker_limit);
