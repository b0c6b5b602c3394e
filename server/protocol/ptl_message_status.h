// Status bits and chat kinds of messages, as the stores keep them and the frames carry them.
#pragma once

#include <cstdint>

// Status bits of direct and group messages (several may be set at once).
enum enum_message_status : std::uint32_t {
    MESSAGE_STATUS_SENT = 0x02,
    MESSAGE_STATUS_DELIVERED = 0x04,
    MESSAGE_STATUS_READ = 0x20,
    MESSAGE_STATUS_REVOKED = 0x40,
    MESSAGE_STATUS_EDITED = 0x80,
    MESSAGE_STATUS_DELETED = 0x100,
    MESSAGE_STATUS_REPLACED = 0x200,  // content replaced through action sync; no time column
};

// Kind of conversation or target.
enum enum_chat_type : std::int32_t {
    CHAT_TYPE_USER = 0,
    CHAT_TYPE_GROUP = 1,
};
