// The row position: the current row that every consumer bound to one row set shares. It holds
// the row set and the handle of its current row (with a reference on both) once initialised.
// Used by one thread at a time, like its row set.
#pragma once

#include "platform/com/rowset.h"

using DBPOSITIONFLAGS = uint32_t;
inline constexpr DBPOSITIONFLAGS DBPOSITION_OK = 0, DBPOSITION_NOROW = 1, DBPOSITION_BOF = 2, DBPOSITION_EOF = 3;

inline constexpr IID IID_IRowPosition = make_guid("0C733A94-2A1C-11CE-ADE5-00AA0044773D");

struct IRowPosition : IUnknown {
    static constexpr IID iid = IID_IRowPosition;
    // Leaves no current row (DBPOSITION_NOROW).
    virtual HRESULT ClearRowPosition() = 0;
    // The current row: its handle with a reference the caller releases on the row set (DB_NULL_HROW
    // when there is none) and how it stands. *chapter is DB_NULL_HCHAPTER. E_UNEXPECTED before
    // Initialize.
    virtual HRESULT GetRowPosition(HCHAPTER* chapter, HROW* row, DBPOSITIONFLAGS* flags) = 0;
    // The row set, asked for iid. E_UNEXPECTED before Initialize.
    virtual HRESULT GetRowset(const IID& iid, IUnknown** rowset) = 0;
    // Binds the position to a row set (which must offer IRowset); DB_E_ALREADYINITIALIZED the second time.
    virtual HRESULT Initialize(IUnknown* rowset) = 0;
    // Makes row the current row (DBPOSITION_OK) or, with DB_NULL_HROW, none with flags (BOF, EOF or
    // NOROW). DB_E_BADROWHANDLE for a handle the row set does not know; E_INVALIDARG for other flags.
    virtual HRESULT SetRowPosition(HCHAPTER chapter, HROW row, DBPOSITIONFLAGS flags) = 0;
};

// A new row position (not initialised), asked for iid.
HRESULT com_create_row_position(const IID& iid, void** out);
