// The repeater's connection engine: identification blocks, exact reads and writes, the waiting loop
// of an unpaired connection and the relay loop of a pair.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "ztrepeater/rpt_node_list.h"

class Trpt_parent {
  public:
    static constexpr int kBlockSize = 250;

    explicit Trpt_parent(Trpt_node_list& list) : list_(list) {}

    // Splits "name:number"; a block without ':' gives an empty name and 0. False when the number
    // does not fit a signed 32-bit integer (number then 0): such a block names nothing.
    static bool ParseDisplay(const char* block, std::string& name, int32_t& number);
    // Reads until n bytes are in or delay_ms passed: 1 when all n arrived, 0 when the peer closed
    // before sending anything, -1 otherwise.
    static int ReadExact(int sock, char* buffer, size_t n, unsigned delay_ms);
    // Sends every byte, waiting for writability when the socket is full: 1, or -1 on failure.
    static int WriteExact(int sock, const char* data, size_t length);

    void do_repeater_wait(const rpt_node_ptr& node);
    void do_repeater(const rpt_node_ptr& node);

    bool IsActive() const { return active_.load(); }

  protected:
    std::atomic<bool> active_{true};
    Trpt_node_list& list_;
};
