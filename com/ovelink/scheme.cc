#include "com/ovelink/scheme.h"

#include <cstring>

#include "client/vesk/vesk.h"

namespace {

// A scheme record's fixed-size text field as a BSTR in the ANSI code page. The library ends its
// texts within their fields; a field without its terminator is taken whole, never read past.
template <size_t N>
Bstr field_text(const char (&field)[N]) {
    return Bstr(bstr_from_ansi(std::string_view(field, strnlen(field, N))));
}

// Walks a fresh scheme from the library and fires it on events; false after the Error event when
// there is none. The library's scheme request waits on this thread without serving its messages.
// Each event reaches every sink before the walk goes on; the sinks are taken under the point's
// lock, which is released before they are called.
bool WalkScheme(ConnectionPoint& events) {
    TableScheme* scheme = veskOpenScheme();
    if (!scheme) {
        fire__ISchemeEvents_Error(events, 0);
        return false;
    }
    const auto tables = static_cast<int32_t>(scheme->tablesCount);
    for (int32_t i = 0; i < tables; ++i) {
        DSTable* table = veskGetTable(scheme, i);
        if (!table) continue;
        const Bstr table_name = field_text(table->name);
        fire__ISchemeEvents_FoundTable(events, 0, table_name.get());
        const auto columns = static_cast<int32_t>(table->columnsCount);
        for (int32_t j = 0; j < columns; ++j) {
            DSColumnDef* column = veskTableGetColumn(table, j);
            if (!column) continue;
            const Bstr name = field_text(column->name);
            const Bstr format = field_text(column->type);
            fire__ISchemeEvents_FoundColumn(events, 0, table_name.get(), name.get(), format.get());
        }
    }
    veskCloseScheme(scheme);
    fire__ISchemeEvents_SchemeCompleted(events, 0);
    return true;
}

}  // namespace

HRESULT CScheme_create(ComModule& module, IUnknown* outer, const IID& iid, void** out) {
    return com_create_instance<CScheme>(module, outer, iid, out);
}

std::span<const InterfaceEntry> CScheme::interface_table() {
    static const InterfaceEntry table[] = {
        com_entry<CScheme, IScheme>(), com_entry<CScheme, IDispatch, IScheme>(),
        com_entry<CScheme, ISupportErrorInfo>(), com_entry<CScheme, IConnectionPointContainer>()};
    return table;
}

CScheme::~CScheme() {
    events_.clear();
}

HRESULT CScheme::FindConnectionPoint(const IID& iid, IConnectionPoint** out) {
    ConnectionPoint* points[] = {&events_};
    return com_find_connection_point(points, iid, out);
}

HRESULT CScheme::InterfaceSupportsErrorInfo(const IID& iid) {
    return iid == IScheme::iid ? S_OK : S_FALSE;
}

HRESULT SchemeMembers::Open(VARIANT_BOOL* pRes) {
    if (pRes) *pRes = VARIANT_FALSE;
    return E_NOTIMPL;
}

HRESULT SchemeMembers::Close(VARIANT_BOOL*) {
    return E_NOTIMPL;
}

HRESULT SchemeMembers::GetScheme(VARIANT_BOOL* pRes) {
    const bool read = WalkScheme(scheme_events());
    if (pRes) *pRes = read ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}

