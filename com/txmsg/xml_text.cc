#include "com/txmsg/xml_text.h"

#include <cstring>

#include "common/text.h"

namespace {

// Moves past an opening tag standing at the cursor.
bool open_tag(xml_cursor* c, const char* tag) {
    const size_t n = strlen(tag);
    if (strncmp(c->p, tag, n) != 0) return false;
    c->p += n;
    return true;
}

// Moves from a value's end past the closing tag's length and one line end, stopping at the
// terminator: a cut text must not move the cursor out of the text.
void skip_close(xml_cursor* c, const char* value_end, const char* close) {
    const size_t step = strlen(close) + 1;
    const size_t rest = static_cast<size_t>(c->end - value_end);
    c->p = value_end + (step < rest ? step : rest);
}

bool is_space(char ch) {
    return ch == ' ' || (ch >= '\t' && ch <= '\r');
}

}  // namespace

int xml_char_ok(char ch) {
    return ch != '<' && ch != '>';
}

int xml_text_ok(const char* field, size_t size) {
    const void* nul = memchr(field, 0, size);
    if (nul == nullptr) return 0;
    const size_t n = static_cast<size_t>(static_cast<const char*>(nul) - field);
    return memchr(field, '<', n) == nullptr && memchr(field, '>', n) == nullptr;
}

core_result xml_deliver(char* buf, uint32_t size, const char* text, uint32_t n) {
    if (size == 0) return n == 0 ? CORE_OK : ERR_BUFFER_SHORT;
    const uint32_t kept = n < size ? n : size - 1;
    memcpy(buf, text, kept);
    buf[kept] = '\0';
    return kept == n ? CORE_OK : ERR_BUFFER_SHORT;
}

core_result xml_refuse(char* buf, uint32_t size, core_result code) {
    if (size > 0) buf[0] = '\0';
    return code;
}

void xml_start(xml_cursor* c, const char* text) {
    c->p = text;
    c->end = text + strlen(text);
}

int xml_root(xml_cursor* c, const char* root_tag) {
    if (!open_tag(c, root_tag)) return 0;
    if (c->p < c->end) ++c->p;  // the line end, not compared
    return 1;
}

int xml_read_char(xml_cursor* c, const char* open, const char* close, char* field) {
    if (!open_tag(c, open)) return 0;
    const char* e = strchr(c->p, '<');
    if (e == nullptr) return 0;
    *field = *c->p;
    if (!char_is_printable(static_cast<unsigned char>(*field))) return 0;
    skip_close(c, e, close);
    return 1;
}

int xml_read_uint(xml_cursor* c, const char* open, const char* close, uint32_t* value) {
    if (!open_tag(c, open)) return 0;
    const char* e = strchr(c->p, '<');
    if (e == nullptr) return 0;
    const char* p = c->p;
    while (is_space(*p))
        ++p;
    const bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    uint64_t v = 0;
    bool saturated = false;
    for (; *p >= '0' && *p <= '9'; ++p) {
        v = v * 10 + static_cast<uint64_t>(*p - '0');
        if (v > 0xFFFFFFFFu) {
            saturated = true;
            v = 0xFFFFFFFFu;
        }
    }
    const uint32_t low = static_cast<uint32_t>(v);
    *value = saturated ? 0xFFFFFFFFu : negative ? 0u - low : low;
    skip_close(c, e, close);
    return 1;
}

int xml_read_text(xml_cursor* c, const char* open, const char* close, char* field, size_t size,
                  int printable) {
    if (!open_tag(c, open)) return 0;
    const char* e = strstr(c->p, close);
    if (e == nullptr) return 0;
    const size_t n = static_cast<size_t>(e - c->p);
    if (n + 1 > size) return 0;
    memcpy(field, c->p, n);
    memset(field + n, 0, size - n);
    const core_result rc = printable ? text_check_c(field, size) : text_check_w(field, size);
    if (rc != CORE_OK) return 0;
    skip_close(c, e, close);
    return 1;
}

int xml_read_bcd(xml_cursor* c, const char* open, const char* close, uint8_t* field,
                 bcd_prec prec) {
    if (!open_tag(c, open)) return 0;
    const char* e = strchr(c->p, '<');
    if (e == nullptr) return 0;
    const size_t n = static_cast<size_t>(e - c->p);
    char text[64];
    if (n >= sizeof text) return 0;
    memcpy(text, c->p, n);
    text[n] = '\0';
    // A text the conversion refuses fails the read: left in place, the field's earlier content
    // (or the zero an overflow leaves) would pass for the value the text was meant to carry.
    if (bcd_from_text(field, prec, text) != CORE_OK) return 0;
    if (bcd_check(field, prec) != CORE_OK) return 0;
    skip_close(c, e, close);
    return 1;
}

int xml_read_dt(xml_cursor* c, const char* open, const char* close, DATETIME* field) {
    if (!open_tag(c, open)) return 0;
    const char* e = strchr(c->p, '<');
    if (e == nullptr) return 0;
    // dt_from_text stores each part as soon as it is read; the '<' after the value ends the
    // reading, so its refusal of the trailing characters is not an error here.
    (void)dt_from_text(field, c->p);
    if (dt_check(field) != CORE_OK) return 0;
    skip_close(c, e, close);
    return 1;
}
