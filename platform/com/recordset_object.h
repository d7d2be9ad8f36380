// The recordset: a table kept in memory. Fields are appended while it is closed; once open, rows
// are added (AddNew, values through Fields, Update), changed and deleted at the cursor, which
// moves over the rows that pass the Filter, in Sort order. Clones share the rows (a row added or
// deleted through one is seen by all) and keep their own cursor, filter and sort. Find moves the
// cursor to the next row meeting one criterion. Values are changed to their field's type on the
// way in: texts for the character types, numbers, dates, booleans. Data-bound consumers reach the
// rows through the construction interface: a row set over them and a row position they share.
// A recordset and its clones are used by one thread at a time (the layer creates them in the
// apartment that asks).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/com/recordset.h"
#include "platform/com/recordset_filter.h"

// Field types (their ADO numbers) and attribute, state, lock, search and affect values.
inline constexpr int32_t adSmallInt = 2, adInteger = 3, adSingle = 4, adDouble = 5, adCurrency = 6,
                         adDate = 7, adBSTR = 8, adBoolean = 11, adUnsignedInt = 19, adBigInt = 20,
                         adUnsignedBigInt = 21, adChar = 129, adWChar = 130, adVarChar = 200,
                         adVarWChar = 202;
inline constexpr int32_t adFldUnspecified = -1, adFldRowID = 0x100, adFldKeyColumn = 0x8000;
inline constexpr int32_t adStateClosed = 0, adStateOpen = 1;
inline constexpr int32_t adOpenStatic = 3, adLockOptimistic = 3;
inline constexpr int32_t adSearchForward = 1, adSearchBackward = -1, adAffectCurrent = 1, adFilterNone = 0;

// Failures with the values clients of recordsets know.
inline constexpr HRESULT RS_E_INVALID_ARGUMENT = hr(0x800A0BB9);   // arguments out of range or in conflict
inline constexpr HRESULT RS_E_NO_CURRENT_RECORD = hr(0x800A0BCD);  // BOF or EOF, or the row was deleted
inline constexpr HRESULT RS_E_ITEM_NOT_FOUND = hr(0x800A0CC1);     // no field of that name or index
inline constexpr HRESULT RS_E_OBJECT_CLOSED = hr(0x800A0E78);      // not allowed while closed
inline constexpr HRESULT RS_E_OBJECT_OPEN = hr(0x800A0E79);        // not allowed while open

inline constexpr IID IID_ADORecordsetConstruction = make_guid("00000283-0000-0010-8000-00AA006D2EA4");

// What data binding asks of an open recordset (RS_E_OBJECT_CLOSED while closed). The row set
// (rowset.h) and the row position over it (row_position.h) are made at the first ask and kept
// until the recordset closes, so every consumer shares them; each ask adds a reference.
struct ADORecordsetConstruction : IUnknown {
    static constexpr IID iid = IID_ADORecordsetConstruction;
    virtual HRESULT get_Rowset(IUnknown** ppRowset) = 0;
    virtual HRESULT get_RowPosition(IUnknown** ppRowPos) = 0;
};

class CRecordset final : public IRecordsetDispatch, public ADORecordsetConstruction, public ComObjectRoot {
  public:
    static constexpr bool aggregatable = false;
    COM_DELEGATING_UNKNOWN
    CRecordset();

    HRESULT get_Fields(IDispatch** pVal) override;
    HRESULT get_State(int32_t* pVal) override;
    HRESULT get_EOF(VARIANT_BOOL* pVal) override;
    HRESULT get_BOF(VARIANT_BOOL* pVal) override;
    HRESULT get_RecordCount(int32_t* pVal) override;
    HRESULT get_Filter(VARIANT* pVal) override;
    HRESULT put_Filter(const VARIANT& pVal) override;
    HRESULT get_Sort(BSTR* pVal) override;
    HRESULT put_Sort(BSTR pVal) override;
    HRESULT get_AbsolutePosition(int32_t* pVal) override;
    HRESULT Open(const VARIANT& Source, const VARIANT& ActiveConnection, const VARIANT& CursorType,
                 const VARIANT& LockType, const VARIANT& Options) override;
    HRESULT Close() override;
    HRESULT AddNew() override;
    HRESULT Update() override;
    HRESULT CancelUpdate() override;
    HRESULT Delete(const VARIANT& AffectRecords) override;
    HRESULT MoveFirst() override;
    HRESULT MoveLast() override;
    HRESULT MoveNext() override;
    HRESULT MovePrevious() override;
    HRESULT Find(BSTR Criteria, const VARIANT& SkipRecords, const VARIANT& SearchDirection,
                 const VARIANT& Start) override;
    HRESULT Clone(const VARIANT& LockType, IDispatch** ppvObject) override;
    HRESULT get_Rowset(IUnknown** ppRowset) override;
    HRESULT get_RowPosition(IUnknown** ppRowPos) override;

    // For the field objects.
    struct FieldDef {
        std::u16string name;
        int32_t type;
        int32_t size;
        int32_t attributes;
    };
    const std::vector<FieldDef>& fields() const;
    HRESULT append_field(FieldDef def);
    HRESULT read_value(size_t field, VARIANT* out);
    HRESULT write_value(size_t field, const VARIANT& value);

    // The rows, shared with clones and row sets (recordset_store.h).
    struct Row;
    struct Store;

  protected:
    std::span<const InterfaceEntry> interface_table() override;

  private:
    void refresh();  // rebuilds the view when rows, filter or sort changed
    Row* current();

    std::shared_ptr<Store> store_;
    bool open_ = false;
    Variant filter_;  // as set
    RecordsetCriteria criteria_;
    Bstr sort_text_;
    std::vector<std::pair<size_t, bool>> sort_;  // field, descending
    std::vector<std::shared_ptr<Row>> view_;
    uint64_t view_version_ = ~uint64_t(0);
    long pos_ = -1;  // -1 BOF, view_.size() EOF
    std::shared_ptr<Row> current_;  // the row at the cursor, kept while the view changes
    bool adding_ = false;
    ComPtr<IUnknown> rowset_, row_position_;  // made for data binding, kept while open
};
