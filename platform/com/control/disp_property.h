// Reading and writing an object's properties through IDispatch by dispid, as a client that knows
// only the dispids does (a property page, a property stream). Any thread the object may be called
// from.
#pragma once

#include "platform/com/dispatch.h"

// The property's value into *value (emptied first). The member's HRESULT; its error information
// stays on the calling thread.
HRESULT disp_get_property(IDispatch* object, DISPID id, VARIANT* value);
// Puts value as the property (DISPATCH_PROPERTYPUT with the named argument DISPID_PROPERTYPUT).
// The member's HRESULT; its error information stays on the calling thread.
HRESULT disp_put_property(IDispatch* object, DISPID id, const VARIANT& value);
