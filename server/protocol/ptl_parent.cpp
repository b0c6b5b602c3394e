/*
 * Binds the object to a caller's buffer, or to an owned zero-filled one, and puts both cursor and
 * mark back at zero.
 */
#include "protocol/ptl_parent.h"

#include <algorithm>

Tptl_parent::Tptl_parent(void* buffer, int size) {
    Attach(buffer, size);
}

void Tptl_parent::Attach(void* given, int size) {
    // A size of zero or less gives 0. A size of 70000 is cut to 65535, so the capacity always fits
    // the u16 field.
    const std::size_t n = size <= 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(size), kMaxSize);
    if (given != nullptr) {
        storage.reset();
        buffer = static_cast<uint8_t*>(given);
        owns = false;
    } else {
        // make_unique value-initialises, so the buffer starts zero-filled.
        storage = std::make_unique<uint8_t[]>(std::max<std::size_t>(n, 1));
        buffer = storage.get();
        owns = true;
    }
    capacity = static_cast<uint16_t>(n);
    cursor = 0;
    mark = 0;
}
