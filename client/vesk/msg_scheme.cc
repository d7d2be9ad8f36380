/*
 * Turns the central node's reply into a tree of message and field definitions, and searches and
 * frees such trees. Reading has two stages: the reply is parsed into vectors that hold only text
 * pointers, then the texts are copied into a heap tree, which the caller must release with
 * vesk_free_msg_scheme. An accepted tree also updates process-wide type ids, which can then be
 * read without a scheme at hand.
 */
#include "client/vesk/msg_scheme.h"

#include <atomic>
#include <cstring>
#include <vector>

#include "client/vesk/report.h"
#include "common/channel/partial_parser.h"
#include "common/text.h"

namespace {

// Owns no text: the parser sets the pointers, and build copies what they point to while the parse
// scope is still alive.
struct ParsedField {
    const char* name;
    const char* type;
};
struct ParsedMessage {
    const char* name;
    uint16_t type_id;
    std::vector<ParsedField> fields;
};

// These ids stay 0 until a scheme containing the matching message has been accepted.
std::atomic<uint16_t> reply_type{0};
std::atomic<uint16_t> quote_type{0};
std::atomic<uint16_t> quote_header_type{0};

// Reads the messages after the header; false after reporting the first one that ends early.
bool read_messages(PartialParseScope& parse, uint32_t count, std::vector<ParsedMessage>* messages) {
    // The count is only an upper limit: the loop ends at the first message the body cannot supply,
    // and the caller then discards those already read.
    for (uint32_t m = 0; m < count; ++m) {
        ParsedMessage message{};
        uint32_t fields = 0;
        if (!PartialParser::Parse(parse.msg, &parse.state, "c24", &message.name, &message.type_id,
                                  &fields)) {
            vesk_report("ParseMessages cannot parse parameters for message %d",
                        static_cast<int>(m));
            return false;
        }
        vesk_clear_error();
        for (uint32_t f = 0; f < fields; ++f) {
            ParsedField field{};
            if (!PartialParser::Parse(parse.msg, &parse.state, "cc", &field.name, &field.type)) {
                // The number is the field's index within its message, from 0. The caller adds a
                // report of its own, so one unreadable field causes two.
                vesk_report("ParseFields cannot parse parameters for field %d",
                            static_cast<int>(f));
                return false;
            }
            vesk_clear_error();
            message.fields.push_back(field);
        }
        messages->push_back(std::move(message));
    }
    return true;
}

MsgScheme* build(uint32_t version, const std::vector<ParsedMessage>& parsed) {
    const uint32_t count = static_cast<uint32_t>(parsed.size());
    // The empty parentheses zero the pointer array, so a slot holds null until its message is
    // stored.
    auto* scheme = new MsgScheme{version, count, new MsgDef*[count]()};
    for (uint32_t m = 0; m < count; ++m) {
        const ParsedMessage& p = parsed[m];
        const uint32_t n = static_cast<uint32_t>(p.fields.size());
        auto* message = new MsgDef{};
        // The parsed texts have no length limit of their own, so each copy is bounded by the size
        // of the array it fills.
        text_ncopy(message->name, p.name, sizeof message->name);
        message->fieldsCount = n;
        message->typeId = p.type_id;
        message->fields = new MsgFieldDef[n]();
        for (uint32_t f = 0; f < n; ++f) {
            MsgFieldDef& field = message->fields[f];
            text_ncopy(field.name, p.fields[f].name, sizeof field.name);
            text_ncopy(field.type, p.fields[f].type, sizeof field.type);
        }
        scheme->messages[m] = message;
    }
    return scheme;
}

}  // namespace

bool vesk_make_msg_scheme_request(CommServMsg* msg) {
    msg->code = VESK_MSG_SCHEME_REQUEST;
    msg->priority = kCentralPriority;
    return CommServSetMsgToAddress(msg, kCentralAddress) != 0;
}

MsgScheme* vesk_read_msg_scheme(CommServMsg* reply) {
    if (const char* error = CommServGetReplyError(reply)) {
        vesk_report("OpenMsgScheme cannot get message scheme - \"%s\"", error);
        return nullptr;
    }
    PartialParseScope parse(reply);
    uint32_t version = 0, count = 0;
    if (!PartialParser::Parse(reply, &parse.state, "44", &version, &count)) {
        vesk_report("OpenMsgScheme cannot parse version, messagesCount");
        return nullptr;
    }
    vesk_clear_error();
    // The counts come from the network: the messages are read first and the tree is built from
    // what was actually read, so a count beyond the body never sizes an allocation.
    std::vector<ParsedMessage> parsed;
    if (!read_messages(parse, count, &parsed)) {
        vesk_report("OpenMsgScheme cannot parse messages");
        return nullptr;
    }
    MsgScheme* scheme = build(version, parsed);
    const MsgDef* reply_def = vesk_msg_by_name(scheme, "MsgReply");
    // A scheme without MsgReply is refused whole. The type ids keep their former values, because
    // they are stored only after this check.
    if (reply_def == nullptr) {
        vesk_free_msg_scheme(scheme);
        vesk_report("veskSendMsg: Don`t found message 'MsgReply'");
        return nullptr;
    }
    reply_type = reply_def->typeId;
    // The two quote messages are optional. If a later scheme lacks one, its id keeps the value
    // stored from an earlier scheme.
    if (const MsgDef* quote = vesk_msg_by_name(scheme, "MsgQuote")) quote_type = quote->typeId;
    if (const MsgDef* header = vesk_msg_by_name(scheme, "MsgQuoteHdr")) {
        quote_header_type = header->typeId;
    }
    return scheme;
}

void vesk_free_msg_scheme(MsgScheme* scheme) {
    if (scheme == nullptr) return;
    for (uint32_t m = 0; m < scheme->messagesCount; ++m) {
        // The fields array goes first, because its pointer lives in the message that the next line
        // deletes.
        if (scheme->messages[m] != nullptr) delete[] scheme->messages[m]->fields;
        delete scheme->messages[m];
    }
    delete[] scheme->messages;
    delete scheme;
}

const MsgDef* vesk_msg_by_name(const MsgScheme* scheme, const char* name) {
    if (scheme == nullptr || name == nullptr) return nullptr;
    // The comparison is exact, and the first match wins if two messages share a name. The result
    // belongs to the scheme and must not be used after the scheme is freed.
    for (uint32_t m = 0; m < scheme->messagesCount; ++m) {
        if (strcmp(scheme->messages[m]->name, name) == 0) return scheme->messages[m];
    }
    return nullptr;
}

const MsgDef* vesk_msg_by_type(const MsgScheme* scheme, uint16_t type_id) {
    if (scheme == nullptr) return nullptr;
    // Reading a scheme does not check that type ids are unique, so the first message with the id
    // is the one returned.
    for (uint32_t m = 0; m < scheme->messagesCount; ++m) {
        if (scheme->messages[m]->typeId == type_id) return scheme->messages[m];
    }
    return nullptr;
}

MsgTypeIds vesk_msg_type_ids() {
    return {reply_type.load(), quote_type.load(), quote_header_type.load()};
}
