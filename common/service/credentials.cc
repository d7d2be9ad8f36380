// The stored password form, as the password tool writes it into the INI file:
//
//   value   = "@" hex
//   hex     = upper-case hexadecimal digits, two per byte, high nibble first, of:
//   bytes   = word:u32le  n:u8  scrambled:n*u8  check:u8  [ignored bytes]
//
// word is the stored word; the n password bytes are scrambled with ScrambleBytes and the seed
// word XOR GetMachineKey(); check is the low 8 bits of TextHash of the plain password. On disk:
// do not change.
#include "common/service/credentials.h"

#include <strings.h>

#include <array>
#include <cstring>

#include "common/channel/strings.h"
#include "common/service/console.h"
#include "common/service/machine_key.h"
#include "common/text.h"
#include "platform/carrow/names.h"
#include "platform/os/profile.h"

namespace {

constexpr size_t kHeader = 5;  // stored word and length byte
static_assert(CONSOLE_LINE_SIZE == COMMSERVID_TEXT, "a typed password fills a login text");

// Erases a buffer that held a password when it goes out of scope.
template <size_t N>
struct Scratch {
    std::array<unsigned char, N> bytes{};
    // explicit_bzero is used because a compiler may drop a plain memset on memory that is about to
    // die.
    ~Scratch() { explicit_bzero(bytes.data(), bytes.size()); }
};

}  // namespace

uint32_t TextHash(const char* text) {
    uint32_t hash = 0;
    for (; *text != 0; ++text) {
        // The sign extension matters for bytes from 0x80 up: 0xE9 enters as 0xFFFFFFE9 and flips
        // the upper bits too. For "AB", 0x41 gives 0x208, then 0x208 XOR 0x42 = 0x24A gives
        // 0x1250, so the check byte would be 0x50.
        uint32_t v = hash ^ static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(*text)));
        hash = v << 3 | v >> 29;
    }
    return hash;
}

void ScrambleBytes(void* destination, const void* source, size_t count, uint32_t seed) {
    ScrambleGenerator generator;
    generator.SetSeed(seed);
    auto* out = static_cast<unsigned char*>(destination);
    const auto* in = static_cast<const unsigned char*>(source);
    for (size_t i = 0; i < count; ++i)
        out[i] = in[i] ^ generator.NextByte();
}

void ScrambleText(char* destination, const char* text, uint32_t seed) {
    size_t n = std::strlen(text);
    ScrambleBytes(destination, text, n, seed);
    // A scrambled byte is 0 wherever the text byte equals its key byte, so the length of the
    // result has to be known from the plain text; strlen on destination may stop early.
    destination[n] = 0;
}

bool EncodeStoredPassword(char* out, const char* password, uint32_t storedWord,
                          uint32_t machineKey) {
    out[0] = 0;
    size_t n = std::strlen(password);
    if (n > STORED_PASSWORD_MAX) return false;
    Scratch<kHeader + STORED_PASSWORD_MAX + 1> raw;
    for (int i = 0; i < 4; ++i)
        raw.bytes[i] = static_cast<unsigned char>(storedWord >> (8 * i));
    raw.bytes[4] = static_cast<unsigned char>(n);
    // The seed mixes in the machine key while only storedWord is written, so the reader must
    // supply the same key to get the same stream.
    ScrambleBytes(&raw.bytes[kHeader], password, n, storedWord ^ machineKey);
    raw.bytes[kHeader + n] = static_cast<unsigned char>(TextHash(password));
    out[0] = '@';
    HexEncode(out + 1, raw.bytes.data(), kHeader + n + 1);
    return true;
}

bool DecodeStoredPassword(char* buffer, const char* value, uint32_t machineKey) {
    buffer[0] = 0;
    // At most 254 digits follow the '@' of a value read from the INI file; a longer text decodes
    // only its first 127 bytes' worth, as the reader's buffer would.
    char digits[COMMSERVID_TEXT];
    // The first character is skipped without a look, so value must hold at least the '@'; the
    // callers here test for it first.
    text_ncopy(digits, value + 1, sizeof digits - 1);
    Scratch<COMMSERVID_TEXT / 2> raw;
    int count = HexDecode(raw.bytes.data(), digits);
    // The comparison is signed, so a negative count ends here as well as one too short for the
    // header.
    if (count < static_cast<int>(kHeader)) return false;
    size_t n = raw.bytes[4];
    // A password of 8 bytes needs 5 + 8 + 1 = 14 decoded bytes, or 28 digits. As at most 127 bytes
    // are decoded, this test also limits n to 121 and keeps the reads from raw and the writes to
    // plain in bounds.
    if (n + kHeader + 1 > static_cast<size_t>(count)) return false;
    uint32_t word = static_cast<uint32_t>(raw.bytes[0]) | static_cast<uint32_t>(raw.bytes[1]) << 8 |
                    static_cast<uint32_t>(raw.bytes[2]) << 16 |
                    static_cast<uint32_t>(raw.bytes[3]) << 24;
    Scratch<COMMSERVID_TEXT> plain;
    ScrambleBytes(plain.bytes.data(), &raw.bytes[kHeader], n, word ^ machineKey);
    plain.bytes[n] = 0;
    const char* text = reinterpret_cast<const char*>(plain.bytes.data());
    // Another machine key yields other plain bytes, which this comparison is there to notice. It
    // comes before the copy, so buffer is still empty on failure.
    if (raw.bytes[kHeader + n] != static_cast<unsigned char>(TextHash(text))) return false;
    std::memcpy(buffer, text, n + 1);
    return true;
}

bool ReadPassword(const char* key, const char* iniPath, char* buffer, const char* section) {
    os_profile_read_string(section, key, "", buffer, COMMSERVID_TEXT, iniPath);
    if (buffer[0] == '@') {
        // DecodeStoredPassword empties its output before it decodes, so a separate text is needed
        // to leave the raw value in buffer on failure.
        char plain[COMMSERVID_TEXT];
        bool ok = DecodeStoredPassword(plain, buffer, GetMachineKey());
        if (ok) std::memcpy(buffer, plain, sizeof plain);
        explicit_bzero(plain, sizeof plain);
        return ok;
    }
    // Only the exact text "*" asks at the console; "*x" is a password as it stands. A missing key
    // reads as an empty password and still returns true.
    if (std::strcmp(buffer, "*") == 0) ReadConsolePassword(buffer);
    return true;
}

bool LoadCommServID(CommServID* id, const char* iniPath, const char* section,
                    const char* defaultService) {
    *id = CommServID{};
    os_profile_read_string(section, "NAME", "", id->NAME, sizeof id->NAME, iniPath);
    // The order counts: an invalid NAME ends the load before a "*" password waits for typing, and
    // PASSWORD is asked for before EXTRAPASSWORD.
    if (!carrow::name_is_valid(id->NAME) ||
        !ReadPassword("PASSWORD", iniPath, id->PASSWORD, section) ||
        !ReadPassword("EXTRAPASSWORD", iniPath, id->EXTRAPASSWORD, section)) {
        return false;
    }
    os_profile_read_string(section, "SERVICE", "", id->SERVICE, sizeof id->SERVICE, iniPath);
    if (id->SERVICE[0] == 0) text_ncopy(id->SERVICE, defaultService, sizeof id->SERVICE);
    return true;
}

std::string LoginNameFailureText(const char* name, const char* iniPath, const char* section) {
    if (name[0] == '\0') {
        return std::string("the INI file ") + iniPath + " gives no login name: [" + section +
               "] NAME is missing or empty";
    }
    if (carrow::name_is_valid(name)) return "";
    return std::string("[") + section + "] NAME '" + name + "' of the INI file " + iniPath +
           " is not a valid login name";
}

std::string CommServIDFailureText(const char* iniPath, const char* section) {
    char name[COMMSERVID_TEXT];
    os_profile_read_string(section, "NAME", "", name, sizeof name, iniPath);
    // The name is tested first, as in LoadCommServID, so the text names the cause that stopped the
    // load.
    if (std::string text = LoginNameFailureText(name, iniPath, section); !text.empty()) return text;
    return StoredPasswordFailureText(iniPath, section);
}

std::string StoredPasswordFailureText(const char* iniPath, const char* section) {
    // Stays the answer when neither password fails in the loop.
    const char* key = "PASSWORD";
    for (const char* candidate : {"PASSWORD", "EXTRAPASSWORD"}) {
        char value[COMMSERVID_TEXT], plain[COMMSERVID_TEXT];
        os_profile_read_string(section, candidate, "", value, sizeof value, iniPath);
        // Only stored forms are tried, without ReadPassword, so a "*" entry does not ask at the
        // console a second time.
        const bool failed = value[0] == '@' && !DecodeStoredPassword(plain, value, GetMachineKey());
        explicit_bzero(value, sizeof value);
        explicit_bzero(plain, sizeof plain);
        if (failed) {
            key = candidate;
            break;
        }
    }
    std::string text = std::string("the stored ") + key + " of [" + section + "] in " + iniPath +
                       " does not decode on this machine (stored on another machine, or before "
                       "this one changed): store it again with kvxpwd " +
                       iniPath + " " + key;
    // The section is added only when it is not APPLICATION: the advice ends in "PASSWORD" for that
    // one and in "PASSWORD OTHER" for a section named OTHER.
    if (strcasecmp(section, "APPLICATION") != 0) text += std::string(" ") + section;
    return text;
}
