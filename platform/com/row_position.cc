/*
 * Keeps one shared current row as a handle on which the object holds its own reference. Initialize
 * must succeed first, since the other operations refuse while rowset_ is null. SetRowPosition
 * swaps the handle and GetRowPosition hands out a further reference to it. row_ and flags_ change
 * together, so DBPOSITION_OK stands with a row and the other flags with none.
 */
#include "platform/com/row_position.h"

namespace {

class CRowPosition final : public IRowPosition, public ComObjectRoot {
  public:
    static constexpr bool aggregatable = false;
    COM_DELEGATING_UNKNOWN
    ~CRowPosition() override { ClearRowPosition(); }

    HRESULT ClearRowPosition() override {
        if (!rowset_) return E_UNEXPECTED;
        release_row();
        flags_ = DBPOSITION_NOROW;
        return S_OK;
    }
    HRESULT GetRowPosition(HCHAPTER* chapter, HROW* row, DBPOSITIONFLAGS* flags) override {
        if (!rowset_) return E_UNEXPECTED;
        if (!row || !flags) return E_INVALIDARG;
        if (chapter) *chapter = DB_NULL_HCHAPTER;
        *row = DB_NULL_HROW;
        if (row_ != DB_NULL_HROW) {
            // The caller gets a reference of its own, so its handle stays valid when the position
            // moves on. If this fails, *row is null and *flags is left unwritten.
            HRESULT h = rowset_->AddRefRows(1, &row_, nullptr, nullptr);
            if (FAILED(h)) return h;
            *row = row_;
        }
        *flags = flags_;
        return S_OK;
    }
    HRESULT GetRowset(const IID& iid, IUnknown** rowset) override {
        if (!rowset) return E_INVALIDARG;
        *rowset = nullptr;
        if (!rowset_) return E_UNEXPECTED;
        return rowset_->QueryInterface(iid, reinterpret_cast<void**>(rowset));
    }
    HRESULT Initialize(IUnknown* rowset) override {
        if (rowset_) return DB_E_ALREADYINITIALIZED;
        if (!rowset) return E_INVALIDARG;
        return rowset->QueryInterface(IRowset::iid, rowset_.out_void());
    }
    HRESULT SetRowPosition(HCHAPTER chapter, HROW row, DBPOSITIONFLAGS flags) override {
        if (!rowset_) return E_UNEXPECTED;
        if (chapter != DB_NULL_HCHAPTER) return DB_E_BADCHAPTER;
        if (row == DB_NULL_HROW) {
            if (flags != DBPOSITION_NOROW && flags != DBPOSITION_BOF && flags != DBPOSITION_EOF) return E_INVALIDARG;
            release_row();
            flags_ = flags;
            return S_OK;
        }
        if (flags != DBPOSITION_OK) return E_INVALIDARG;
        // The new reference is taken before the old one goes. A refused handle therefore leaves
        // the current row as it was, and setting the same row again takes its count from 1 to 2
        // and back, not through 0.
        if (FAILED(rowset_->AddRefRows(1, &row, nullptr, nullptr))) return DB_E_BADROWHANDLE;
        release_row();
        row_ = row;
        flags_ = DBPOSITION_OK;
        return S_OK;
    }

  protected:
    std::span<const InterfaceEntry> interface_table() override {
        static const InterfaceEntry table[] = {com_entry<CRowPosition, IRowPosition>()};
        return table;
    }

  private:
    void release_row() {
        if (row_ != DB_NULL_HROW) {
            // row_ is emptied before the call, so the position no longer names the row whose
            // reference it is giving up.
            HROW row = std::exchange(row_, DB_NULL_HROW);
            rowset_->ReleaseRows(1, &row, nullptr, nullptr);
        }
    }

    ComPtr<IRowset> rowset_;
    HROW row_ = DB_NULL_HROW;
    DBPOSITIONFLAGS flags_ = DBPOSITION_NOROW;
};

}  // namespace

HRESULT com_create_row_position(const IID& iid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    HRESULT h;
    ComPtr<IRowPosition> position = com_make<CRowPosition, IRowPosition>(&h);
    if (!position) return h;
    return position->QueryInterface(iid, out);
}
