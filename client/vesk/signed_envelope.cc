/*
 * Builds the XML text of a message and has the process's one signing object wrap it into a signed
 * packet. Opening, closing, querying and signing share that object and take its lock; building the
 * text uses neither. A caller opens the object, passes a message through vesk_xml_text, then hands
 * the text and a time text to vesk_sign_xml, which fails while no object is open.
 */
#include "client/vesk/signed_envelope.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <iterator>
#include <memory>
#include <mutex>
#include <vector>

#include "client/crypto/cryptosystem.h"
#include "client/vesk/report.h"
#include "common/typed.h"

namespace {

// The texts of the signing object's result codes in the library's reports.
constexpr const char* kCryptoTexts[] = {"no error",   "can't load verba",  "can't init",
                                        "not inited", "no space for body", "sign error"};

// A code outside the table, negative ones included, gives "unknown error", so a result code cannot
// index past the six texts.
const char* crypto_text(int32_t code) {
    return code >= 0 && code < static_cast<int32_t>(std::size(kCryptoTexts)) ? kCryptoTexts[code]
                                                                             : "unknown error";
}

// Room of the signed packet beyond the signed text.
constexpr size_t kPacketRoom = 2048;

struct Signing {
    std::mutex lock;
    std::unique_ptr<CryptoSystem> object;
};

// The function-local static is built on the first call, which C++ makes safe between threads.
Signing& signing() {
    static Signing s;
    return s;
}

// Appends the text when the XML still fits its room.
bool append(std::string* xml, const std::string& text) {
    // One character of the room is kept for the terminator, so 65534 is the longest text; a piece
    // that would pass it is not added even in part.
    if (xml->size() + text.size() > kXmlTextRoom - 1) return false;
    *xml += text;
    return true;
}

}  // namespace

int vesk_open_signing(const char* key_source, const char* cert_id, const char* from_address) {
    Signing& s = signing();
    std::lock_guard guard(s.lock);
    if (s.object != nullptr) return 1;
    // Held locally until Open succeeds: a failed opening leaves s.object null, and a later call
    // can try again.
    auto object = std::make_unique<CryptoSystem>();
    const int32_t rc =
        object->Open(key_source != nullptr ? key_source : "", cert_id, nullptr, from_address);
    if (rc != CSERR_OK) {
        vesk_report("CryptoSystem error: %s", crypto_text(rc));
        return 0;
    }
    s.object = std::move(object);
    return 1;
}

void vesk_close_signing() {
    Signing& s = signing();
    std::lock_guard guard(s.lock);
    if (s.object == nullptr) return;
    // Under the lock, so no Sign call is running on the object when it closes.
    s.object->Close();
    s.object.reset();
}

bool vesk_signing_open() {
    Signing& s = signing();
    std::lock_guard guard(s.lock);
    return s.object != nullptr;
}

bool vesk_xml_text(const MsgDef& def, COREMSG* msg, std::string* xml) {
    const std::string name = def.name;
    xml->clear();
    bool fits = append(xml, "<" + name + ">\n");
    msg_rewind(msg);
    std::string value;
    for (uint32_t f = 0; fits && f < def.fieldsCount; ++f) {
        const MsgFieldDef& field = def.fields[f];
        // A value longer than the whole room cannot fit anyway: the room bounds the buffer.
        const size_t room =
            std::min<size_t>(msg_parse_text(nullptr, field.type, nullptr, 0), kXmlTextRoom) + 1;
        value.assign(room, '\0');
        const uint32_t written =
            msg_parse_text(msg, field.type, value.data(), static_cast<uint32_t>(room));
        if (written == 0) value[0] = '\0';
        // The buffer is sized for the longest text of the field, so the value is cut at its first
        // zero; otherwise the padding would go into the XML.
        value.resize(strnlen(value.data(), value.size()));
        // The text carries no escapes, so a value holding markup would change the signed
        // document's elements: such a message is refused rather than signed.
        if (value.find_first_of("<&") != std::string::npos) {
            vesk_report(
                "Impossible to send xml-message, the value of field \"%s\" holds '<' or '&'.",
                field.name);
            return false;
        }
        fits = append(xml, "<" + std::string(field.name) + ">" + value + "</" + field.name + ">\n");
    }
    if (fits) fits = append(xml, "</" + name + ">");
    if (!fits) vesk_report("Impossible to send xml-message, memory size not enought.");
    return fits;
}

// The first three types grow by 2048, but 39176 grows by 144, so one sum cannot replace the table.
int32_t vesk_inner_type_id(uint16_t type_id) {
    switch (type_id) {
        case 5:
            return 2053;
        case 22:
            return 2070;
        case 26:
            return 2074;
        case 39176:
            return 39320;
        default:
            return type_id;
    }
}

std::string vesk_central_time_text(int64_t offset) {
    const time_t central = static_cast<time_t>(time(nullptr) - offset);
    tm local{};
    localtime_r(&central, &local);
    char text[32];
    strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &local);
    return text;
}

bool vesk_sign_xml(uint16_t type_id, const std::string& xml, const std::string& time_text,
                   std::string* packet) {
    const size_t length = xml.size() + 1;  // the terminator is signed too
    std::vector<char> out(length + kPacketRoom);
    // Goes in as the buffer's size and comes back as the packet's length: a text of 100 characters
    // gives length 101 and a buffer of 2149 bytes.
    int32_t out_length = static_cast<int32_t>(out.size());
    Signing& s = signing();
    // Stays in place when no object is open, so that case takes the same reporting path as a
    // failed Sign.
    int32_t rc = CSERR_NOT_INITED;
    {
        std::lock_guard guard(s.lock);
        if (s.object != nullptr) {
            rc = s.object->Sign(vesk_inner_type_id(type_id), kSignedAddress, xml.c_str(),
                                static_cast<int32_t>(length), out.data(), &out_length, nullptr,
                                time_text.c_str());
        }
    }
    if (rc != CSERR_OK) {
        vesk_report("CryptoSystem error: %s", crypto_text(rc));
        return false;
    }
    // Copied by length, so zero bytes inside the packet are kept.
    packet->assign(out.data(), static_cast<size_t>(out_length));
    return true;
}
