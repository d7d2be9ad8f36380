/*
 * Expands printf-like format strings, including conversions for BCD decimals, date-times and byte
 * dumps, into a caller's buffer, a stdio stream or a bare character count. One template engine
 * walks the format and writes through a sink; the public functions at the end differ only in the
 * sink they choose and in how they receive their arguments. For each "%" the engine collects
 * flags, width and precision into a Spec, then a converter fetches its argument, builds the text
 * and hands it to emit for padding. The argument list is shared by reference, so each conversion
 * must fetch exactly the arguments its specification names, or all later ones shift.
 */
#include "common/fmt.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string_view>

#include "common/bcd.h"
#include "common/dt.h"

namespace {

// Every conversion but a byte dump builds its text in a work area of this size on the stack.
constexpr size_t kWorkSize = 512;
// The most a buffer sink stores, so that the count fits an int.
constexpr uint32_t kMaxLimit = 0x7FFFFFFE;
// %f converts through an unsigned decimal of the most digits and at most kMaxFixedScale decimals.
constexpr int kMaxFixedScale = BCD_MAX_DIGITS - 1;
// %b prints at most this many decimals, so that sign, integer digits, point and decimals always
// fit the work area.
constexpr int kMaxDecimalPlaces = kWorkSize - BCD_MAX_DIGITS - 4;

const char* hex_digits(bool upper) {
    return upper ? "0123456789ABCDEF" : "0123456789abcdef";
}

// Sinks: put_char writes an ordinary character, put_block a prefix or a text, put_fill padding.
// done() tells the engine that nothing more can be written.

class BufferSink {
  public:
    // room_ counts down while count_ goes up, so their sum stays at the capped limit. Output past
    // the limit is dropped, and result() is the number of characters stored, not the length the
    // full text would have had.
    BufferSink(char* buf, uint32_t limit) : buf_(buf), room_(std::min(limit, kMaxLimit)) {}

    void put_char(char c) {
        if (room_ == 0) return;
        buf_[count_++] = c;
        --room_;
    }
    void put_block(const char* text, size_t n) {
        n = std::min<size_t>(n, room_);
        // Returning here keeps memcpy away from a null buf when the limit is 0.
        if (n == 0) return;
        memcpy(buf_ + count_, text, n);
        count_ += n;
        room_ -= n;
    }
    void put_fill(char c, size_t n) {
        n = std::min<size_t>(n, room_);
        if (n == 0) return;
        memset(buf_ + count_, c, n);
        count_ += n;
        room_ -= n;
    }
    bool done() const { return room_ == 0; }
    int result() const { return static_cast<int>(count_); }

  private:
    char* buf_;
    size_t room_;
    size_t count_ = 0;
};

// The first failed write sticks: later output is skipped and the result is -1, even though earlier
// characters may already have gone to the stream.
class StreamSink {
  public:
    explicit StreamSink(FILE* stream) : stream_(stream) {}

    void put_char(char c) {
        if (failed_) return;
        if (fputc(static_cast<unsigned char>(c), stream_) == EOF) {
            failed_ = true;
        } else {
            ++count_;
        }
    }
    void put_block(const char* text, size_t n) {
        if (failed_ || n == 0) return;
        if (fwrite(text, 1, n, stream_) != n) {
            failed_ = true;
        } else {
            count_ += n;
        }
    }
    void put_fill(char c, size_t n) {
        for (; n > 0 && !failed_; --n)
            put_char(c);
    }
    bool done() const { return failed_; }
    int result() const {
        return failed_ ? -1 : static_cast<int>(std::min<size_t>(count_, INT_MAX));
    }

  private:
    FILE* stream_;
    size_t count_ = 0;
    bool failed_ = false;
};

// Stores nothing and is never done, so the whole format is walked and the full length counted, up
// to INT_MAX. The count leaves out a terminator: a buffer for core_vsnprintf needs one byte more.
class CountSink {
  public:
    void put_char(char) { ++count_; }
    void put_block(const char*, size_t n) { count_ += n; }
    void put_fill(char, size_t n) { count_ += n; }
    bool done() const { return false; }
    int result() const { return static_cast<int>(std::min<size_t>(count_, INT_MAX)); }

  private:
    size_t count_ = 0;
};

// The argument list, passed by reference between the conversions.
struct Args {
    // Wrapped in a struct because va_list is an array type on some platforms and would turn into a
    // pointer when passed as a parameter; a reference to the struct behaves the same everywhere.
    va_list ap;
};

enum Flag : unsigned {
    kLeft = 1,     // "-"
    kPlus = 2,     // "+"
    kBlank = 4,    // " "
    kAlt = 8,      // "#"
    kZeroPad = 16  // "0"
};

// The defaults describe a bare conversion. Precision -1 has to stay distinct from 0, because each
// converter puts its own default in its place: 1 digit for integers, 6 decimals for "f", 16 bytes
// for a dump, the whole text for a string.
struct Spec {
    unsigned flags = 0;
    size_t width = 0;
    int precision = -1;  // -1: none given
    bool half = false;   // "h"
};

// Pads and writes one converted text: blanks, prefix, zeros, text, trailing blanks.
// write_text(sink) writes exactly text_len characters.
template <class Sink, class WriteText>
void emit(Sink& sink, const Spec& spec, std::string_view prefix, size_t text_len,
          WriteText write_text) {
    size_t used = text_len + prefix.size();
    // The comparison comes first because the sizes are unsigned and the difference would wrap. A
    // text longer than the width is written whole, never cut.
    size_t pad = spec.width > used ? spec.width - used : 0;
    bool left = spec.flags & kLeft;
    // "-" overrides "0". Zeros go between prefix and text: "%#06x" of 255 has 4 characters used
    // and 2 to pad, giving "0x00ff", while "%#6x" gives "  0xff".
    bool zeros = (spec.flags & kZeroPad) && !left;
    if (!left && !zeros) sink.put_fill(' ', pad);
    sink.put_block(prefix.data(), prefix.size());
    if (zeros) sink.put_fill('0', pad);
    write_text(sink);
    if (left) sink.put_fill(' ', pad);
}

template <class Sink>
void emit_text(Sink& sink, const Spec& spec, std::string_view prefix, std::string_view text) {
    emit(sink, spec, prefix, text.size(), [&](Sink& s) { s.put_block(text.data(), text.size()); });
}

// The sign prefix of a signed conversion.
std::string_view sign_prefix(const Spec& spec, bool negative) {
    // A minus wins over both flags, and "+" wins over the blank.
    if (negative) return "-";
    if (spec.flags & kPlus) return "+";
    if (spec.flags & kBlank) return " ";
    return {};
}

// Writes the digits of value in base, at least min_digits of them, ending at end.
// Returns the first digit.
char* put_digits(char* end, uint64_t value, unsigned base, size_t min_digits, bool upper) {
    // Digits are produced from the lowest up, so the buffer is filled backwards and the caller
    // must have room for min_digits and for all digits of value before end. With 255, base 16 and
    // min_digits 4 the result is "00ff"; 0 with min_digits 0 gives an empty text.
    const char* digits = hex_digits(upper);
    char* p = end;
    while (value != 0 || static_cast<size_t>(end - p) < min_digits) {
        *--p = digits[value % base];
        value /= base;
    }
    return p;
}

// Takes its Spec by value, since a precision clears the zero flag in this copy. Arguments are read
// as int or unsigned; an "l" in the format does not change that.
template <class Sink>
void convert_integer(Sink& sink, Spec spec, char type, Args& args) {
    bool negative = false;
    uint32_t value;
    if (type == 'd' || type == 'i') {
        int v = va_arg(args.ap, int);
        // Only the low 16 bits count with "h": 65535 prints as -1 under "%hd" and as 65535 under
        // "%hu".
        if (spec.half) v = static_cast<int16_t>(v);
        negative = v < 0;
        // Negating in unsigned arithmetic also works for INT_MIN, whose magnitude 2147483648 does
        // not fit an int.
        value = negative ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
    } else {
        value = va_arg(args.ap, unsigned);
        if (spec.half) value = static_cast<uint16_t>(value);
    }
    size_t min_digits = 1;
    if (spec.precision >= 0) {
        // The cap keeps put_digits inside the work area: "%.600d" prints 512 digits.
        min_digits = std::min<size_t>(spec.precision, kWorkSize);
        // A precision already sets the number of zeros, so the width is then filled with blanks:
        // "%06.3d" of 5 gives "   005".
        spec.flags &= ~kZeroPad;
    }
    unsigned base = type == 'o' ? 8 : (type == 'x' || type == 'X') ? 16 : 10;
    std::string_view prefix;
    if (type == 'd' || type == 'i') {
        prefix = sign_prefix(spec, negative);
    } else if ((spec.flags & kAlt) && value != 0) {
        // The octal "0" is a prefix and does not count towards the precision: "%#.3o" of 8 gives
        // "0010". Zero gets no prefix in any base.
        prefix = type == 'o' ? "0" : type == 'x' ? "0x" : type == 'X' ? "0X" : "";
    }
    char work[kWorkSize];
    char* end = work + kWorkSize;
    char* first = put_digits(end, value, base, min_digits, type == 'X');
    emit_text(sink, spec, prefix, std::string_view(first, end - first));
}

template <class Sink>
void convert_pointer(Sink& sink, const Spec& spec, Args& args) {
    uintptr_t value = reinterpret_cast<uintptr_t>(va_arg(args.ap, const void*));
    char work[2 * sizeof value];
    char* end = work + sizeof work;
    // Asking for as many digits as the work area holds prints every pointer at full width, with
    // leading zeros and in upper case.
    char* first = put_digits(end, value, 16, sizeof work, true);
    emit_text(sink, spec, (spec.flags & kAlt) && value != 0 ? "0X" : "",
              std::string_view(first, end - first));
}

template <class Sink>
void convert_string(Sink& sink, const Spec& spec, Args& args) {
    const char* text = va_arg(args.ap, const char*);
    if (text == nullptr) text = "(null)";
    size_t len = spec.precision >= 0 ? strnlen(text, spec.precision) : strlen(text);
    emit_text(sink, spec, "", std::string_view(text, len));
}

template <class Sink>
void convert_fixed(Sink& sink, const Spec& spec, Args& args) {
    double x = va_arg(args.ap, double);
    int scale = spec.precision >= 0 ? std::min(spec.precision, kMaxFixedScale) : 6;
    bool negative = x < 0;
    uint8_t digits[BCD_MAX_DIGITS / 2];
    bcd_prec prec = bcd_make_prec(BCD_MAX_DIGITS, scale);
    char work[kWorkSize];
    std::string_view text = "NAN";
    // Only the magnitude is converted; the sign comes from x through the prefix, so zero padding
    // lands between sign and digits. When the conversion fails the text is "NAN", still with the
    // sign prefix.
    if (bcd_from_double(digits, prec, negative ? -x : x) == CORE_OK) {
        bcd_to_text(work, digits, prec, scale, (spec.flags & kAlt) ? 1 : 0);
        text = work;
    }
    emit_text(sink, spec, sign_prefix(spec, negative), text);
}

template <class Sink>
void convert_decimal(Sink& sink, const Spec& spec, Args& args) {
    // One "%b" takes two arguments, first the pointer to the digits and then their bcd_prec.
    const uint8_t* value = va_arg(args.ap, const uint8_t*);
    bcd_prec prec = va_arg(args.ap, bcd_prec);
    // -1 passes "no precision given" on to bcd_to_text. The prefix below is empty, so the "+" and
    // blank flags have no effect here.
    int decimals = spec.precision >= 0 ? std::min(spec.precision, kMaxDecimalPlaces) : -1;
    char work[kWorkSize];
    bcd_to_text(work, value, prec, decimals, (spec.flags & kAlt) ? 1 : 0);
    emit_text(sink, spec, "", work);
}

template <class Sink>
void convert_datetime(Sink& sink, const Spec& spec, Args& args) {
    const DATETIME* dt = va_arg(args.ap, const DATETIME*);
    char work[DT_TEXT_SIZE];
    // The precision counts components and "#" selects the time alone: "%.3t" prints the date,
    // "%#.2t" hour and minute. Without a precision the -1 asks dt_to_text for its default.
    size_t len = dt_to_text(work, dt, spec.precision, (spec.flags & kAlt) ? 1 : 0);
    emit_text(sink, spec, "", std::string_view(work, len));
}

// A byte dump: each byte as itself (below 0x20 as "."), or with "#" as two hexadecimal digits
// with one blank between bytes. Written in pieces through the work area, whatever its length.
template <class Sink>
void convert_dump(Sink& sink, const Spec& spec, char type, Args& args) {
    const uint8_t* bytes = va_arg(args.ap, const uint8_t*);
    size_t n = spec.precision >= 0 ? spec.precision : 16;
    bool hex = spec.flags & kAlt;
    // emit pads by this length before a byte is written, so it must equal what the lambda writes.
    // Three bytes in hexadecimal take 8 characters, as in "0A 1B 2C"; no bytes are a case of their
    // own because 3 * 0 - 1 would wrap.
    size_t text_len = hex ? (n == 0 ? 0 : 3 * n - 1) : n;
    const char* digits = hex_digits(type == 'Z');
    emit(sink, spec, "", text_len, [&](Sink& s) {
        char work[kWorkSize];
        size_t used = 0;
        // Asking done() ends a long dump early once the buffer is full or the stream has failed.
        for (size_t i = 0; i < n && !s.done(); ++i) {
            uint8_t b = bytes[i];
            if (!hex) {
                work[used++] = b < 0x20 ? '.' : static_cast<char>(b);
            } else {
                if (i > 0) work[used++] = ' ';
                work[used++] = digits[b >> 4];
                work[used++] = digits[b & 15];
            }
            // One byte adds up to 3 characters, so the piece is written out as soon as fewer than
            // 3 places are free: at 509 used the next byte still fits exactly into 512.
            if (used > kWorkSize - 3) {
                s.put_block(work, used);
                used = 0;
            }
        }
        s.put_block(work, used);
    });
}

// Reads a non-negative decimal number into *value, saturating at INT_MAX.
void add_digit(int* value, char digit) {
    // The limit is tested before multiplying, so nothing overflows: 214748364 followed by 7 gives
    // 2147483647, followed by 8 it saturates to the same value.
    int d = digit - '0';
    *value = *value > (INT_MAX - d) / 10 ? INT_MAX : *value * 10 + d;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Where a conversion stands: each part may only follow the ones before it.
enum class Stage { kFlags, kWidth, kWidthStar, kDot, kPrecision, kPrecisionStar, kSize };

// Runs one conversion; p points after the "%". Returns the position after the conversion.
template <class Sink>
const char* run_conversion(Sink& sink, const char* p, Args& args) {
    Spec spec;
    int width = 0;
    Stage stage = Stage::kFlags;
    for (;; ++p) {
        char c = *p;
        if (c == '\0') return p;  // an unfinished conversion prints nothing
        // The end of the format must be ruled out before this test, since strchr also finds the
        // terminator. A "0" is a flag only before the width begins: in "%05d" it pads with zeros,
        // in "%10d" it is a digit.
        if (stage == Stage::kFlags && strchr("-+ #0", c) != nullptr) {
            spec.flags |= c == '-'   ? kLeft
                          : c == '+' ? kPlus
                          : c == ' ' ? kBlank
                          : c == '#' ? kAlt
                                     : kZeroPad;
        } else if (stage == Stage::kFlags && c == '*') {
            width = va_arg(args.ap, int);
            if (width < 0) {
                spec.flags |= kLeft;
                // -INT_MIN would overflow an int, so it becomes the largest width.
                width = width == INT_MIN ? INT_MAX : -width;
            }
            // A stage apart from kWidth, so that no digits may follow the "*": in "%*5d" the "5"
            // ends the conversion and is printed, and the "d" follows as plain text.
            stage = Stage::kWidthStar;
        } else if ((stage == Stage::kFlags || stage == Stage::kWidth) && is_digit(c)) {
            add_digit(&width, c);
            stage = Stage::kWidth;
        } else if (stage < Stage::kDot && c == '.') {
            // A point without digits means precision 0, not the default.
            spec.precision = 0;
            stage = Stage::kDot;
        } else if (stage == Stage::kDot && c == '*') {
            int precision = va_arg(args.ap, int);
            // A negative precision argument counts as none given, so the converter's default
            // applies.
            spec.precision = precision < 0 ? -1 : precision;
            stage = Stage::kPrecisionStar;
        } else if ((stage == Stage::kDot || stage == Stage::kPrecision) && is_digit(c)) {
            add_digit(&spec.precision, c);
            stage = Stage::kPrecision;
        } else if (stage < Stage::kSize && (c == 'h' || c == 'l')) {
            spec.half = c == 'h';
            stage = Stage::kSize;
        } else {
            break;
        }
    }
    spec.width = width;
    // The loop is left only at a character other than the terminator, so stepping over it stays
    // within the format.
    char type = *p++;
    switch (type) {
        case 'd':
        case 'i':
        case 'u':
        case 'o':
        case 'x':
        case 'X':
            convert_integer(sink, spec, type, args);
            break;
        case 'p':
            convert_pointer(sink, spec, args);
            break;
        case 'c': {
            // A char arrives promoted to int in a variable argument list. The text has an explicit
            // length of 1, so a zero character is written too.
            char ch = static_cast<char>(va_arg(args.ap, int));
            emit_text(sink, spec, "", std::string_view(&ch, 1));
            break;
        }
        case 's':
        case 'w':
            convert_string(sink, spec, args);
            break;
        case 'f':
            convert_fixed(sink, spec, args);
            break;
        case 'b':
            convert_decimal(sink, spec, args);
            break;
        case 't':
            convert_datetime(sink, spec, args);
            break;
        case 'Z':
        case 'z':
            convert_dump(sink, spec, type, args);
            break;
        default:  // cannot continue the conversion: an ordinary character
            // "%%" ends here as well and prints one "%". Flags, width and precision are ignored,
            // though arguments taken by a "*" are already used up.
            sink.put_char(type);
            break;
    }
    return p;
}

template <class Sink>
int run(Sink& sink, const char* format, va_list ap) {
    Args args;
    // Working on a copy leaves the caller's list where it was; the copy is ended below.
    va_copy(args.ap, ap);
    const char* p = format;
    // done() is asked between items, so once a buffer is full the rest of the format is not walked
    // and its arguments are not fetched. With a limit of 0 nothing is read at all.
    while (*p != '\0' && !sink.done()) {
        if (*p == '%') {
            p = run_conversion(sink, p + 1, args);
        } else {
            sink.put_char(*p++);
        }
    }
    va_end(args.ap);
    return sink.result();
}

}  // namespace

// Adds no terminator: a caller that needs one must keep room for it beyond limit and place it at
// the returned count, as core_vsnprintf does.
int core_vformat(char* buf, uint32_t limit, const char* format, va_list args) {
    BufferSink sink(buf, limit);
    return run(sink, format, args);
}

int core_vsnprintf(char* buf, uint32_t size, const char* format, va_list args) {
    // Without this return, size - 1 would wrap to the largest limit. The buffer is left untouched,
    // with no terminator.
    if (size == 0) return 0;
    int n = core_vformat(buf, size - 1, format, args);
    // n is at most size - 1, so the terminator fits even after a cut. With size 4, "abcdef" is
    // stored as "abc" and 3 is returned, so a cut text cannot be told from one that just fits.
    buf[n] = '\0';
    return n;
}

int core_snprintf(char* buf, uint32_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = core_vsnprintf(buf, size, format, args);
    va_end(args);
    return n;
}

int core_vfformat(FILE* stream, const char* format, va_list args) {
    StreamSink sink(stream);
    return run(sink, format, args);
}

int core_vfprintf(FILE* stream, const char* format, va_list args) {
    return core_vfformat(stream, format, args);
}

int core_fprintf(FILE* stream, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = core_vfformat(stream, format, args);
    va_end(args);
    return n;
}

int core_vprintf(const char* format, va_list args) {
    return core_vfformat(stdout, format, args);
}

int core_printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = core_vfformat(stdout, format, args);
    va_end(args);
    return n;
}

int core_vcount(const char* format, va_list args) {
    CountSink sink;
    return run(sink, format, args);
}

int core_count(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = core_vcount(format, args);
    va_end(args);
    return n;
}
