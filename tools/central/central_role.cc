/*
 * Judges each record that reaches the central node and answers those whose sender waits. Handle
 * picks the signed or the plain path by the service, and both end in a Verdict whose empty why
 * means accepted. A signed packet is opened first and its inner type id finds the message, while a
 * plain record goes by its own code. The list of records, the numbers taken from it and the two
 * replaceable composers share one lock.
 */
#include "tools/central/central_role.h"

#include <cstring>
#include <string_view>

#include "client/crypto/packet.h"
#include "com/txmsg/codes.h"
#include "com/txmsg/txmsg.h"
#include "common/dt.h"
#include "common/msg_holder.h"

namespace {

constexpr uint16_t kReplyTypeId = 0xFF00;
constexpr uint32_t kSchemeVersion = 1;
constexpr uint32_t kCodePage = 1251;

const txmsg_desc* structure(std::string_view name) {
    for (const txmsg_desc& d : txmsg_list)
        if (name == d.name) return &d;
    return nullptr;
}

// The transaction message whose packed or text code is code, or null.
const txmsg_codes* codes_of(uint32_t code) {
    for (const txmsg_codes& c : txmsg_code_list)
        if (code == c.binary_code || code == c.xml_code) return &c;
    return nullptr;
}

std::string hex(uint32_t value) {
    char text[16];
    snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

// A code from 0x80000700 to 0x800007FF carries the index of the failing field: 0x8000070D less
// 0x80000700 is 13, so fields[13] is named. Other codes are shown in hex.
std::string field_failure(const txmsg_desc& d, core_result rc) {
    if (rc >= 0x80000700u && rc < 0x80000800u) {
        const uint32_t n = rc - 0x80000700u;
        return std::string("field ") + std::to_string(n) + " (" + d.fields[n].name + ") is invalid";
    }
    return "the body does not read (" + hex(rc) + ")";
}

// The verdict on a packed body of the structure: every field read and checked.
std::string check_packed(const txmsg_desc& d, const void* body, uint32_t length) {
    CoreMsg msg;
    std::vector<uint8_t> scratch(d.size);
    core_result rc = msg_set_body(msg.get(), body, length);
    if (rc == CORE_OK) rc = d.frommsg(scratch.data(), msg.get());
    if (rc != CORE_OK) return field_failure(d, rc);
    // Reading moves the cursor past each field, so a cursor short of the length means bytes are
    // left after the last one.
    if (msg->cursor != msg->length) return "the body is longer than the message";
    return "";
}

// The verdict on the structure's XML text with its terminator in length bytes.
std::string check_text(const txmsg_desc& d, const char* text, uint32_t length) {
    // memchr finds the first zero byte, which must be the last byte: a text without a terminator
    // and one with a zero inside both fail. An empty body has no last byte, so length is tested
    // first.
    if (length == 0 || memchr(text, '\0', length) != &text[length - 1])
        return "the text is not one terminated text";
    std::vector<uint8_t> scratch(d.size);
    const core_result rc = d.from_xml(scratch.data(), text);
    return rc == CORE_OK ? "" : field_failure(d, rc);
}

// The verdict on the structure's memory image: its size, and its fields read and checked as
// their packed form.
std::string check_image(const txmsg_desc& d, const uint8_t* image, size_t length) {
    if (length != d.size)
        return "the image has " + std::to_string(length) + " bytes, not " + std::to_string(d.size);
    // The image lies at any offset of the packet: the structure is read from an aligned copy.
    std::vector<uint64_t> aligned((length + sizeof(uint64_t) - 1) / sizeof(uint64_t));
    memcpy(aligned.data(), image, length);
    CoreMsg msg;
    // Packing first lets check_packed apply the same field checks to an image as to a packed body.
    if (d.tomsg(msg.get(), aligned.data()) != CORE_OK) return "the image cannot be packed";
    return check_packed(d, msg->body, msg->length);
}

// name may be set on a refusal too, so the record shows which message was refused.
struct Verdict {
    std::string name;
    std::string why;  // "" when accepted
};

// A signed envelope or the crypto test: the packet must read and carry one signed layer; its
// type id names the content.
Verdict check_signed(const CommServMsg& msg) {
    PacketBuf packet;
    const crypto_result rc = packet_parse(msg.body, msg.bodyLength, nullptr, &packet);
    if (rc != CRYPTO_OK) return {"", "the packet does not read (" + hex(rc) + ")"};
    if (packet.layers.size() != 1 || packet_value(packet, 0, TAG_TYPE) != "PSIGNED" ||
        (packet_value(packet, 0, TAG_SIGN).empty() && packet_value(packet, 0, TAG_SIGNX).empty()))
        return {"", "the packet is not one signed layer"};
    const std::string ptype = packet_value(packet, 0, TAG_PTYPE);
    const uint32_t type_id = ptype.empty() ? 0 : static_cast<uint32_t>(std::stoul(ptype));
    const uint8_t* body = packet.base + packet.body;
    const size_t length = packet.end - packet.body;
    if (msg.code == MSG_CRYPTO_TEST) {
        if (type_id != static_cast<uint32_t>(kCryptoTestTypeId))
            return {"MsgCryptoTest", "the packet's type is " + ptype};
        if (std::string_view(reinterpret_cast<const char*>(body), length) != kCryptoTestText)
            return {"MsgCryptoTest", "the test text is not <MsgCryptoTest>"};
        return {"MsgCryptoTest", ""};
    }
    const txmsg_codes* codes = codes_of(type_id);
    const txmsg_desc* d = codes != nullptr ? structure(codes->name) : nullptr;
    if (d == nullptr) return {"", "the packet's type " + ptype + " names no message"};
    if (msg.code == MSG_SIGNED) {
        // codes_of matches either code of a message, but an image goes only under the packed one:
        // type 2070 finds MsgOrder, whose packed code is 22, and is refused here.
        if (type_id != codes->binary_code) return {d->name, "the packet's type is " + ptype};
        return {d->name, check_image(*d, body, length)};
    }
    return {d->name,
            check_text(*d, reinterpret_cast<const char*>(body), static_cast<uint32_t>(length))};
}

Verdict check(bool at_check, const CommServMsg& msg) {
    if (msg.msgClass != COMMSERV_CLASS_ORDINARY) return {"", "not a message"};
    if (at_check) {
        if (msg.code == MSG_SIGNED || msg.code == MSG_SIGNED_XML || msg.code == MSG_CRYPTO_TEST)
            return check_signed(msg);
        return {"", "code " + std::to_string(msg.code) + " is not signed"};
    }
    if (msg.code == VESK_MSG_SCHEME_REQUEST) return {"", ""};
    const txmsg_codes* codes = codes_of(msg.code);
    const txmsg_desc* d = codes != nullptr ? structure(codes->name) : nullptr;
    if (d == nullptr) return {"", "code " + std::to_string(msg.code) + " names no message"};
    // The code picks the form: 22 is read as a packed MsgOrder, 2070 as its XML text.
    if (msg.code == codes->binary_code) return {d->name, check_packed(*d, msg.body, msg.bodyLength)};
    return {d->name, check_text(*d, reinterpret_cast<const char*>(msg.body), msg.bodyLength)};
}

template <size_t N>
void copy_text(char (&field)[N], const std::string& text) {
    // The field is zeroed first and at most N - 1 bytes are copied, so a longer text is cut and
    // still terminated.
    memset(field, 0, N);
    memcpy(field, text.data(), std::min(text.size(), N - 1));
}

void compose_reply(const CentralRecord& r, uint32_t number, CommServMsg* reply) {
    MsgReply answer;
    MsgReply_clear(&answer);
    answer.severity = r.accepted ? 0 : 1;
    answer.id = number;
    dt_now(&answer.time);
    answer.time.hundredths = 0;
    copy_text(answer.text, r.name);
    copy_text(answer.description, r.verdict);
    answer.code_page = kCodePage;
    answer.reply_num = static_cast<uint16_t>(number);
    CoreMsg body;
    if (MsgReply_tomsg(body.get(), &answer) == CORE_OK) {
        reply->code = kReplyTypeId;
        CommServSetMsgBody(reply, body->body, body->length);
    } else {
        CommServSetReplyError(reply, "the central node cannot answer");
    }
}

}  // namespace

bool CentralRole::Claims(const CommServMsg& msg) {
    return msg.msgClass == COMMSERV_CLASS_ORDINARY &&
           (msg.code == VESK_MSG_SCHEME_REQUEST || codes_of(msg.code) != nullptr);
}

CentralRecord CentralRole::Handle(const char* service, const CommServMsg& msg, CommServMsg* reply) {
    CentralRecord r;
    // Every service name but "check" is handled as "master".
    const bool at_check = strcmp(service, "check") == 0;
    r.to = msg.toAddress != nullptr ? msg.toAddress : std::string("ROOT.") + service;
    r.from = msg.address != nullptr ? msg.address : "";
    r.msg_class = msg.msgClass;
    r.code = msg.code;
    r.priority = msg.priority;
    r.waits = reply != nullptr;
    r.body.assign(reinterpret_cast<const char*>(msg.body), msg.bodyLength);
    // The check needs no shared state, so it runs before the lock is taken.
    const Verdict verdict = check(at_check, msg);
    r.name = verdict.name;
    r.accepted = verdict.why.empty();
    r.verdict = r.accepted ? "accepted" : "refused: " + verdict.why;

    // The lock is held until the reply is composed. A scheme_ or reply_ composer must not call
    // back into this role's locking methods, such as records() or SetReply, because one thread
    // cannot lock a std::mutex twice.
    std::lock_guard guard(lock_);
    records_.push_back(r);
    // Taken after the push, so the first record is number 1; records that wait for no answer use
    // up numbers too.
    const uint32_t number = static_cast<uint32_t>(records_.size());
    if (reply == nullptr) return r;
    // The order matters: at "master" a scheme request goes past reply_, while at "check" it falls
    // through to reply_ or a refusing MsgReply. A set reply_ also replaces the "OK" of the crypto
    // test.
    if (msg.code == VESK_MSG_SCHEME_REQUEST && !at_check) {
        if (scheme_) {
            scheme_(reply);
        } else {
            central_compose_scheme(reply);
        }
    } else if (reply_) {
        reply_(&msg, reply);
    } else if (msg.code == MSG_CRYPTO_TEST && at_check) {
        CommServMsgCompose(reply, "c", r.accepted ? "OK" : r.verdict.c_str());
    } else {
        compose_reply(r, number, reply);
    }
    return r;
}

void CentralRole::SetScheme(CentralSchemeComposer compose) {
    std::lock_guard guard(lock_);
    scheme_ = std::move(compose);
}

void CentralRole::SetReply(CentralReplyComposer compose) {
    std::lock_guard guard(lock_);
    reply_ = std::move(compose);
}

std::vector<CentralRecord> CentralRole::records() {
    std::lock_guard guard(lock_);
    return records_;
}

void central_compose_scheme(CommServMsg* reply) {
    struct Entry {
        const txmsg_desc* d;
        uint16_t type_id;
    };
    // MsgReply is put in by hand under its own type id. The rest come from the code list, whose
    // names must each have a structure, as d is used below without a null test.
    std::vector<Entry> entries{{structure("MsgReply"), kReplyTypeId}};
    for (const txmsg_codes& c : txmsg_code_list)
        entries.push_back({structure(c.name), c.binary_code});
    // Counts are written before what they count, here the entries and below each entry's fields,
    // so the reader knows how many follow.
    CommServMsgCompose(reply, "44", kSchemeVersion, static_cast<uint32_t>(entries.size()));
    for (const Entry& e : entries) {
        uint32_t count = 0;
        while (e.d->fields[count].name != nullptr) ++count;
        CommServMsgCompose(reply, "c24", e.d->name, e.type_id, count);
        for (uint32_t i = 0; i < count; ++i)
            CommServMsgCompose(reply, "cc", e.d->fields[i].name,
                               field_typespec(e.d->fields[i]).c_str());
    }
}
