// libFuzzer entry: every reader and the frame check over arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "read_all.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    read_all_records(data, size);
    return 0;
}
