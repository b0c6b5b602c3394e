/*
 * Packs and reads the data_server fields in wire() order through the shared field helpers.
 */
#include "protocol/ptl_imp_data_server.h"

bool Tptl_imp_data_server_pack::pack(std::size_t tail) {
    return ptl_put_fields(*this, wire(), tail);
}

bool Tptl_imp_data_server_unpack::unpack() {
    return ptl_get_fields(*this, wire());
}
