/*
 * Implements two property pages, of which the first edits the connection type, table name and
 * field names of the selected controls. WM_INITDIALOG runs fill, which loads the dialog from each
 * object, and later edits reported to on_message mark the page dirty. Apply then sends the
 * dialog's values to every object through apply_to and clears the dirty mark only when all of them
 * return S_OK. The second page puts nothing on its objects.
 */
#include "com/ovelink/online_pp.h"

#include "com/ovelink/online_pp_res.h"
#include "platform/com/control/disp_property.h"
#include "platform/com/errorinfo.h"
#include "platform/os/msgbox.h"
#include "platform/window/controls.h"
#include "platform/window/msgbox.h"

namespace {

// The controls of the OnlinePP form and the IOnlineDO dispids it shows.
enum : uint32_t { kFieldNames = 201, kConnectionType = 203, kTableName = 205 };
// These must match the dispids in COnlineDO::property_map, since the page reads and writes the
// properties by dispid.
enum : DISPID { kTableNameId = 0, kConnectionTypeId = 3, kFieldNamesId = 5 };

// The value travels as the item's data word, so fill and apply_to do not depend on list positions:
// index 0 stands for -1, index 1 for 0.
const struct {
    const char* text;
    int32_t value;
} kConnectionTypes[] = {
    {"-1 - VESK_CTYPE_EMPTY", -1}, {" 0 - VESK_DYNAMIC", 0}, {" 1 - VESK_STATIC", 1}};
// Suggestions only: fill sets the box's text to the control's table name even when it is not
// listed.
const char* const kTableNames[] = {"Firm", "Events", "Quotes"};

// Adds an item (with its data word) to a combo box; false when it was not added.
bool add_item(win_handle combo, const char* text, intptr_t data) {
    // The returned index says where the item landed, which in a sorted box need not be the end.
    // Negative values are the combo box's error codes.
    const intptr_t index = win_send(combo, CB_ADDSTRING, 0, reinterpret_cast<intptr_t>(text));
    if (index < 0) return false;
    win_send(combo, CB_SETITEMDATA, uintptr_t(index), data);
    return true;
}

// A text property of the control, as the window layer's text.
bool get_text(IOnlineDO* online, DISPID id, std::string* text) {
    Variant value, shown;
    // On failure *text is left as it was. The conversion below lets a property of another type be
    // shown as text too.
    if (FAILED(disp_get_property(online, id, &value))) return false;
    if (FAILED(VariantChangeType(&shown, &value, 0, VT_BSTR))) return false;
    *text = bstr_to_utf8(shown.bstrVal);
    return true;
}

}  // namespace

HRESULT COnlinePP_create(ComModule& module, IUnknown* outer, const IID& iid, void** out) {
    return com_create_instance<COnlinePP>(module, outer, iid, out);
}

HRESULT COnlinePPData_create(ComModule& module, IUnknown* outer, const IID& iid, void** out) {
    return com_create_instance<COnlinePPData>(module, outer, iid, out);
}

COnlinePP::COnlinePP() : DialogPropertyPage(online_pp_resources, {117, 114, 116, 115}) {}

std::span<const InterfaceEntry> COnlinePP::interface_table() {
    static const InterfaceEntry table[] = {com_entry<COnlinePP, IPropertyPage>()};
    return table;
}

intptr_t COnlinePP::on_message(uint32_t m, uintptr_t wp, intptr_t) {
    if (m == WM_INITDIALOG) {
        // Setting the field text raises EN_CHANGE. initialised_ is already true once the first
        // object is filled, so with several objects filling_ is what keeps the later fills from
        // marking the page dirty.
        filling_ = true;
        bool filled = true;
        // Each fill overwrites the dialog, so with several objects the last one's values stay
        // shown. Objects without IOnlineDO are skipped.
        for (const ComPtr<IUnknown>& object : objects()) {
            ComPtr<IOnlineDO> online = object.as<IOnlineDO>();
            if (online && !(filled = fill(online.get()))) break;
        }
        filling_ = false;
        return filled ? 0 : 1;
    }
    if (m == WM_COMMAND && initialised_ && !filling_) {
        // The low word is the control and the high word the notification: 0x030000C9 gives id 201
        // (kFieldNames) and code 0x0300 (EN_CHANGE).
        const uint32_t id = uint32_t(wp & 0xFFFF), code = uint32_t(wp >> 16);
        const bool combo = (id == kConnectionType || id == kTableName) &&
                           (code == CBN_SELCHANGE || code == CBN_EDITCHANGE);
        if (combo || (id == kFieldNames && code == EN_CHANGE)) set_dirty(true);
    }
    return 0;
}

bool COnlinePP::fill(IOnlineDO* online) {
    Variant type;
    if (FAILED(disp_get_property(online, kConnectionTypeId, &type)) ||
        FAILED(VariantChangeType(&type, &type, 0, VT_I4))) {
        return false;
    }
    const win_handle types = win_child(window(), kConnectionType);
    win_send(types, CB_RESETCONTENT);
    for (const auto& item : kConnectionTypes) {
        if (!add_item(types, item.text, item.value)) return false;
    }
    const intptr_t count = win_send(types, CB_GETCOUNT);
    // Matches by data word: type 0 selects index 1. A type not in the list selects nothing, and
    // apply_to then returns S_FALSE until the user chooses one.
    for (intptr_t i = 0; i < count; ++i) {
        if (win_send(types, CB_GETITEMDATA, uintptr_t(i)) == type.lVal) {
            win_send(types, CB_SETCURSEL, uintptr_t(i));
        }
    }
    const win_handle tables = win_child(window(), kTableName);
    win_send(tables, CB_RESETCONTENT);
    for (const char* name : kTableNames) {
        if (!add_item(tables, name, 0)) return false;
    }
    std::string text;
    // The text is set after the reset above, which also empties the box's edit field.
    if (!get_text(online, kTableNameId, &text) || !win_set_text(tables, text)) return false;
    if (!get_text(online, kFieldNamesId, &text) ||
        !win_set_text(win_child(window(), kFieldNames), text)) {
        return false;
    }
    // Set only at the end, so on_message ignores edits until some fill has succeeded.
    initialised_ = true;
    return true;
}

HRESULT COnlinePP::Apply() {
    if (window() == 0) return E_UNEXPECTED;
    for (const ComPtr<IUnknown>& object : objects()) {
        ComPtr<IOnlineDO> online = object.as<IOnlineDO>();
        if (!online) continue;
        const HRESULT h = apply_to(online.get());
        // S_FALSE stops the loop as well as a failure, and the page stays dirty. Objects handled
        // earlier keep their new values.
        if (h != S_OK) return h;
    }
    set_dirty(false);
    return S_OK;
}

HRESULT COnlinePP::apply_to(IOnlineDO* online) {
    const win_handle types = win_child(window(), kConnectionType);
    const intptr_t selected = win_send(types, CB_GETCURSEL);
    if (selected < 0) return S_FALSE;  // nothing chosen: nothing is put, the page stays dirty
    // Clears the thread's error object, so show_error cannot display a message left by an earlier
    // call.
    SetErrorInfo(0, nullptr);
    const Variant type(int32_t(win_send(types, CB_GETITEMDATA, uintptr_t(selected))));
    if (FAILED(disp_put_property(online, kConnectionTypeId, type))) {
        show_error();
        return E_FAIL;
    }
    const struct {
        uint32_t control;
        DISPID id;
    } texts[] = {{kTableName, kTableNameId}, {kFieldNames, kFieldNamesId}};
    for (const auto& t : texts) {
        std::string text;
        if (!control_text(t.control, &text)) return S_FALSE;
        if (FAILED(disp_put_property(online, t.id, Variant(std::string_view(text))))) return S_FALSE;
    }
    return S_OK;
}

void COnlinePP::show_error() {
    std::string text = "Unknown Error";
    ComPtr<IErrorInfo> error;
    // Compared with S_OK because GetErrorInfo returns S_FALSE, a success code, when there is no
    // error object. The fallback text then remains.
    if (GetErrorInfo(0, error.out()) == S_OK) {
        Bstr description;
        if (SUCCEEDED(error->GetDescription(description.out())) && SysStringLen(description.get()) > 0) {
            text = description.utf8();
        }
    }
    win_message_box(window(), text, "Error", OS_MB_ICONEXCLAMATION | OS_MB_OK);
}

COnlinePPData::COnlinePPData() : DialogPropertyPage(online_pp_resources, {229, 121, 122, 123}) {}

std::span<const InterfaceEntry> COnlinePPData::interface_table() {
    static const InterfaceEntry table[] = {com_entry<COnlinePPData, IPropertyPage>()};
    return table;
}

HRESULT COnlinePPData::Apply() {
    set_dirty(false);
    return S_OK;
}
