/*
 * Kernel entry point: it prints usage and returns 0 when asked, returns 1 on a configuration error
 * or a failed global init, and otherwise returns what the epoll server returns.
 */
#include <iostream>

#include "console/console.h"
#include "ztkernel/kernel_config.h"
#include "ztkernel/kernel_main.h"
#include "ztkernel/signals.h"

int main(int argc, char* argv[]) {
    if (console::detect_usage_params(argc, argv, console::kKernelWording)) return 0;
    install_signal_handlers();
    KernelSettings settings;
    try {
        settings = read_kernel_settings();
    } catch (const zt::ConfigError& e) {
        std::cerr << "Error: " << e.what() << std::endl;
        return 1;
    }
    if (!init_globals(settings)) return 1;
    return startEPOLLServer(settings.port, settings.worker_limit);
}
