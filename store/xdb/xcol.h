// Column values of the ODBC access library: an XCol is one bound value of a statement (a result
// column or an input parameter) owning the buffer ODBC reads or writes, with one setter and one
// getter per value kind; an XColList is the array of up to 128 of them (as many as its descriptor
// names) that a statement carries, set up from a descriptor text such as
// "id:u, rev:u, name:c20, price:d10.2".
// Failures throw XDBEx (code 0). Getters share one static text buffer: not reentrant.
//
// Type texts: cN text of N characters; dP.S decimal text; bN bytes; oN UTF-16 text of N units;
// i, u 32-bit integers; r double; t timestamp.
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <cstdint>
#include <memory>
#include <string>

class XStmt;

// Kinds of column.
inline constexpr int XCOL_RESULT = 1;
inline constexpr int XCOL_PARAM = 2;

// Value kinds.
inline constexpr int XVAL_CHAR = 1;
inline constexpr int XVAL_BINARY = 2;
inline constexpr int XVAL_DECIMAL = 3;
inline constexpr int XVAL_LONG = 4;
inline constexpr int XVAL_TIMESTAMP = 5;
inline constexpr int XVAL_DOUBLE = 6;
inline constexpr int XVAL_WIDE = 7;

inline constexpr int XCOL_MAX = 128;

class XCol {
  public:
    // Sets the column up from one descriptor entry ("name:type" or ":type").
    void Init(XStmt* owner, int kind, const char* entry);
    // Binds the column under number (from 1) to its owner's statement.
    void Bind(SQLUSMALLINT number);
    // Releases the owned buffer; the column is then as newly constructed.
    void Reset();

    void SetString(const char* text);
    void SetUnicode(const char16_t* text);
    void SetLong(int32_t value);
    void SetTime(const SQL_TIMESTAMP_STRUCT& value);
    void SetBinary(const void* bytes, size_t n);
    void SetDouble(double value);
    void SetNull() { indicator_ = SQL_NULL_DATA; }

    // The text of a character or decimal column is the buffer itself; other kinds are formatted
    // into a static buffer valid until the next such call.
    const char* GetString() const;
    const char16_t* GetUnicode() const;
    int32_t GetLong() const;
    void GetTime(SQL_TIMESTAMP_STRUCT* out) const;
    void GetBinary(void* out, size_t n) const;
    double GetDouble() const;

    SQLLEN Indicator() const { return indicator_; }
    bool IsNull() const { return indicator_ == SQL_NULL_DATA; }
    const std::string& Name() const { return name_; }
    int ValueKind() const { return value_kind_; }
    SQLSMALLINT SqlType() const { return sql_type_; }
    SQLULEN ColumnSize() const { return column_size_; }
    SQLSMALLINT DecimalDigits() const { return digits_; }
    SQLLEN BufferLength() const { return buffer_length_; }

  private:
    void CheckNotNull(const char* call) const;

    XStmt* owner_ = nullptr;
    int kind_ = 0;
    int value_kind_ = 0;
    std::string name_ = "unknown";
    SQLSMALLINT c_type_ = 0;
    SQLSMALLINT sql_type_ = 0;
    SQLULEN column_size_ = 0;
    SQLSMALLINT digits_ = 0;
    void* buffer_ = nullptr;
    SQLLEN buffer_length_ = 0;
    SQLLEN indicator_ = SQL_NULL_DATA;
    std::unique_ptr<uint8_t[]> owned_;
    int32_t long_value_ = 0;
    SQL_TIMESTAMP_STRUCT timestamp_ = {};
    double double_value_ = 0;
};

class XColList {
  public:
    explicit XColList(XStmt* owner) : owner_(owner) {}
    XColList(const XColList&) = delete;
    XColList& operator=(const XColList&) = delete;
    // Clears the list and sets up one column per entry of the descriptor (null: empty). On a
    // failure the list is left empty and the XDBEx thrown on.
    void Parse(int kind, const char* descriptor);
    // Binds column i under number first + i + 1.
    void BindAll(int first = 0);
    void Clear();
    XCol& operator[](int i) { return cols_[i]; }
    const XCol& operator[](int i) const { return cols_[i]; }
    int Count() const { return count_; }

  private:
    XStmt* owner_;
    int count_ = 0;
    std::unique_ptr<XCol[]> cols_;
};
