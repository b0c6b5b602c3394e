// The byte buffer under every frame writer and reader: where the bytes are, how far one may go
// and where one stands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

class Tptl_parent {
  public:
    // Frame lengths are u16; a larger buffer is used only up to this many bytes.
    static constexpr std::size_t kMaxSize = 65535;

    Tptl_parent() = default;
    // With a buffer: uses it, not owned. Without one: allocates size zero bytes, owned.
    Tptl_parent(void* buffer, int size);
    Tptl_parent(const Tptl_parent&) = delete;
    Tptl_parent& operator=(const Tptl_parent&) = delete;
    ~Tptl_parent() = default;

    // Bytes written (or read) so far; after Done, the frame length.
    uint16_t GetPosition() const { return cursor; }
    uint16_t GetCapacity() const { return capacity; }
    uint32_t GetMark() const { return mark; }
    const uint8_t* Data() const { return buffer; }
    static constexpr uint16_t HeadSize() { return 10; }
    Tptl_parent* PointMemoryAddr() { return this; }

  protected:
    void Attach(void* buffer, int size);

    uint8_t* buffer = nullptr;
    uint16_t capacity = 0;
    uint16_t cursor = 0;
    uint32_t mark = 0;
    bool owns = false;

  private:
    std::unique_ptr<uint8_t[]> storage;
};
