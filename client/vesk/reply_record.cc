#include "client/vesk/reply_record.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "client/vesk/msg_scheme.h"
#include "client/vesk/report.h"
#include "common/typed.h"

namespace {

// Room for a value text: what its type asks for, but never more than the text of the bytes left
// in the reply can take (at most two text bytes per body byte, as a UTF-16 unit converted to the
// code page, and 67 for a number or a date-time). The scheme's type text comes from the network:
// its size alone never sizes an allocation.
size_t value_room(COREMSG* reply, const char* type) {
    const size_t asked = msg_parse_text(nullptr, type, nullptr, 0);
    const size_t left = reply->length - reply->cursor;
    return std::max<size_t>(1, std::min(asked, 2 * left + 67));
}

std::unique_ptr<ReplyRecord>& kept() {
    static std::unique_ptr<ReplyRecord> record;
    return record;
}

}  // namespace

bool vesk_read_reply(const MsgScheme& scheme, uint16_t reply_type, COREMSG* reply,
                     ReplyRecord* record) {
    const MsgDef* def = vesk_msg_by_type(&scheme, VESK_REPLY_TYPE_ID);
    if (def == nullptr) {
        vesk_report("Unknown type Id for reply message %d", reply_type);
        return false;
    }
    record->name = def->name;
    record->fields.clear();
    std::string value;
    for (uint32_t f = 0; f < def->fieldsCount; ++f) {
        const MsgFieldDef& field = def->fields[f];
        value.assign(value_room(reply, field.type), '\0');
        // A type letter that names no field reads and writes nothing: its value is empty.
        const uint32_t written =
            msg_parse_text(reply, field.type, value.data(), static_cast<uint32_t>(value.size()));
        if (written == 0) {
            vesk_report("Invalid reply message (field %d)", static_cast<int>(f));
            return false;
        }
        value.resize(strnlen(value.data(), value.size()));
        record->fields.emplace_back(field.name, value);
    }
    return true;
}

void vesk_keep_reply(ReplyRecord record) {
    kept() = std::make_unique<ReplyRecord>(std::move(record));
}

void vesk_release_reply() {
    kept().reset();
}

const char* vesk_reply_name() {
    return kept() != nullptr ? kept()->name.c_str() : nullptr;
}

const char* vesk_reply_value(const char* field) {
    if (field == nullptr || *field == 0 || kept() == nullptr) return nullptr;
    for (const auto& [name, value] : kept()->fields) {
        if (name == field) return value.c_str();
    }
    vesk_report("Unknown field: \"%s\"", field);
    return nullptr;
}
