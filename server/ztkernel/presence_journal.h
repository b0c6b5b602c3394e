// The users whose presence rows ztlogin may still hold, kept in a file beside the identity file: a
// kernel that dies leaves their rows behind, and the next instance takes back what it finds here.
// A user leaves only once ztlogin has confirmed the offline notice that removed its row, so the
// file holds no more than the rows that may stand. Not locked: its owner serialises every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

class PresenceJournal {
  public:
    PresenceJournal() = default;
    ~PresenceJournal();
    PresenceJournal(const PresenceJournal&) = delete;
    PresenceJournal& operator=(const PresenceJournal&) = delete;

    // Reads what an earlier instance left and keeps the file from then on. Without a file that can
    // be written the journal lives in memory only.
    void open(const std::string& path);
    // Called before a row of the uid may be written.
    void note(uint32_t uid);
    // An offline notice of the uid went out as number seq (not 0) of the current term.
    void offline_sent(uint32_t uid, uint32_t seq);
    // ztlogin applied notice seq of the uid: the uid leaves, unless a row may have been written
    // after that notice, or a later notice is still owed an answer.
    void confirmed(uint32_t uid, uint32_t seq);

    bool holds(uint32_t uid) const { return uids_.count(uid) != 0; }
    // Each uid with the number of the notice it waits for, 0 when none.
    const std::unordered_map<uint32_t, uint32_t>& entries() const { return uids_; }

  private:
    void append(const std::string& line);
    // Writes the live set afresh, so that removals do not make the file grow without end.
    void rewrite();

    std::string path_;
    int fd_ = -1;
    std::unordered_map<uint32_t, uint32_t> uids_;
    // Lines in the file, of additions and removals.
    size_t lines_ = 0;
};
