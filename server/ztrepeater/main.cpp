// ztrepeater: pairs remote-desktop servers and viewers that connect to it and relays their streams.
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "ztrepeater/rpt_mode_agent.h"
#include "ztrepeater/rpt_node_list.h"
#include "ztrepeater/ztrepeater.h"

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // A peer that resets its connection must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGINT, sigint_interrupt);
    std::signal(SIGUSR2, signal_exit);
    // Read before any thread starts: a port that is refused ends the process here.
    const int port = getPort();

    rpt_node_list = new Trpt_node_list();
    rpt_mode_agent = new Trpt_mode_agent(*rpt_node_list);

    rpt_node_list->Clean_list();
    rpt_node_list->Start_cleaupthread();
    rpt_mode_agent->Start_agent_listenerThread(port);
    std::printf("\n\nZeltra Remote Desktop Repeater Port: %d\n\n", port);

    for (;;) {
        Sleep(2000);
        if (stop_requested()) {
            rpt_mode_agent->Stop_agent_listenerThread();
            rpt_node_list->Stop_cleaupthread();
            std::fflush(stdout);
            // Waiting and relay threads may still run on the service objects; end without teardown.
            _exit(0);
        }
    }
}
