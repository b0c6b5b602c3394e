#include "ztkernel/presence_journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>

namespace {

int open_for_append(const std::string& path) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

bool write_all(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

PresenceJournal::~PresenceJournal() {
    if (fd_ >= 0) ::close(fd_);
}

void PresenceJournal::open(const std::string& path) {
    path_ = path;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        // A line cut short by the crash, or anything else that is not a uid, names nobody.
        char* end = nullptr;
        const unsigned long uid = std::strtoul(line.c_str(), &end, 10);
        if (end != line.c_str() && *end == '\0' && uid != 0 && uid <= UINT32_MAX)
            uids_.insert(static_cast<uint32_t>(uid));
    }
    fd_ = open_for_append(path);
    if (fd_ < 0)
        std::cerr << "Warning: cannot write " << path << " (" << std::strerror(errno)
                  << "); users online at a crash stay online in ztlogin" << std::endl;
}

void PresenceJournal::note(uint32_t uid) {
    if (uid == 0 || !uids_.insert(uid).second) return;
    append(uid);
}

void PresenceJournal::append(uint32_t uid) {
    // Written before the row can be: a crash right after the row was written still finds the uid.
    if (fd_ >= 0) write_all(fd_, std::to_string(uid) + "\n");
}

void PresenceJournal::reset(const std::vector<uint32_t>& uids) {
    uids_.clear();
    std::string text;
    for (const uint32_t uid : uids) {
        if (uid == 0 || !uids_.insert(uid).second) continue;
        text += std::to_string(uid);
        text += '\n';
    }
    if (path_.empty() || fd_ < 0) return;
    // Replaced whole, so that a crash in between leaves the old file or the new one.
    const std::string temp = path_ + ".tmp";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const bool written = write_all(fd, text);
    ::close(fd);
    if (!written || std::rename(temp.c_str(), path_.c_str()) != 0) {
        ::unlink(temp.c_str());
        return;
    }
    const int fresh = open_for_append(path_);
    if (fresh < 0) return;
    ::close(fd_);
    fd_ = fresh;
}
