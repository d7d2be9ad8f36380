// Reads arbitrary bytes as a message body with several layouts and as a compound body. No input
// may crash or read outside the body; every pointer delivered must lie in the body, a field read
// must read the same the second time, and the fields read must compose back into the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/msg.h"

namespace {

struct Stamp {
    uint16_t year;
    uint8_t part[6];
};

void check(bool condition) {
    if (!condition) abort();
}

bool inside(const COREMSG& msg, const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    return b >= msg.body && b + n <= msg.body + msg.length;
}

// The delivered UTF-16 text, read without assuming alignment; its terminator must lie in the body.
std::u16string wide_at(const COREMSG& msg, const char16_t* text) {
    std::u16string out;
    const auto* p = reinterpret_cast<const uint8_t*>(text);
    for (char16_t unit;; p += 2) {
        check(inside(msg, p, 2));
        memcpy(&unit, p, 2);
        if (unit == 0) return out;
        out.push_back(unit);
    }
}

// One field of every code; the fields read compose back into the bytes they came from, with the
// `o` field in this platform's byte order.
void every_code(COREMSG* msg) {
    uint8_t u1;
    uint16_t u2;
    uint32_t u4, n;
    const char* text;
    const char16_t* wide;
    const void* data;
    const void* raw;
    Stamp stamp;
    if (msg_parse(msg, "1 2 4 c o d % t", &u1, &u2, &u4, &text, &wide, &data, &n, &raw, 3u,
                  &stamp) != CORE_OK) {
        check(msg->cursor <= msg->length);
        return;
    }
    check(inside(*msg, text, strlen(text) + 1));
    check(inside(*msg, data, n) && inside(*msg, raw, 3));
    const std::u16string w = wide_at(*msg, wide);
    const size_t mark = 7 + strlen(text) + 1;  // offset of the `o` field
    const bool null_wide = reinterpret_cast<const uint8_t*>(wide) == msg->body + mark;
    COREMSG again;
    msg_init(&again);
    check(msg_compose(&again, "1 2 4 c o d % t", u1, u2, u4, text, null_wide ? nullptr : w.c_str(),
                      data, n, raw, 3u, &stamp) == CORE_OK);
    check(again.length == msg->cursor);
    // A mark other than 0xFFFE stays as it was read; compare the rest.
    check(memcmp(again.body, msg->body, mark) == 0);
    check(memcmp(again.body + mark + 2, msg->body + mark + 2, again.length - mark - 2) == 0);
    msg_free(&again);
}

// Runs texts of one code to the end of the body; a second pass reads the same texts.
void texts(COREMSG* msg, const char* layout) {
    std::u16string first;
    for (int pass = 0; pass < 2; ++pass) {
        msg_rewind(msg);
        std::u16string seen;
        for (;;) {
            const char* text;
            const char16_t* wide;
            const uint32_t at = msg->cursor;
            const core_result rc = layout[0] == 'c'
                                       ? msg_parse(msg, layout_unchecked(layout), &text)
                                       : msg_parse(msg, layout_unchecked(layout), &wide);
            if (rc != CORE_OK) {
                check(msg->cursor == at);
                break;
            }
            if (layout[0] == 'c') {
                check(inside(*msg, text, strlen(text) + 1));
                seen.append(text, text + strlen(text));
            } else {
                seen += wide_at(*msg, wide);
            }
            seen.push_back(u'|');
        }
        if (pass == 0) first = seen;
        check(seen == first);
    }
}

void lengths(COREMSG* msg) {
    for (;;) {
        const void* data;
        uint32_t n;
        if (msg_parse(msg, "d", &data, &n) != CORE_OK) return;
        check(inside(*msg, data, n));
    }
}

void compound(COREMSG* msg) {
    COREMSG sub;
    msg_init(&sub);
    core_result rc;
    while ((rc = msg_compound_get(msg, &sub)) == CORE_OK) {
        check(sub.cursor == 0 && sub.length == sub.capacity);
    }
    check(rc == ERR_NOT_FOUND || rc == ERR_MSG_FORMAT);
    check(sub.body == nullptr);
    msg_free(&sub);
}

// Runs one reader over a fresh copy of the input: reading an `o` field may change the body.
void run(const uint8_t* data, size_t size, void (*reader)(COREMSG*)) {
    COREMSG msg;
    msg_init(&msg);
    check(msg_set_body(&msg, data, static_cast<uint32_t>(size)) == CORE_OK);
    reader(&msg);
    check(msg.cursor <= msg.length);
    msg_free(&msg);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 20) return 0;
    run(data, size, every_code);
    run(data, size, [](COREMSG* m) { texts(m, "c"); });
    run(data, size, [](COREMSG* m) { texts(m, "o"); });
    run(data, size, lengths);
    run(data, size, compound);
    return 0;
}
