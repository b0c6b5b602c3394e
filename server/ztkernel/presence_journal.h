// The users whose presence this kernel handed to ztlogin, kept in a file beside the identity file:
// a kernel that dies leaves their rows behind, and the next instance takes back what it finds here.
// Not locked: its owner serialises every call.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

class PresenceJournal {
  public:
    PresenceJournal() = default;
    ~PresenceJournal();
    PresenceJournal(const PresenceJournal&) = delete;
    PresenceJournal& operator=(const PresenceJournal&) = delete;

    // Reads what an earlier instance left and appends to the file from then on. Without a file
    // that can be written the journal lives in memory only.
    void open(const std::string& path);
    // Called before a row of the uid may be written.
    void note(uint32_t uid);
    const std::unordered_set<uint32_t>& uids() const { return uids_; }
    // From now on the journal holds exactly these.
    void reset(const std::vector<uint32_t>& uids);

  private:
    void append(uint32_t uid);

    std::string path_;
    int fd_ = -1;
    std::unordered_set<uint32_t> uids_;
};
