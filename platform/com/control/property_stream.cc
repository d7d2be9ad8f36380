/*
 * Saves a control's properties to a stream and loads them back, getting and putting each one
 * through IDispatch. Both directions walk the same entry list in the same order; the stream holds
 * no names or dispids, so changing the list changes the format. Saving writes as it goes, and a
 * failure leaves what was already written. Loading takes the bytes left in the stream as a budget,
 * charges each read against it, and holds the values in a vector until the last entry has been
 * read.
 */
#include "platform/com/control/property_stream.h"

#include <cstring>
#include <vector>

namespace {

// The size of a fixed-size value of type vt; 0 for no value, -1 for a type without a form here.
int fixed_size(VARTYPE vt) {
    switch (vt) {
        case VT_EMPTY: case VT_NULL: return 0;
        case VT_I1: case VT_UI1: return 1;
        case VT_I2: case VT_UI2: case VT_BOOL: return 2;
        case VT_I4: case VT_UI4: case VT_INT: case VT_UINT: case VT_R4: case VT_ERROR: return 4;
        case VT_I8: case VT_UI8: case VT_R8: case VT_CY: case VT_DATE: return 8;
        default: return -1;
    }
}

// A Write can succeed and still take fewer bytes than asked, so the count in done decides as well
// as the HRESULT.
HRESULT write_all(IStream* stream, const void* data, uint32_t size) {
    uint32_t done = 0;
    HRESULT h = stream->Write(data, size, &done);
    if (FAILED(h)) return h;
    return done == size ? S_OK : STG_E_READFAULT;
}

// Reads exactly size bytes within *limit (which shrinks by them).
HRESULT read_all(IStream* stream, void* data, uint32_t size, uint64_t* limit) {
    // Checked before the read, so a size past the budget is refused without moving the stream.
    if (size > *limit) return STG_E_READFAULT;
    uint32_t done = 0;
    HRESULT h = stream->Read(data, size, &done);
    if (FAILED(h)) return h;
    if (done != size) return STG_E_READFAULT;
    *limit -= size;
    return S_OK;
}

HRESULT write_u32(IStream* stream, uint32_t value) { return write_all(stream, &value, sizeof value); }

// The bytes left between the stream's position and its end.
HRESULT bytes_left(IStream* stream, uint64_t* left) {
    // Measures by seeking to the end and then back to here, so the caller's position is kept. A
    // position beyond the end counts as 0 bytes left, since the unsigned subtraction would wrap.
    uint64_t here = 0, end = 0;
    HRESULT h = stream->Seek(0, STREAM_SEEK_CUR, &here);
    if (SUCCEEDED(h)) h = stream->Seek(0, STREAM_SEEK_END, &end);
    if (SUCCEEDED(h)) h = stream->Seek(static_cast<int64_t>(here), STREAM_SEEK_SET, nullptr);
    if (FAILED(h)) return h;
    *left = end > here ? end - here : 0;
    return S_OK;
}

HRESULT get_property(IDispatch* dispatch, DISPID id, VARIANT* value) {
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    return dispatch->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &none, value, nullptr,
                            nullptr);
}

HRESULT put_property(IDispatch* dispatch, DISPID id, VARIANT& value) {
    // Automation wants the new value of a property put passed as an argument named
    // DISPID_PROPERTYPUT, hence one argument and one named argument.
    DISPID named = DISPID_PROPERTYPUT;
    DISPPARAMS params{&value, &named, 1, 1};
    return dispatch->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYPUT, &params, nullptr, nullptr,
                            nullptr);
}

}  // namespace

HRESULT property_write_variant(IStream* stream, const VARIANT& value) {
    if (!stream) return E_POINTER;
    const VARTYPE vt = value.vt;
    if (vt == VT_BSTR) {
        HRESULT h = write_all(stream, &vt, sizeof vt);
        if (FAILED(h)) return h;
        // A null string is a count of 0 with no units; a string of length 0 has a count of 2, so
        // the two stay distinct.
        if (!value.bstrVal) return write_u32(stream, 0);
        // The terminating unit that a BSTR carries is counted and written too: a text of 2 units
        // gives (2 + 1) * 2 = 6 bytes.
        const uint32_t count = (SysStringLen(value.bstrVal) + 1) * sizeof(char16_t);
        h = write_u32(stream, count);
        if (SUCCEEDED(h)) h = write_all(stream, value.bstrVal, count);
        return h;
    }
    // The type is looked up before its tag is written, so an unsupported one adds nothing to the
    // stream.
    const int size = fixed_size(vt);
    if (size < 0) return DISP_E_BADVARTYPE;
    HRESULT h = write_all(stream, &vt, sizeof vt);
    // The value members share one union, so the address of llVal is where a value of each
    // supported size starts.
    if (SUCCEEDED(h) && size > 0) h = write_all(stream, &value.llVal, static_cast<uint32_t>(size));
    return h;
}

HRESULT property_read_variant(IStream* stream, uint64_t limit, VARIANT* value) {
    if (!stream || !value) return E_POINTER;
    VariantClear(value);
    VARTYPE vt = VT_EMPTY;
    HRESULT h = read_all(stream, &vt, sizeof vt, &limit);
    if (FAILED(h)) return h;
    if (vt == VT_BSTR) {
        uint32_t count = 0;
        h = read_all(stream, &count, sizeof count, &limit);
        if (FAILED(h)) return h;
        if (count == 0) {
            value->vt = VT_BSTR;
            value->bstrVal = nullptr;
            return S_OK;
        }
        // The count comes from the stream: it must fit in what the stream still holds before
        // anything is allocated for it.
        if (count % sizeof(char16_t) != 0 || count < sizeof(char16_t) || count > limit) return STG_E_READFAULT;
        // A count of 6 gives 2 units of text. The check above makes count at least 2, so the
        // subtraction cannot wrap, and the terminator is read separately to check that it is 0.
        const uint32_t units = count / sizeof(char16_t) - 1;
        BSTR text = SysAllocStringLen(nullptr, units);
        if (!text) return E_OUTOFMEMORY;
        char16_t terminator = 0;
        h = read_all(stream, text, units * sizeof(char16_t), &limit);
        if (SUCCEEDED(h)) h = read_all(stream, &terminator, sizeof terminator, &limit);
        if (SUCCEEDED(h) && terminator != 0) h = STG_E_READFAULT;
        if (FAILED(h)) {
            SysFreeString(text);
            return h;
        }
        value->vt = VT_BSTR;
        value->bstrVal = text;
        return S_OK;
    }
    const int size = fixed_size(vt);
    if (size < 0) return STG_E_READFAULT;
    VARIANT read;
    VariantInit(&read);
    read.vt = vt;
    // Zeroes all 8 bytes, so a shorter value such as a 2-byte VT_I2 leaves no stray bytes behind
    // it.
    read.llVal = 0;
    if (size > 0) h = read_all(stream, &read.llVal, static_cast<uint32_t>(size), &limit);
    if (FAILED(h)) return h;
    *value = read;
    return S_OK;
}

HRESULT property_stream_save(IStream* stream, std::span<const PropertyEntry> entries, IDispatch* dispatch,
                             const SIZEL& extent) {
    if (!stream || !dispatch) return E_POINTER;
    HRESULT h = write_u32(stream, kPropertyStreamVersion);
    for (const PropertyEntry& entry : entries) {
        if (FAILED(h)) return h;
        if (entry.kind == PropertyEntry::Kind::extent) {
            h = write_u32(stream, static_cast<uint32_t>(extent.cx));
            if (SUCCEEDED(h)) h = write_u32(stream, static_cast<uint32_t>(extent.cy));
            continue;
        }
        Variant value;
        if (entry.secret) {
            value.vt = VT_BSTR;
            value.bstrVal = SysAllocString(u"");
        } else {
            h = get_property(dispatch, entry.dispid, value.out());
            if (FAILED(h)) return h;
        }
        h = property_write_variant(stream, value);
    }
    return h;
}

HRESULT property_stream_load(IStream* stream, std::span<const PropertyEntry> entries, IDispatch* dispatch,
                             SIZEL* extent) {
    if (!stream || !dispatch || !extent) return E_POINTER;
    uint64_t limit = 0;
    HRESULT h = bytes_left(stream, &limit);
    if (FAILED(h)) return h;
    uint32_t version = 0;
    h = read_all(stream, &version, sizeof version, &limit);
    if (FAILED(h)) return h;
    if (version > kPropertyStreamVersion) return E_FAIL;

    // Everything is read and checked first; only a whole stream reaches the control.
    SIZEL read_extent = *extent;
    std::vector<Variant> values(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].kind == PropertyEntry::Kind::extent) {
            uint32_t cx = 0, cy = 0;
            h = read_all(stream, &cx, sizeof cx, &limit);
            if (SUCCEEDED(h)) h = read_all(stream, &cy, sizeof cy, &limit);
            if (FAILED(h)) return h;
            // Undoes the cast to unsigned made on saving, so a negative extent comes back
            // negative.
            read_extent = SIZEL{static_cast<int32_t>(cx), static_cast<int32_t>(cy)};
            continue;
        }
        // property_read_variant takes limit by value, so the bytes it used are found from the
        // stream's position: a VT_I4 moves it by 2 + 4 = 6, and limit drops by 6.
        uint64_t before = 0, after = 0;
        h = stream->Seek(0, STREAM_SEEK_CUR, &before);
        if (SUCCEEDED(h)) h = property_read_variant(stream, limit, values[i].out());
        if (SUCCEEDED(h)) h = stream->Seek(0, STREAM_SEEK_CUR, &after);
        if (FAILED(h)) return h;
        limit -= after - before;
    }
    *extent = read_extent;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].kind == PropertyEntry::Kind::extent) continue;
        h = put_property(dispatch, entries[i].dispid, values[i]);
        if (FAILED(h)) return h;
    }
    return S_OK;
}
