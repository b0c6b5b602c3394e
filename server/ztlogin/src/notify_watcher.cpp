#include "ztlogin/src/notify_watcher.h"

#include <INIReader.h>

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <system_error>

#include "ztlogin/src/tcp_client.h"

namespace {

bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

uint32_t readU32(const INIReader& ini, const std::string& section, const std::string& key) {
    return static_cast<uint32_t>(ini.GetInteger(section, key, 0));
}

}  // namespace

void handleNewIniFile(const std::string& path, Ttcp_client& client) {
    const INIReader ini(path);
    if (ini.ParseError() < 0) {
        std::cerr << "Failed to parse ini file: " << path << std::endl;
    } else if (ini.HasSection("user")) {
        client.newUserNotify(static_cast<uint8_t>(readU32(ini, "user", "operate")),
                             readU32(ini, "user", "uid"), readU32(ini, "user", "did"),
                             ini.Get("user", "name", ""), ini.Get("user", "show", ""),
                             static_cast<uint16_t>(readU32(ini, "user", "order")));
    } else if (ini.HasSection("dept")) {
        client.newDeptNotify(static_cast<uint8_t>(readU32(ini, "dept", "operate")),
                             readU32(ini, "dept", "did"), readU32(ini, "dept", "pid"),
                             ini.Get("dept", "name", ""),
                             static_cast<uint16_t>(readU32(ini, "dept", "order")));
    }
    std::remove(path.c_str());
}

void handleNewIniFile(const std::string& path) {
    if (g_tcp_client != nullptr) {
        handleNewIniFile(path, *g_tcp_client);
    } else {
        std::remove(path.c_str());
    }
}

Tnotify_watcher::Tnotify_watcher(const std::string& directory, Ttcp_client& client) {
    watch = std::make_unique<filewatch::FileWatch>(
        directory, [directory, &client](const std::string& name, filewatch::Event event) {
            if (event != filewatch::Event::added || !endsWith(name, ".ini")) return;
            handleNewIniFile(directory + "/" + name, client);
        });
}

void setupFileWatcher(const std::string& directory) {
    static const std::unique_ptr<Tnotify_watcher> watcher = [&]() -> std::unique_ptr<Tnotify_watcher> {
        if (g_tcp_client == nullptr) return nullptr;
        try {
            return std::make_unique<Tnotify_watcher>(directory, *g_tcp_client);
        } catch (const std::system_error& e) {
            std::cerr << "Failed to watch " << directory << ": " << e.what() << std::endl;
            return nullptr;
        }
    }();
}
