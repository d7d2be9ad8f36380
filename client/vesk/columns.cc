/*
 * Turns the fields of a row record into the texts handed to the host. online_parse_format sets up
 * one OnlineColumn for each entry of the format text, with a buffer sized for its type. For each
 * row, a RowReader first takes the connection id, then the record id, and then the columns read
 * their values in order. They all advance the reader's one cursor, so the order of the calls must
 * follow the record's layout.
 */
#include "client/vesk/columns.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "client/vesk/report.h"
#include "common/bcd.h"
#include "common/dt.h"
#include "common/layout.h"
#include "common/text.h"
#include "platform/os/codepage.h"

namespace {

// Packed decimals longer than this have no text form that fits the column's 67-byte buffer
// (sign, digits, point and terminator).
constexpr uint32_t kMaxDecimalDigits = 63;
// Text columns wider than this are cut to it: the size comes from the data server's format text
// and sizes the buffer.
constexpr uint32_t kMaxTextSize = 65535;

// Gives the buffer size in bytes, terminator included; Read relies on it for its limits. The size
// for "o" serves both forms: size + 1 UTF-16 units, or 2 * size bytes of ANSI text and a
// terminator. Types that yield no text get 0.
constexpr size_t buffer_bytes(char type, uint32_t size) {
    switch (type) {
        case 'a': return 2;
        case 'c':
        case 'w': return size + 1;
        case 'd':
        case 's': return 67;
        case 'i':
        case 'u':
        case 't': return 64;
        case 'o': return static_cast<size_t>(size) * 2 + 2;
        default: return 0;
    }
}

// Writes value with at least width digits, zeros in front (as "%0*u" would), and returns the end.
char* put_padded(char* out, unsigned value, int width) {
    // Ten digits hold the largest 32-bit value, 4294967295. to_chars writes no terminator, so the
    // caller must add one. A value wider than width is not cut: 7 with width 2 gives "07", 2024
    // with width 2 gives "2024".
    char digits[10];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    for (int n = static_cast<int>(end - digits); n < width; ++n)
        *out++ = '0';
    for (const char* p = digits; p != end; ++p)
        *out++ = *p;
    return out;
}

}  // namespace

// RowReader ----------------------------------------------------------------------------------------

// The body is the record's own buffer: a wide text written in the other byte order is turned in
// place, as the library's partial parse does.
RowReader::RowReader(CommServMsg* msg)
    : msg_(msg), data_(const_cast<uint8_t*>(msg->body)), length_(msg->bodyLength) {}

// The constant false lets Next end in "parsed || Failed(name)", so a failed read is reported and
// returned in one expression.
bool RowReader::Failed(const char* name) {
    vesk_report("%s", name);
    return false;
}

bool RowReader::ReadConnectionId(uint32_t* id) {
    return Next("OnRow: cannot parse", '4', id);
}

bool RowReader::PreParse() {
    // Calls the parser directly instead of Next, because its report carries the message code and
    // not a field name. It must follow ReadConnectionId, since the record id is the second field.
    if (layout_parse_field(data_, length_, &cursor_, '4', &record_id_)) return true;
    vesk_report("PreParse: cannot parse message 0x%X", msg_->code);
    return false;
}

// OnlineColumn ------------------------------------------------------------------------------------

void OnlineColumn::Reset(char type, uint32_t size, uint32_t scale) {
    type_ = type;
    size_ = size;
    scale_ = scale;
    // The buffer is counted in 16-bit units, so an odd number of bytes is rounded up: "c" of size
    // 10 needs 11 bytes and gets 6 units. assign also clears the text of an earlier format.
    buffer_.assign((buffer_bytes(type, size) + 1) / 2, u'\0');
}

const void* OnlineColumn::Read(RowReader& row, bool wide) {
    char* text = bytes();
    switch (type_) {
        case 'a': {
            uint8_t ch = 0;
            text[0] = row.GetNextChar(&ch) ? static_cast<char>(ch) : 0;
            text[1] = 0;
            return text;
        }
        case 'c':
        case 'w': {
            const char* value = nullptr;
            text_ncopy(text, row.GetNextString(&value) ? value : "", size_ + 1);
            return text;
        }
        case 'd':
        case 's': {
            // Size is the number of digits and scale the decimals among them. The record holds no
            // length for the value, so the byte count to read is worked out from the column's
            // description.
            bcd_prec prec = bcd_make_prec(size_, scale_, type_ == 's');
            const uint8_t* value = nullptr;
            if (row.GetNextBCD(&value, static_cast<uint32_t>(bcd_size(prec)))) {
                bcd_to_text(text, value, prec, -1, 0);
            } else {
                strcpy(text, "0");
            }
            return text;
        }
        case 'i':
        case 'u': {
            const bool is_signed = type_ == 'i';
            long long value = 0;
            bool read = false;
            if (size_ == 1) {
                uint8_t v = 0;
                read = row.GetNextUint8(&v);
                // The reader delivers unsigned values, and the cast restores the sign: byte 0xFF
                // is -1 for "i" and 255 for "u". long long holds both the signed and the unsigned
                // 32-bit range, so one conversion below serves all sizes.
                value = is_signed ? static_cast<int8_t>(v) : v;
            } else if (size_ == 2) {
                uint16_t v = 0;
                read = row.GetNextUint16(&v);
                value = is_signed ? static_cast<int16_t>(v) : v;
            } else if (size_ == 4) {
                uint32_t v = 0;
                read = row.GetNextUint32(&v);
                value = is_signed ? static_cast<int32_t>(v) : static_cast<long long>(v);
            } else {
                // Any other size has no field code: nothing is read from the row and the text is
                // empty.
                text[0] = 0;
                return text;
            }
            *std::to_chars(text, text + 63, read ? value : 0LL).ptr = 0;
            return text;
        }
        case 't': {
            DATETIME dt{};
            if (!row.GetNextTime(&dt) || dt_is_null(&dt)) {
                text[0] = 0;
            } else {
                // DDMMYYYY, then HHMMSS unless the time is midnight, each number zero-padded.
                char* end = put_padded(text, dt.day, 2);
                end = put_padded(end, dt.month, 2);
                end = put_padded(end, dt.year, 4);
                // 5 March 2024 at 14:07:09 becomes "05032024140709", and at midnight just
                // "05032024". The host can tell the two forms by their length.
                if (dt.hour != 0 || dt.minute != 0 || dt.second != 0) {
                    end = put_padded(end, dt.hour, 2);
                    end = put_padded(end, dt.minute, 2);
                    end = put_padded(end, dt.second, 2);
                }
                *end = 0;
            }
            return text;
        }
        case 'o': {
            // The text may lie at any alignment inside the record: its units are copied out.
            const char16_t* value = nullptr;
            const bool read = row.GetNextString16(&value);
            // Counts UTF-16 units. The ANSI form may fill 2 * size bytes, so up to that many units
            // are taken, in case each becomes one byte.
            const size_t limit = wide ? size_ : static_cast<size_t>(size_) * 2;
            std::u16string units;
            // The test of read keeps the loop from touching value after a failed read, when it is
            // still null. units then stays empty and both branches produce the empty text.
            for (const char* p = reinterpret_cast<const char*>(value); read && units.size() < limit;
                 p += 2) {
                char16_t unit;
                memcpy(&unit, p, 2);
                if (unit == 0) break;
                units.push_back(unit);
            }
            if (wide) {
                wide_ncopy(buffer_.data(), units.c_str(), static_cast<size_t>(size_) + 1);
                return buffer_.data();
            }
            // At most 2 * size bytes of ANSI text; a character without a form there empties it.
            std::string converted(units.size() * 4 + 1, '\0');
            size_t n = os_utf16_to_ansi(units.data(), units.size(), converted.data(),
                                        converted.size() - 1);
            if (n == static_cast<size_t>(-1)) n = 0;
            converted.resize(n);
            text_ncopy(text, converted.c_str(), static_cast<size_t>(size_) * 2 + 1);
            return text;
        }
        // An untyped column, such as one rejected by online_parse_format, takes no field from the
        // row. It has no buffer either, so this must return before text is used.
        case 0:
        case 'b':
            return nullptr;
        default:
            CommServPrint("online: unknown column type '%c'\n", type_);
            return nullptr;
    }
}

// Column description ------------------------------------------------------------------------------

uint32_t online_parse_format(std::vector<OnlineColumn>& columns, uint32_t count,
                             const char* format) {
    if (count > kMaxRowColumns) {
        CommServPrint("online: %u columns in format '%s', only the first %u are delivered\n", count,
                      format, kMaxRowColumns);
        count = kMaxRowColumns;
    }
    // Every column starts untyped. If the format text runs out early, the remaining ones stay so
    // and yield null, while the number of columns remains as announced.
    columns.assign(count, OnlineColumn());
    // The tokens are taken from a copy, so the caller's format stays whole for the messages here
    // and for the format event.
    std::string copy(format);
    char* cursor = copy.data();
    uint32_t read = 0;
    while (char* token = text_token(&cursor, ",;", " \t")) {
        if (*token == 0) {
            CommServPrint("online: empty token in format '%s'\n", format);
            break;
        }
        if (read >= count) {
            CommServPrint("online: too many columns in format '%s' (should be %d)\n", format,
                          static_cast<int>(count));
            break;
        }
        char type = token[0];
        char* end = nullptr;
        // For the token "d15.2" the number stops at the point, giving size 15, and the scale 2 is
        // read after it. Without a point the scale is 0.
        unsigned long size = strtoul(token + 1, &end, 10);
        unsigned long scale = 0;
        if (const char* point = strchr(token, '.')) scale = strtoul(point + 1, nullptr, 10);
        if (type == 'd' || type == 's') {
            // A packed decimal has at least one digit and fewer decimals than digits.
            if (size == 0 || size > kMaxDecimalDigits || scale >= size) {
                CommServPrint("online: column type '%s' out of range in format '%s'\n", token,
                              format);
                type = 0;
            }
        } else if (size > kMaxTextSize) {
            // The cap also keeps size + 1 in buffer_bytes from wrapping around in 32 bits.
            size = kMaxTextSize;
        }
        columns[read++].Reset(type, static_cast<uint32_t>(size), static_cast<uint32_t>(scale));
    }
    if (read < count) {
        CommServPrint("online: too few columns in format '%s' (should be %d)\n", format,
                      static_cast<int>(count));
    }
    return count;
}
