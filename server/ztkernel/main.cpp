#include "console/console.h"
#include "ztkernel/kernel_config.h"
#include "ztkernel/kernel_main.h"
#include "ztkernel/signals.h"

int main(int argc, char* argv[]) {
    if (console::detect_usage_params(argc, argv, console::kKernelWording)) return 0;
    install_signal_handlers();
    if (!init_globals()) return 1;
    return startEPOLLServer(effective_port(read_port()));
}
