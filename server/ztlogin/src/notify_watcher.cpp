/*
 * Turns INI files dropped into a directory into user or department notifications sent through a
 * TCP client, and removes each file afterwards. Tnotify_watcher starts the file watch first and
 * then lists the files already present. Both sources go through handle(), whose in_hand set,
 * guarded by the mutex, keeps one name from being processed twice at once before handleNewIniFile
 * reads it. setupFileWatcher makes the process's single watcher through a function-local static.
 */
#include "ztlogin/src/notify_watcher.h"

#include <INIReader.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <system_error>
#include <vector>

#include "web/log.h"
#include "ztlogin/src/ini_file.h"
#include "ztlogin/src/tcp_client.h"

namespace {

bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A missing key reads as 0; callers narrow the result further for operate and order.
uint32_t readU32(const INIReader& ini, const std::string& section, const std::string& key) {
    return static_cast<uint32_t>(ini.GetInteger(section, key, 0));
}

}  // namespace

void handleNewIniFile(const std::string& path, Ttcp_client& client) {
    const INIReader ini(path);
    // A negative result means the file could not be read at all; it is still removed, so it is not
    // met again.
    if (ini.ParseError() < 0) {
        std::cerr << "Failed to parse ini file: " << path << std::endl;
        std::remove(path.c_str());
        return;
    }
    if (ini.ParseError() > 0) {
        // The keys that parsed are used all the same; the line says what was left out.
        web::logWarn("Notify file " + path + ": line " + std::to_string(ini.ParseError()) +
                     " is no key=value line and is skipped: " + iniLine(path, ini.ParseError()));
    }
    // A [user] section wins when both are present; the [dept] section is then ignored.
    if (ini.HasSection("user")) {
        client.newUserNotify(static_cast<uint8_t>(readU32(ini, "user", "operate")),
                             readU32(ini, "user", "uid"), readU32(ini, "user", "did"),
                             ini.Get("user", "name", ""), ini.Get("user", "show", ""),
                             static_cast<uint16_t>(readU32(ini, "user", "order")));
    } else if (ini.HasSection("dept")) {
        client.newDeptNotify(static_cast<uint8_t>(readU32(ini, "dept", "operate")),
                             readU32(ini, "dept", "did"), readU32(ini, "dept", "pid"),
                             ini.Get("dept", "name", ""),
                             static_cast<uint16_t>(readU32(ini, "dept", "order")));
    } else {
        web::logWarn("Notify file " + path +
                     " has neither a [user] nor a [dept] section: removed, nothing sent");
    }
    std::remove(path.c_str());
}

void handleNewIniFile(const std::string& path) {
    // Without a TCP client the file is removed unread and no notification is made.
    if (g_tcp_client != nullptr) {
        handleNewIniFile(path, *g_tcp_client);
    } else {
        std::remove(path.c_str());
    }
}

Tnotify_watcher::Tnotify_watcher(const std::string& directory, Ttcp_client& client)
    : directory(directory), client(client) {
    watch = std::make_unique<filewatch::FileWatch>(
        directory, [this](const std::string& name, filewatch::Event event) {
            // Only added files ending in ".ini" count, so the watch ignores this code's own
            // removal of handled files.
            if (event != filewatch::Event::added || !endsWith(name, ".ini")) return;
            handle(name);
        });
    // Listed once the watch is up, so that no file falls between the two; one that both report is
    // handled once. A listed file is read at once, as a reported one is: its writer is taken to have
    // finished it while nothing watched.
    std::vector<std::string> present;
    std::error_code ec;
    // A directory that cannot be listed sets ec and gives an empty loop rather than throwing.
    for (const auto& entry : std::filesystem::directory_iterator(directory, ec)) {
        const std::string name = entry.path().filename().string();
        std::error_code type_ec;
        if (endsWith(name, ".ini") && entry.is_regular_file(type_ec)) present.push_back(name);
    }
    // Sorted, so leftover files are handled in name order.
    std::sort(present.begin(), present.end());
    for (const std::string& name : present) handle(name);
}

void Tnotify_watcher::handle(const std::string& name) {
    {
        const zt::MutexLock lock(mutex_);
        // The name is already being processed by the other source; this call leaves it to that
        // one.
        if (!in_hand.insert(name).second) return;
    }
    const std::string path = directory + "/" + name;
    // Gone: the other report of the same file was handled first.
    std::error_code ec;
    // Read outside the lock, so the watch thread and the constructor do not hold each other up
    // while a file is sent.
    if (std::filesystem::exists(path, ec)) handleNewIniFile(path, client);
    const zt::MutexLock lock(mutex_);
    in_hand.erase(name);
}

void setupFileWatcher(const std::string& directory) {
    // The lambda runs only on the first call: a later call with another directory keeps the first
    // watcher, and a null g_tcp_client on that first call means no watcher ever.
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
