// Reads arbitrary bytes as what the library takes apart for transaction messages: the central
// node's message-scheme reply, a reply read into the reply record, and a host's field and value
// lists filled into a message and written as XML text. No input may crash, read outside its
// record, allocate by a count or a type size, or give a text longer than its room.
//
// Input: a selector byte (0: scheme reply, 1: reply record, 2: field lists), then for the scheme
// and the reply the body; for the lists the names text, a 0 byte and the values text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "client/vesk/field_list.h"
#include "client/vesk/msg_scheme.h"
#include "client/vesk/reply_record.h"
#include "client/vesk/signed_envelope.h"
#include "common/msg_holder.h"
#include "platform/carrow/record_holder.h"

namespace {

void check(bool condition) {
    if (!condition) abort();
}

// Every field type the scheme may give, sizes at their limits included.
const MsgFieldDef kFields[] = {
    {"a", "a"},     {"c", "c20"}, {"w", "w2147483647"}, {"o", "o4294967295"}, {"i1", "i1"},
    {"i2", "i2"},   {"i4", "i4"}, {"u4", "u4"},         {"t", "t"},           {"d", "d64.63"},
    {"s", "s15.2"}, {"x", "x9"},  {"qty", "u4"},        {"max_qty", "u4"}};

MsgDef def() {
    MsgDef d{};
    strcpy(d.name, "MsgReply");
    d.fieldsCount = sizeof kFields / sizeof kFields[0];
    d.typeId = VESK_REPLY_TYPE_ID;
    d.fields = const_cast<MsgFieldDef*>(kFields);
    return d;
}

void read_scheme(const uint8_t* data, size_t size) {
    CarrowRecord reply;
    CommServSetMsgBody(&reply.msg, data, static_cast<uint32_t>(size));
    MsgScheme* scheme = vesk_read_msg_scheme(&reply.msg);
    if (scheme != nullptr) {
        check(vesk_msg_by_name(scheme, "MsgReply") != nullptr);
        for (uint32_t m = 0; m < scheme->messagesCount; ++m) {
            const MsgDef* message = scheme->messages[m];
            check(strnlen(message->name, sizeof message->name) < sizeof message->name);
            for (uint32_t f = 0; f < message->fieldsCount; ++f) {
                check(strnlen(message->fields[f].name, 64) < 64);
                check(strnlen(message->fields[f].type, 32) < 32);
            }
        }
    }
    vesk_free_msg_scheme(scheme);
}

void read_reply(const uint8_t* data, size_t size) {
    MsgDef reply = def();
    MsgDef* messages[] = {&reply};
    const MsgScheme scheme{1, 1, messages};
    CoreMsg msg(VESK_REPLY_TYPE_ID, 8);
    if (msg_set_body(msg.get(), data, static_cast<uint32_t>(size)) != CORE_OK) return;
    ReplyRecord record;
    if (!vesk_read_reply(scheme, VESK_REPLY_TYPE_ID, msg.get(), &record)) return;
    check(record.fields.size() == reply.fieldsCount);
    for (const auto& [name, value] : record.fields)
        check(value.size() <= 2 * size + 67);
}

void fill_lists(const uint8_t* data, size_t size) {
    const auto* text = reinterpret_cast<const char*>(data);
    const size_t names_length = strnlen(text, size);
    const std::string names(text, names_length);
    const std::string values =
        names_length < size ? std::string(text + names_length + 1, size - names_length - 1) : "";
    MsgDef message = def();
    CoreMsg msg(22, 8);
    if (!vesk_fill_fields(message, msg.get(), names.c_str(), values.c_str())) return;
    std::string xml;
    if (vesk_xml_text(message, msg.get(), &xml)) check(xml.size() < kXmlTextRoom);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool silenced = (CommServRegisterPrintCallback([](const char*) {}), true);
    (void)silenced;
    if (size < 1) return 0;
    switch (data[0] % 3) {
        case 0:
            read_scheme(data + 1, size - 1);
            break;
        case 1:
            read_reply(data + 1, size - 1);
            break;
        default:
            fill_lists(data + 1, size - 1);
            break;
    }
    return 0;
}
