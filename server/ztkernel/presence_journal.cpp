#include "ztkernel/presence_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string_view>

namespace {

// A line names one uid, added ("123") or removed ("-123"); a longer one is none of ours and is
// skipped without being kept.
constexpr size_t kMaxLine = 16;
// Millions of users fit; what lies beyond was not written by the kernel, and reading it would
// only hold the start up.
constexpr off_t kMaxFileBytes = off_t{64} << 20;
// Removal lines the file may carry beyond twice the live set before it is written afresh.
constexpr size_t kRewriteSlack = 4096;

struct Line {
    uint32_t uid = 0;
    bool removed = false;
};

std::optional<Line> parse_line(std::string_view text) {
    Line line;
    if (!text.empty() && text.front() == '-') {
        line.removed = true;
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
        if (value > UINT32_MAX) return std::nullopt;
    }
    if (value == 0) return std::nullopt;
    line.uid = static_cast<uint32_t>(value);
    return line;
}

// Never through a link, never anything but a regular file (a device or a pipe would hand out
// bytes without end), never waiting for a writer.
int open_regular(const std::string& path, int flags, mode_t mode = 0) {
    const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

int open_for_append(const std::string& path) {
    return open_regular(path, O_WRONLY | O_CREAT | O_APPEND, 0600);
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

void warn(const std::string& path, const std::string& what) {
    std::cerr << "Warning: " << path << ": " << what << std::endl;
}

}  // namespace

PresenceJournal::~PresenceJournal() {
    if (fd_ >= 0) ::close(fd_);
}

void PresenceJournal::open(const std::string& path) {
    path_ = path;
    const int in = open_regular(path, O_RDONLY);
    if (in < 0 && errno != ENOENT)
        warn(path, errno == ELOOP || errno == EINVAL
                       ? "not a regular file; not read"
                       : std::string("cannot be read (") + std::strerror(errno) + ")");
    size_t skipped = 0;
    bool cut = false;
    if (in >= 0) {
        std::string line;
        bool overlong = false;
        const auto finish = [&] {
            const auto parsed = overlong ? std::nullopt : parse_line(line);
            if (!parsed) {
                if (overlong || !line.empty()) ++skipped;
            } else if (parsed->removed) {
                uids_.erase(parsed->uid);
            } else {
                uids_.try_emplace(parsed->uid, 0);
            }
            ++lines_;
            line.clear();
            overlong = false;
        };
        char buffer[65536];
        off_t total = 0;
        for (;;) {
            const ssize_t n = ::read(in, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            total += n;
            for (ssize_t i = 0; i < n; ++i) {
                if (buffer[i] == '\n') {
                    finish();
                } else if (line.size() < kMaxLine) {
                    line.push_back(buffer[i]);
                } else {
                    overlong = true;
                }
            }
            if (total >= kMaxFileBytes) {
                cut = true;
                break;
            }
        }
        // A last line without its break was cut short by a crash: it names nobody for sure.
        if (overlong || !line.empty()) ++skipped;
        ::close(in);
    }
    if (skipped != 0) warn(path, "skipped " + std::to_string(skipped) + " lines that name no user");
    if (cut) warn(path, "skipped all beyond the first " + std::to_string(kMaxFileBytes) + " bytes");
    rewrite();
    if (fd_ < 0)
        std::cerr << "Warning: cannot write " << path << " (" << std::strerror(errno)
                  << "); users online at a crash stay online in ztlogin" << std::endl;
}

void PresenceJournal::note(uint32_t uid) {
    if (uid == 0) return;
    const auto [it, fresh] = uids_.try_emplace(uid, 0);
    // A row may be written from now on: an earlier notice no longer says it is gone.
    it->second = 0;
    if (fresh) append(std::to_string(uid));
}

void PresenceJournal::offline_sent(uint32_t uid, uint32_t seq) {
    if (const auto it = uids_.find(uid); it != uids_.end()) it->second = seq;
}

void PresenceJournal::confirmed(uint32_t uid, uint32_t seq) {
    const auto it = uids_.find(uid);
    if (seq == 0 || it == uids_.end() || it->second != seq) return;
    uids_.erase(it);
    // Built by appending: GCC 12 takes "-" + std::to_string(...) for an overlapping copy (-Wrestrict).
    std::string line = "-";
    line += std::to_string(uid);
    append(line);
    if (lines_ > 2 * uids_.size() + kRewriteSlack) rewrite();
}

void PresenceJournal::append(const std::string& line) {
    // Written before the row can be: a crash right after the row was written still finds the uid.
    if (fd_ >= 0 && write_all(fd_, line + "\n")) ++lines_;
}

void PresenceJournal::rewrite() {
    if (path_.empty()) return;
    std::string text;
    for (const auto& [uid, seq] : uids_) {
        text += std::to_string(uid);
        text += '\n';
    }
    // Replaced whole, so that a crash in between leaves the old file or the new one; the rename
    // replaces a link at the path itself, never what it points to.
    const std::string temp = path_ + ".tmp";
    ::unlink(temp.c_str());
    const int fd = open_regular(temp, O_WRONLY | O_CREAT | O_EXCL, 0600);
    // On disk before the rename: a power cut must not leave the new name with no lines behind it.
    const bool written = fd >= 0 && write_all(fd, text) && ::fsync(fd) == 0;
    if (fd >= 0) ::close(fd);
    if (!written || std::rename(temp.c_str(), path_.c_str()) != 0) {
        ::unlink(temp.c_str());
        // Where no new file can be made, the old one is still appended to.
        if (fd_ < 0) fd_ = open_for_append(path_);
        return;
    }
    // The old descriptor names a file that is gone now.
    if (fd_ >= 0) ::close(fd_);
    fd_ = open_for_append(path_);
    lines_ = uids_.size();
}
