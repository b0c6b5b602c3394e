/*
 * Every call locks the group map first and then, where it touches a group, that group's own mutex,
 * the order the header requires. Groups are created only by add_members. They leave the cache when
 * erased or when removal empties their member set. The other calls ignore an unknown gid.
 */
#include "ztkernel/lst_group.h"

bool Tlst_group::exists(uint32_t gid) const {
    const zt::MutexLock lock(mutex_);
    return groups_.count(gid) != 0;
}

void Tlst_group::erase(uint32_t gid) {
    const zt::MutexLock lock(mutex_);
    groups_.erase(gid);
}

void Tlst_group::add_members(uint32_t gid, const std::vector<uint32_t>& members,
                             const std::vector<uint32_t>* muted) {
    const zt::MutexLock lock(mutex_);
    auto& group = groups_[gid];
    // An empty member list still creates an entry, which reads back as empty sets, just like an
    // uncached group.
    if (!group) {
        group = std::make_unique<Group>();
        group->gid = gid;
    }
    const zt::MutexLock group_lock(group->mutex);
    group->members.insert(members.begin(), members.end());
    if (muted != nullptr) group->muted.insert(muted->begin(), muted->end());
}

void Tlst_group::remove_member(uint32_t gid, uint32_t uid) {
    remove_members(gid, {uid});
}

void Tlst_group::remove_members(uint32_t gid, const std::vector<uint32_t>& uids) {
    const zt::MutexLock lock(mutex_);
    const auto it = groups_.find(gid);
    if (it == groups_.end()) return;
    bool emptied = false;
    {
        const zt::MutexLock group_lock(it->second->mutex);
        for (const uint32_t uid : uids) it->second->members.erase(uid);
        emptied = it->second->members.empty();
    }
    // The muted set goes with the group.
    if (emptied) groups_.erase(it);
}

UidSet Tlst_group::get_members(uint32_t gid) const {
    return get_sets(gid).first;
}

void Tlst_group::add_muted(uint32_t gid, uint32_t uid) {
    const zt::MutexLock lock(mutex_);
    const auto it = groups_.find(gid);
    // A mute for an uncached group is not recorded.
    if (it == groups_.end()) return;
    const zt::MutexLock group_lock(it->second->mutex);
    it->second->muted.insert(uid);
}

void Tlst_group::remove_muted(uint32_t gid, uint32_t uid) {
    const zt::MutexLock lock(mutex_);
    const auto it = groups_.find(gid);
    if (it == groups_.end()) return;
    const zt::MutexLock group_lock(it->second->mutex);
    it->second->muted.erase(uid);
}

std::pair<UidSet, UidSet> Tlst_group::get_sets(uint32_t gid) const {
    const zt::MutexLock lock(mutex_);
    const auto it = groups_.find(gid);
    if (it == groups_.end()) return {};
    const zt::MutexLock group_lock(it->second->mutex);
    return {it->second->members, it->second->muted};
}
