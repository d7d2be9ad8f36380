// The row set: a read-only view of a recordset's rows for data-bound consumers. A consumer learns
// the columns (IColumnsInfo), describes where each value goes in its own buffer (IAccessor), fetches
// row handles forward (IRowset) or by bookmark (IRowsetLocate) and reads a row through an accessor.
// Column 0 is the bookmark column (4 bytes, the row's bookmark); column k + 1 is the recordset's
// field k. The row set shows the rows of its recordset as they are at each call, in the order they
// were added, without the recordset's filter and sort; a held row handle keeps its row readable
// until the row is deleted (then DB_E_DELETEDROW). Used by one thread at a time, like its recordset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/com/recordset_object.h"
#include "platform/com/task_memory.h"

using HROW = uintptr_t;
using HACCESSOR = uintptr_t;
using HCHAPTER = uintptr_t;
using DBORDINAL = uint64_t;
using DBCOUNTITEM = uint64_t;
using DBROWCOUNT = int64_t;
using DBROWOFFSET = int64_t;
using DBLENGTH = uint64_t;
using DBBYTEOFFSET = uint64_t;
using DBBKMARK = uint64_t;
using DBREFCOUNT = uint32_t;
using DBROWSTATUS = uint32_t;
using DBSTATUS = uint32_t;
using DBBINDSTATUS = uint32_t;
using DBTYPE = uint16_t;
using DBPART = uint32_t;
using DBACCESSORFLAGS = uint32_t;
using DBCOLUMNFLAGS = uint32_t;

inline constexpr HCHAPTER DB_NULL_HCHAPTER = 0;
inline constexpr HROW DB_NULL_HROW = 0;

// Value types of a binding (the same numbers as the recordset's field types).
inline constexpr DBTYPE DBTYPE_I2 = 2, DBTYPE_I4 = 3, DBTYPE_R4 = 4, DBTYPE_R8 = 5, DBTYPE_BSTR = 8,
                        DBTYPE_BOOL = 11, DBTYPE_VARIANT = 12, DBTYPE_UI4 = 19, DBTYPE_I8 = 20,
                        DBTYPE_UI8 = 21, DBTYPE_BYTES = 128, DBTYPE_STR = 129, DBTYPE_WSTR = 130;
inline constexpr DBPART DBPART_VALUE = 1, DBPART_LENGTH = 2, DBPART_STATUS = 4;
inline constexpr DBACCESSORFLAGS DBACCESSOR_ROWDATA = 2;
inline constexpr DBSTATUS DBSTATUS_S_OK = 0, DBSTATUS_E_CANTCONVERTVALUE = 2, DBSTATUS_S_ISNULL = 3,
                          DBSTATUS_S_TRUNCATED = 4;
inline constexpr DBBINDSTATUS DBBINDSTATUS_OK = 0, DBBINDSTATUS_BADORDINAL = 1,
                              DBBINDSTATUS_UNSUPPORTEDCONVERSION = 2, DBBINDSTATUS_BADBINDINFO = 3;
inline constexpr DBROWSTATUS DBROWSTATUS_S_OK = 0, DBROWSTATUS_E_DELETED = 8, DBROWSTATUS_E_INVALID = 12;
// Column flags (row id and key column are the recordset's field attributes of the same values).
inline constexpr DBCOLUMNFLAGS DBCOLUMNFLAGS_ISBOOKMARK = 0x1, DBCOLUMNFLAGS_ISFIXEDLENGTH = 0x10,
                               DBCOLUMNFLAGS_ISROWID = 0x100, DBCOLUMNFLAGS_KEYCOLUMN = 0x8000;
// The size of a bookmark, in bytes.
inline constexpr DBLENGTH kBookmarkSize = sizeof(uint32_t);

inline constexpr HRESULT DB_S_ENDOFROWSET = hr(0x00040EC6);
inline constexpr HRESULT DB_S_ERRORSOCCURRED = hr(0x00040EDA);
inline constexpr HRESULT DB_E_BADACCESSORHANDLE = hr(0x80040E00);
inline constexpr HRESULT DB_E_BADROWHANDLE = hr(0x80040E04);
inline constexpr HRESULT DB_E_BADCHAPTER = hr(0x80040E06);
inline constexpr HRESULT DB_E_ERRORSOCCURRED = hr(0x80040E21);
inline constexpr HRESULT DB_E_DELETEDROW = hr(0x80040E23);
inline constexpr HRESULT DB_E_CANTFETCHBACKWARDS = hr(0x80040E24);
inline constexpr HRESULT DB_E_BADACCESSORFLAGS = hr(0x80040E46);
inline constexpr HRESULT DB_E_ALREADYINITIALIZED = hr(0x80040E52);

// Where one column's value, length and status go in the consumer's buffer.
struct DBBINDING {
    DBORDINAL iOrdinal;
    DBBYTEOFFSET obValue;
    DBBYTEOFFSET obLength;  // a DBLENGTH: the value's length in bytes (texts: without the terminator)
    DBBYTEOFFSET obStatus;  // a DBSTATUS
    DBPART dwPart;
    DBLENGTH cbMaxLen;  // room at obValue for DBTYPE_WSTR and DBTYPE_BYTES
    DBTYPE wType;
};

struct DBCOLUMNINFO {
    char16_t* pwszName;  // null for the bookmark column
    DBORDINAL iOrdinal;
    DBCOLUMNFLAGS dwFlags;
    DBLENGTH ulColumnSize;
    DBTYPE wType;
};

inline constexpr IID IID_IRowset = make_guid("0C733A7C-2A1C-11CE-ADE5-00AA0044773D");
inline constexpr IID IID_IRowsetLocate = make_guid("0C733A7D-2A1C-11CE-ADE5-00AA0044773D");
inline constexpr IID IID_IAccessor = make_guid("0C733A8C-2A1C-11CE-ADE5-00AA0044773D");
inline constexpr IID IID_IColumnsInfo = make_guid("0C733A11-2A1C-11CE-ADE5-00AA0044773D");

struct IRowset : IUnknown {
    static constexpr IID iid = IID_IRowset;
    // Adds a reference to each row handle; refs and statuses (optional) per handle. S_OK, or
    // DB_S_ERRORSOCCURRED / DB_E_ERRORSOCCURRED when some / all handles are unknown.
    virtual HRESULT AddRefRows(DBCOUNTITEM count, const HROW rows[], DBREFCOUNT refs[], DBROWSTATUS statuses[]) = 0;
    // Writes the row's values through the accessor into data. DB_E_BADROWHANDLE, DB_E_DELETEDROW,
    // DB_E_BADACCESSORHANDLE; DB_S_ERRORSOCCURRED / DB_E_ERRORSOCCURRED when some / all values could
    // not be converted (their status says which). A BSTR or VARIANT written belongs to the consumer.
    virtual HRESULT GetData(HROW row, HACCESSOR accessor, void* data) = 0;
    // Skips offset rows after the last row fetched and fetches up to count handles into *rows (an
    // array of count handles that the caller gives; E_INVALIDARG when *rows is null), each with a
    // reference the caller releases. *obtained their number; DB_S_ENDOFROWSET when fewer than count.
    // Fetching goes forward only: a negative offset or count gives DB_E_CANTFETCHBACKWARDS.
    virtual HRESULT GetNextRows(HCHAPTER chapter, DBROWOFFSET offset, DBROWCOUNT count, DBCOUNTITEM* obtained,
                                HROW** rows) = 0;
    // Releases a reference of each handle; as AddRefRows.
    virtual HRESULT ReleaseRows(DBCOUNTITEM count, const HROW rows[], DBREFCOUNT refs[], DBROWSTATUS statuses[]) = 0;
    // The next fetch starts at the first row again.
    virtual HRESULT RestartPosition(HCHAPTER chapter) = 0;
};

struct IRowsetLocate : IRowset {
    static constexpr IID iid = IID_IRowsetLocate;
    // A handle (with a reference) for each bookmark, or DB_NULL_HROW with the status
    // DBROWSTATUS_E_DELETED for a row that was deleted and DBROWSTATUS_E_INVALID for a bookmark that
    // never named a row of this row set. S_OK, DB_S_ERRORSOCCURRED or DB_E_ERRORSOCCURRED.
    virtual HRESULT GetRowsByBookmark(HCHAPTER chapter, DBCOUNTITEM count, const DBBKMARK sizes[],
                                      const uint8_t* bookmarks[], HROW rows[], DBROWSTATUS statuses[]) = 0;
};

struct IAccessor : IUnknown {
    static constexpr IID iid = IID_IAccessor;
    // An accessor for row data (flags DBACCESSOR_ROWDATA, else DB_E_BADACCESSORFLAGS) with a
    // reference. Each binding names a column and a type the row set converts to (the numbers and
    // texts above, DBTYPE_VARIANT, DBTYPE_WSTR, DBTYPE_BSTR; DBTYPE_BYTES for the bookmark column).
    // DB_E_ERRORSOCCURRED with statuses (optional) naming the bad bindings; *accessor then 0.
    virtual HRESULT CreateAccessor(DBACCESSORFLAGS flags, DBCOUNTITEM count, const DBBINDING bindings[],
                                   DBLENGTH row_size, HACCESSOR* accessor, DBBINDSTATUS statuses[]) = 0;
    virtual HRESULT AddRefAccessor(HACCESSOR accessor, DBREFCOUNT* refs) = 0;
    // Frees the accessor with its last reference.
    virtual HRESULT ReleaseAccessor(HACCESSOR accessor, DBREFCOUNT* refs) = 0;
};

struct IColumnsInfo : IUnknown {
    static constexpr IID iid = IID_IColumnsInfo;
    // The columns, bookmark column first: *info an array of *count entries whose names point into
    // *strings; the caller frees both with CoTaskMemFree.
    virtual HRESULT GetColumnInfo(DBORDINAL* count, DBCOLUMNINFO** info, char16_t** strings) = 0;
};

// A new row set over a recordset's rows, asked for iid.
HRESULT com_create_rowset(std::shared_ptr<CRecordset::Store> store, const IID& iid, void** out);
