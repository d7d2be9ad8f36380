// Typed text fields over arbitrary input: the first line is the typespec, the rest is both a body
// to read fields from and a text to compose. No input may crash, write outside the caller's
// buffer or read outside the body; a text that composes must read back, and the text read back
// must compose into the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/msg.h"
#include "common/typed.h"

namespace {

void check(bool condition) {
    if (!condition) abort();
}

// Reads fields of the typespec to the end of the body into buffers of exactly size bytes.
void read_fields(const std::string& typespec, const std::string& body, uint32_t size) {
    COREMSG msg;
    msg_init(&msg);
    check(msg_set_body(&msg, body.data(), static_cast<uint32_t>(body.size())) == CORE_OK);
    for (int field = 0; field < 64 && msg.cursor < msg.length; ++field) {
        std::vector<char> out(size);
        const uint32_t at = msg.cursor;
        const uint32_t n =
            msg_parse_text(&msg, typespec.c_str(), size ? out.data() : nullptr, size);
        check(msg.cursor <= msg.length);
        if (n > size) check(msg.cursor == at);  // a size query reads nothing
        if (n == 0 || n > size || msg.cursor == at) break;
        check(out[n - 1] == '\0' || (size == 1 && typespec[0] == 'a'));  // "a" into 1 byte: no room
    }
    msg_free(&msg);
}

std::string compose(const std::string& typespec, const char* text, core_result* rc) {
    COREMSG msg;
    msg_init(&msg);
    *rc = msg_compose_text(&msg, typespec.c_str(), text);
    std::string bytes(reinterpret_cast<const char*>(msg.body), msg.length);
    msg_free(&msg);
    return bytes;
}

void round_trip(const std::string& typespec, const std::string& text) {
    core_result rc;
    const std::string bytes = compose(typespec, text.c_str(), &rc);
    if (rc != CORE_OK || bytes.empty()) return;
    COREMSG msg;
    msg_init(&msg);
    check(msg_set_body(&msg, bytes.data(), static_cast<uint32_t>(bytes.size())) == CORE_OK);
    char back[4096];
    const uint32_t n = msg_parse_text(&msg, typespec.c_str(), back, sizeof back);
    check(n != 0 && msg.cursor == msg.length);
    msg_free(&msg);
    check(compose(typespec, back, &rc) == bytes && rc == CORE_OK);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t line = input.find('\n');
    if (line == std::string::npos || line > 15) return 0;
    const std::string typespec = input.substr(0, line);
    const std::string rest = input.substr(line + 1);
    for (uint32_t out_size : {0u, 1u, 2u, 5u, 12u, 23u, 67u, 300u}) {
        read_fields(typespec, rest, out_size);
    }
    round_trip(typespec, rest.substr(0, rest.find('\0')));
    return 0;
}
