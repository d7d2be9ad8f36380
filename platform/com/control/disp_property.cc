/*
 * Wraps IDispatch::Invoke for a single property, building the argument block that each direction
 * needs.
 */
#include "platform/com/control/disp_property.h"

HRESULT disp_get_property(IDispatch* object, DISPID id, VARIANT* value) {
    if (!object || !value) return E_POINTER;
    VariantClear(value);
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    return object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &none, value,
                          nullptr, nullptr);
}

HRESULT disp_put_property(IDispatch* object, DISPID id, const VARIANT& value) {
    if (!object) return E_POINTER;
    VARIANT argument = value;  // read only by the callee: the caller keeps the value
    // A put must name its value argument, hence one argument and one named id; a get passes
    // neither.
    DISPID named = DISPID_PROPERTYPUT;
    DISPPARAMS params{&argument, &named, 1, 1};
    return object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYPUT, &params,
                          nullptr, nullptr, nullptr);
}
