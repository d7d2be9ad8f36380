// A client that knows nothing of the module but the ProgID "Dabrix.Objects": it creates the
// catalogue through the registry and late binding, prints every item (by Item, then by the
// enumerator, each line prefixed "item " or "enum "), releases everything and exits 0; on a
// failure it prints "failed <step> 0x<HRESULT>" and exits 1.
#include <cstdio>

#include "platform/com/activation.h"
#include "platform/com/apartment.h"
#include "platform/com/dispatch.h"

namespace {

int fail(const char* step, HRESULT h) {
    printf("failed %s 0x%08X\n", step, static_cast<unsigned>(h));
    return 1;
}

int run() {
    CLSID clsid;
    HRESULT h = CLSIDFromProgID(u"Dabrix.Objects", &clsid);
    if (FAILED(h)) return fail("progid", h);
    ComPtr<IDispatch> objects;
    h = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, objects.out_void());
    if (FAILED(h)) return fail("create", h);

    char16_t count_name[] = u"Count";
    char16_t* names[] = {count_name};
    DISPID count_id;
    h = objects->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &count_id);
    if (FAILED(h)) return fail("names", h);
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    Variant count;
    h = objects->Invoke(count_id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &none, &count,
                        nullptr, nullptr);
    if (FAILED(h)) return fail("count", h);
    for (int32_t i = 1; i <= count.lVal; ++i) {
        Variant index(i);
        DISPPARAMS args{&index, nullptr, 1, 0};
        Variant item;
        h = objects->Invoke(DISPID_VALUE, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &args,
                            &item, nullptr, nullptr);
        if (FAILED(h)) return fail("item", h);
        printf("item %s\n", bstr_to_utf8(item.bstrVal).c_str());
    }

    Variant enumerator;
    h = objects->Invoke(DISPID_NEWENUM, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &none,
                        &enumerator, nullptr, nullptr);
    if (FAILED(h)) return fail("newenum", h);
    objects.reset();  // the enumerator works on its own copies
    ComPtr<IEnumVARIANT> items;
    h = enumerator.punkVal->QueryInterface(IID_IEnumVARIANT, items.out_void());
    if (FAILED(h)) return fail("enum", h);
    Variant item;
    while (items->Next(1, item.out(), nullptr) == S_OK)
        printf("enum %s\n", bstr_to_utf8(item.bstrVal).c_str());
    return 0;
}

}  // namespace

int main() {
    CoInitialize(nullptr);
    int result = run();
    CoUninitialize();
    return result;
}
