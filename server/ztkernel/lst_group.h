// The kernel's cache of group members and of each group's muted members, filled from the lists
// ztlogin returns and kept in step by the group commands.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/mutex.h"

using UidSet = std::unordered_set<uint32_t>;

class Tlst_group {
  public:
    bool exists(uint32_t gid) const;
    void erase(uint32_t gid);
    void add_members(uint32_t gid, const std::vector<uint32_t>& members,
                     const std::vector<uint32_t>* muted = nullptr);
    void remove_member(uint32_t gid, uint32_t uid);
    void remove_members(uint32_t gid, const std::vector<uint32_t>& uids);
    UidSet get_members(uint32_t gid) const;
    void add_muted(uint32_t gid, uint32_t uid);
    void remove_muted(uint32_t gid, uint32_t uid);
    // Copies of the member set and the muted set; both empty when the group is not cached.
    std::pair<UidSet, UidSet> get_sets(uint32_t gid) const;

  private:
    struct Group {
        uint32_t gid = 0;
        UidSet members GUARDED_BY(mutex);
        UidSet muted GUARDED_BY(mutex);
        zt::Mutex mutex;
    };

    mutable zt::Mutex mutex_;
    // Taken before a group's own mutex, never after it.
    std::unordered_map<uint32_t, std::unique_ptr<Group>> groups_ GUARDED_BY(mutex_);
};
