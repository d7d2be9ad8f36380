/*
 * Signs message bodies into text packets for callers who work with plain buffers and CSERR_ codes.
 * Open picks one of two ways by the key source: a certificate file leads to CryptoAPI, anything
 * else to the Verba kit, and mode_ carries that choice to Sign. The identifiers kept by Open or
 * SetSignParam become packet attributes in Sign, beside a fresh unique id. Open and Sign turn
 * standard exceptions into result codes.
 */
#include "client/crypto/cryptosystem.h"

#include <strings.h>

#include <cstring>
#include <ctime>
#include <exception>
#include <string>

#include "client/crypto/base64.h"
#include "client/crypto/packet.h"
#include "client/crypto/verba.h"

namespace {

struct ErrorTexts {
    const char* english;
    const char* russian;
};
// Indexed by the CSERR_ code, so the order matters; the assertion below checks only the count.
constexpr ErrorTexts kErrorTexts[] = {
    {"OK", "Все хорошо ;-)"},
    {"Verba load error", "Ошибка при загрузке ПО Верба"},
    {"Sign initialization failed", "Ошибка при инициализации ЭЦП"},
    {"Trying to sign w/o library initialization", "Попытка подписи без инициализации библиотеки"},
    {"Not enough space for signed block", "Для подписанного блока выделено мало места"},
    {"Sign error", "Ошибка подписи"},
    {"Unknown error", "Неизвестная ошибка"},
};
static_assert(std::size(kErrorTexts) == CSERR_UNKNOWN + 1);

// Null counts as empty, and a long text is cut: six letters copied into char[4] leave three and
// the terminator.
template <size_t N>
void copy_bounded(char (&dst)[N], const char* src) {
    strncpy(dst, src != nullptr ? src : "", N - 1);
    dst[N - 1] = '\0';
}

bool names_certificate_file(const char* key_source) {
    size_t n = strlen(key_source);
    // The length test keeps the pointer inside short names. Case is ignored, so "A.CER" counts
    // too.
    return n >= 4 && strcasecmp(key_source + n - 4, ".cer") == 0;
}

// 100-nanosecond intervals since 1601-01-01 UTC.
uint64_t file_time_now() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // 11644473600 seconds lie between the starts of 1601 and 1970, so 500 ns into 1970 gives
    // 116444736000000005.
    return (static_cast<uint64_t>(ts.tv_sec) + 11644473600ULL) * 10000000ULL +
           static_cast<uint64_t>(ts.tv_nsec) / 100;
}

}  // namespace

const char* CryptoSystemErrorText(int32_t code, int language) {
    // A code outside the table gets its last text.
    if (code < 0 || code > CSERR_UNKNOWN) code = CSERR_UNKNOWN;
    return language != 0 ? kErrorTexts[code].russian : kErrorTexts[code].english;
}

// The id is made of 24 bytes: the time in the first 8, low byte first, then 16 random ones, or a
// counter of 8 and 8 zeros. Base64 turns 24 bytes into exactly 32 characters without padding, the
// length Sign relies on.
std::string crypto_make_unique_id() {
    uint8_t block[24] = {};
    uint64_t ft = file_time_now();
    for (int i = 0; i < 8; ++i) block[i] = static_cast<uint8_t>(ft >> (8 * i));
    bool random = (verba_kit_state().flags & VERBA_HAS_RANDOM) != 0 &&
                  verba_random(block + 8, 16) == CRYPTO_OK;
    if (!random) {
        // Without random bytes the counter keeps ids of one time tick apart.
        memset(block + 8, 0, 16);
        uint64_t c = verba_next_counter();
        for (int i = 0; i < 8; ++i) block[8 + i] = static_cast<uint8_t>(c >> (8 * i));
    }
    return base64_encode(block, Base64Alphabet::packet);
}

CryptoSystem::~CryptoSystem() {
    // Close leaves the certificate and its key in place, so they are let go here.
    Close();
    cert_store_.close();
    private_key_.release();
    cert_ctx_.reset();
    cert_buf_.bytes.clear();
}

int32_t CryptoSystem::Open(const char* key_source, const char* cert_id, const char* key_id,
                           const char* from_address) {
    // An object that is open keeps its key source; Close must come first to change it.
    if (open_) return CSERR_OK;
    if (key_source == nullptr) key_source = "";
    try {
        if (names_certificate_file(key_source)) {
            if (cert_buf_.read_file(key_source) != CRYPTO_OK) return CSERR_CANT_INIT_SIGN;
            std::span<const uint8_t> der = cert_buf_.encoded_certificate();
            // Failures here are reported on standard output and leave the object usable.
            if (cert_ctx_.create(der.data(), der.size())) private_key_.acquire_for(cert_ctx_.get());
            // The id comes from the record here, and the cert_id argument is ignored.
            copy_bounded(cert_id_, cert_buf_.cert_id().c_str());
            mode_ = 1;
        } else {
            if (verba_kit_load() != CRYPTO_OK || (verba_kit_state().flags & VERBA_LOADED) == 0)
                return CSERR_CANT_LOAD_VERBA;
            if (verba_sign_init(key_source, "") != CRYPTO_OK) return CSERR_CANT_INIT_SIGN;
            if (cert_id != nullptr) copy_bounded(cert_id_, cert_id);
        }
    } catch (const std::exception&) {
        return CSERR_CANT_INIT_SIGN;
    }
    // Null keeps an earlier value here, whereas in SetSignParam it clears the value.
    if (from_address != nullptr) copy_bounded(from_, from_address);
    if (key_id != nullptr) copy_bounded(key_id_, key_id);
    open_ = true;
    return CSERR_OK;
}

int32_t CryptoSystem::Close() {
    if (open_) {
        verba_sign_done();
        verba_kit_unload();
    }
    mode_ = 0;
    open_ = false;
    return CSERR_OK;
}

int32_t CryptoSystem::SetSignParam(const char* cert_id, const char* key_id,
                                   const char* from_address) {
    // On a closed object nothing is stored, though the result is still CSERR_OK.
    if (open_) {
        copy_bounded(cert_id_, cert_id);
        copy_bounded(from_, from_address);
        copy_bounded(key_id_, key_id);
    }
    return CSERR_OK;
}

int32_t CryptoSystem::Sign(int32_t type_id, const char* recipient, const void* body,
                           int32_t body_length, void* output, int32_t* output_length,
                           char* uid_output, const char* time_text) {
    if (!open_) return CSERR_NOT_INITED;
    if (body_length < 0 || (body == nullptr && body_length > 0) || output == nullptr ||
        output_length == nullptr || recipient == nullptr)
        return CSERR_SIGN_ERROR;
    PacketBuf* packet = nullptr;
    std::string uid;
    try {
        packet = packet_new(static_cast<uint32_t>(body_length), 1, 0);
        if (packet == nullptr) return CSERR_SIGN_ERROR;
        crypto_result rc = packet_set_body(packet, body, static_cast<uint32_t>(body_length));
        uid = crypto_make_unique_id();
        std::string ptype = std::to_string(type_id);
        // Room for three fixed and three optional attributes. They hold bare pointers, so uid and
        // ptype must live until signing is done.
        PacketAttr attrs[6];
        uint8_t n = 0;
        attrs[n++] = {TAG_TO, VALUE_TEXT, 0, recipient};
        attrs[n++] = {TAG_UID, VALUE_BYTES, 32, uid.data()};
        attrs[n++] = {TAG_PTYPE, VALUE_TEXT, 0, ptype.c_str()};
        if (cert_id_[0] != '\0') attrs[n++] = {TAG_CID, VALUE_TEXT, 0, cert_id_};
        if (from_[0] != '\0') attrs[n++] = {TAG_FROM, VALUE_TEXT, 0, from_};
        if (time_text != nullptr && *time_text != '\0') attrs[n++] = {TAG_TIME, VALUE_TEXT, 0, time_text};
        if (rc == CRYPTO_OK) {
            rc = mode_ == 1 ? packet_sign_cryptoapi(packet, cert_buf_, attrs, n, szOID_CP_GOST_R3411)
                            : packet_sign_kit(packet, key_id_[0] != '\0' ? key_id_ : nullptr,
                                              attrs, n);
        }
        if (rc != CRYPTO_OK) {
            packet_release(packet);
            return CSERR_SIGN_ERROR;
        }
    } catch (const std::exception&) {
        packet_release(packet);
        return CSERR_SIGN_ERROR;
    }
    // The caller's buffer needs 33 bytes. It is filled even when the packet then proves too long
    // for the output.
    if (uid_output != nullptr) {
        memcpy(uid_output, uid.data(), 32);
        uid_output[32] = '\0';
    }
    // A packet of 700 bytes fits a room of 700 but not of 699. When it does not fit,
    // *output_length stays as it was; when it does, no terminator is added.
    int32_t result = CSERR_OK;
    // A negative room is no room.
    if (*output_length < 0 || packet->size() > static_cast<size_t>(*output_length)) {
        result = CSERR_NO_SPACE_FOR_BODY;
    } else {
        *output_length = static_cast<int32_t>(packet->size());
        memcpy(output, packet->text(), packet->size());
    }
    packet_release(packet);
    return result;
}
