/*
 * Packs and reads the test record's fields in wire() order.
 */
#include "protocol/ptl_imp_test.h"

bool Tptl_imp_test_pack::pack(std::size_t tail) {
    return ptl_put_fields(*this, wire(), tail);
}

bool Tptl_imp_test_unpack::unpack() {
    return ptl_get_fields(*this, wire());
}
