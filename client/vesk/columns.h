// The columns of a subscription and the reader over one row record: each column turns the next
// value of a row into the text the host receives. A connection's columns are used under the
// connection registry's lock only.
//
// Row values, after the connection id and the record id, one per column (on the wire: do not
// change): a "1" one character; c, w "c" text; d, s "%" (size + 1) / 2 bytes of packed decimal;
// i, u by size "1", "2" or "4"; t "2111111" date-time; o "o" UTF-16 text; b and others nothing.
#pragma once

#include <cstdint>
#include <vector>

#include "common/dt.h"
#include "common/layout.h"
#include "platform/carrow/carrow.h"

// The reader over one row record (0x860B to 0x860D): reads its body field by field, as a partial
// parse does. Every failed read is reported through vesk_report with the reader's name for it.
class RowReader {
  public:
    explicit RowReader(CommServMsg* msg);
    RowReader(const RowReader&) = delete;
    RowReader& operator=(const RowReader&) = delete;

    // Reads the connection id ("OnRow: cannot parse" on failure) and then the record id
    // ("PreParse: cannot parse message 0x%X").
    bool ReadConnectionId(uint32_t* id);
    bool PreParse();
    uint32_t record_id() const { return record_id_; }

    // Inline, with each field's code fixed: a row of every column of a table reads one field
    // per column, and a snapshot delivers rows by the million.
    bool GetNextString(const char** text) { return Next("GetNextString", 'c', text); }
    bool GetNextString16(const char16_t** text) { return Next("GetNextString16", 'o', text); }
    bool GetNextChar(uint8_t* ch) { return Next("GetNextChar", '1', ch); }
    bool GetNextBCD(const uint8_t** bytes, uint32_t count) {
        return Next("GetNextBCD", '%', bytes, count);
    }
    bool GetNextUint32(uint32_t* v) { return Next("GetNextUint32", '4', v); }
    bool GetNextUint16(uint16_t* v) { return Next("GetNextUint16", '2', v); }
    bool GetNextUint8(uint8_t* v) { return Next("GetNextUint8", '1', v); }
    bool GetNextTime(DATETIME* time) { return Next("GetNextTime", 't', time); }

  private:
    // Reads the next field of code into out (layout_parse_field); reports name when it fails.
    bool Next(const char* name, char code, void* out, uint32_t n = 0) {
        return layout_parse_field(data_, length_, &cursor_, code, out, n) || Failed(name);
    }
    // Reports the failed read name; false.
    [[gnu::cold]] static bool Failed(const char* name);

    CommServMsg* msg_;
    uint8_t* data_;
    uint32_t length_;
    uint32_t cursor_ = 0;
    uint32_t record_id_ = 0;
};

// One column of the last column description.
class OnlineColumn {
  public:
    // A column without type: it yields no text.
    OnlineColumn() = default;
    // The column's type, size and scale; the buffer is sized for the type.
    void Reset(char type, uint32_t size, uint32_t scale);
    char type() const { return type_; }
    uint32_t size() const { return size_; }
    uint32_t scale() const { return scale_; }

    // Reads the column's next value from the row and returns its text in the column's buffer
    // (valid until the column reads again or changes), UTF-16 for an "o" column when wide is set;
    // null for "b", unknown and untyped columns. A value that cannot be read gives the empty text
    // (a, c, w, o, t) or "0" (i, u, d, s).
    const void* Read(RowReader& row, bool wide);

  private:
    char* bytes() { return reinterpret_cast<char*>(buffer_.data()); }

    char type_ = 0;
    uint32_t size_ = 0;
    uint32_t scale_ = 0;
    std::vector<char16_t> buffer_;  // the text; char16_t keeps UTF-16 texts aligned
};

// Texts of a row event: handle, record id, at most this many column texts, then NULL.
inline constexpr uint32_t kMaxRowColumns = 253;

// Splits the column description into the columns (resized to count, at most kMaxRowColumns), as
// the format event needs it; problems are printed only. Returns the number of columns kept.
uint32_t online_parse_format(std::vector<OnlineColumn>& columns, uint32_t count,
                             const char* format);
