/*
 * Hands out copies of a list of VARIANTs from a private snapshot. The factory function and Clone
 * both make an empty object and load it through fill, which must run before the object is handed
 * out; Next, Skip and Reset then only move the position.
 */
#include "platform/com/enumerator.h"

namespace {

class VariantEnumerator final : public IEnumVARIANT, public ComObjectRoot {
  public:
    static constexpr bool aggregatable = false;
    COM_DELEGATING_UNKNOWN

    ~VariantEnumerator() override {
        for (VARIANT& v : items_) VariantClear(&v);
    }
    HRESULT fill(const VARIANT* values, size_t count, size_t position) {
        items_.reserve(count);
        for (size_t i = 0; i < count; ++i) {
            // The push stores the VARIANT's raw contents, so items_ takes over what copy owns and
            // copy must not be cleared. After a failure the destructor frees the items already
            // stored.
            VARIANT copy;
            VariantInit(&copy);
            HRESULT h = VariantCopy(&copy, &values[i]);
            if (FAILED(h)) return h;
            items_.push_back(copy);
        }
        position_ = position;
        return S_OK;
    }
    HRESULT Next(uint32_t count, VARIANT* items, uint32_t* fetched) override {
        if (!items && count) return E_POINTER;
        uint32_t n = 0;
        while (n < count && position_ < items_.size()) {
            // The caller's slots may be uninitialised, so they are initialised, not cleared:
            // whatever they held is not freed.
            VariantInit(&items[n]);
            HRESULT h = VariantCopy(&items[n], &items_[position_]);
            if (FAILED(h)) {
                for (uint32_t i = 0; i < n; ++i) VariantClear(&items[i]);
                if (fetched) *fetched = 0;
                return h;
            }
            ++n, ++position_;
        }
        if (fetched) *fetched = n;
        // With 5 items and position 3, Next(4) delivers 2 and returns S_FALSE; Next(0) returns
        // S_OK.
        return n == count ? S_OK : S_FALSE;
    }
    HRESULT Skip(uint32_t count) override {
        size_t left = items_.size() - position_;
        // Capping at what is left keeps position_ at or below the size, so the subtraction above
        // cannot wrap.
        position_ += std::min<size_t>(count, left);
        return count <= left ? S_OK : S_FALSE;
    }
    HRESULT Reset() override {
        position_ = 0;
        return S_OK;
    }
    HRESULT Clone(IEnumVARIANT** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        HRESULT h;
        ComPtr<IEnumVARIANT> copy = com_make<VariantEnumerator, IEnumVARIANT>(&h);
        if (!copy) return h;
        // Items already passed are copied too, so Reset on the clone goes back to the first one.
        h = static_cast<VariantEnumerator*>(copy.get())->fill(items_.data(), items_.size(), position_);
        if (FAILED(h)) return h;
        *out = copy.detach();
        return S_OK;
    }

  protected:
    std::span<const InterfaceEntry> interface_table() override {
        static const InterfaceEntry table[] = {com_entry<VariantEnumerator, IEnumVARIANT>()};
        return table;
    }

  private:
    std::vector<VARIANT> items_;
    size_t position_ = 0;
};

}  // namespace

HRESULT com_make_variant_enumerator(const VARIANT* values, size_t count, IEnumVARIANT** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    HRESULT h;
    ComPtr<IEnumVARIANT> made = com_make<VariantEnumerator, IEnumVARIANT>(&h);
    if (!made) return h;
    h = static_cast<VariantEnumerator*>(made.get())->fill(values, count, 0);
    if (FAILED(h)) return h;
    *out = made.detach();
    return S_OK;
}
