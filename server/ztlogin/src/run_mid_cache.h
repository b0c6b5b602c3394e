// Per-user post-number cache: the last post number handed out to each user since start-up, so
// that posting asks the store only for a user's first message.
#pragma once

#include <cstdint>
#include <functional>
#include <unordered_map>

#include "common/mutex.h"

class Trun_mid_cache {
  public:
    // Enters uid with value (never 0), or raises its stored value; never lowers it.
    void add(uint32_t uid, uint32_t value);
    // The stored value plus one, which becomes the stored value; 0 when uid is absent.
    uint32_t get_increment_and_update(uint32_t uid);
    uint32_t find(uint32_t uid) const;
    bool exist(uint32_t uid) const;

    // The next post number of uid. On a miss, load gives the store's next number (highest stored
    // plus one) and seed_and_increment takes it. load runs outside the lock: a store read never
    // holds up the other threads that number messages.
    uint32_t next_post(uint32_t uid, const std::function<uint32_t()>& load);
    // One step for a user whose number was read from the store: when uid is present, its stored
    // value plus one (another first message seeded it meanwhile); when absent, seed is entered and
    // returned (nothing is entered for 0). Numbers are handed out only through the entry, so a seed
    // read before the entry existed is still unused, and two first messages racing each other get
    // two consecutive numbers.
    uint32_t seed_and_increment(uint32_t uid, uint32_t seed);
    // Takes back post, the number just handed out to uid for a message that was surely not stored,
    // when it is still uid's last one: a later number handed out meanwhile keeps it used, so that no
    // number ever comes twice or after a higher one. True when it was taken back.
    bool give_back(uint32_t uid, uint32_t post);

  private:
    mutable zt::SharedMutex mutex;
    std::unordered_map<uint32_t, uint32_t> posts GUARDED_BY(mutex);
};

extern Trun_mid_cache* g_run_mid_cache;
