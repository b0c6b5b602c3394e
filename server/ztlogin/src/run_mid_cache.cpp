/*
 * The cache maps each uid to the last post number handed out, under one shared mutex. Readers take
 * a shared lock; every change takes the writer lock. next_post tries the cached step first and, on
 * a miss, reads the store with no lock held before seeding.
 */
#include "ztlogin/src/run_mid_cache.h"

Trun_mid_cache* g_run_mid_cache = nullptr;

void Trun_mid_cache::add(uint32_t uid, uint32_t value) {
    const zt::WriterLock lock(mutex);
    const auto it = posts.find(uid);
    if (it == posts.end()) {
        // A uid whose first value is 0 is not entered.
        if (value != 0) posts.emplace(uid, value);
    } else if (value > it->second) {
        it->second = value;
    }
}

uint32_t Trun_mid_cache::get_increment_and_update(uint32_t uid) {
    const zt::WriterLock lock(mutex);
    const auto it = posts.find(uid);
    if (it == posts.end()) return 0;
    return ++it->second;
}

uint32_t Trun_mid_cache::find(uint32_t uid) const {
    const zt::ReaderLock lock(mutex);
    const auto it = posts.find(uid);
    return it == posts.end() ? 0 : it->second;
}

bool Trun_mid_cache::exist(uint32_t uid) const {
    const zt::ReaderLock lock(mutex);
    return posts.contains(uid);
}

uint32_t Trun_mid_cache::next_post(uint32_t uid, const std::function<uint32_t()>& load) {
    // Hit path: one writer lock covers the lookup and the increment.
    if (const uint32_t next = get_increment_and_update(uid); next != 0) return next;
    // With no load, or a load that gives 0, nothing is entered and 0 is returned.
    return seed_and_increment(uid, load ? load() : 0);
}

bool Trun_mid_cache::give_back(uint32_t uid, uint32_t post) {
    const zt::WriterLock lock(mutex);
    const auto it = posts.find(uid);
    if (it == posts.end() || post == 0 || it->second != post) return false;
    --it->second;
    return true;
}

uint32_t Trun_mid_cache::seed_and_increment(uint32_t uid, uint32_t seed) {
    const zt::WriterLock lock(mutex);
    const auto it = posts.find(uid);
    if (it != posts.end()) return ++it->second;
    if (seed != 0) posts.emplace(uid, seed);
    // Example: the store's next number is 5 and two threads miss at once. The first enters and
    // returns 5; the second finds the entry and returns 6.
    return seed;
}
