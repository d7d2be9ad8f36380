// The module entry and its four standard exports.
#include "com/ovelink/module.h"

#include "com/ovelink/dabrix.h"

ComServer& ovelink_server() {
    static ComServer server(dabrix_classes, dabrix_typelib);
    return server;
}

ComModule& dabrix_module() {
    return ovelink_server().module();
}

namespace {

// Makes the server when the module is loaded, so that it exists before any export is called.
[[maybe_unused]] const ComServer& loaded = ovelink_server();

}  // namespace

COM_EXPORT HRESULT DllGetClassObject(const CLSID* clsid, const IID* iid, void** out) {
    if (!clsid || !iid) return E_INVALIDARG;
    return ovelink_server().get_class_object(*clsid, *iid, out);
}

COM_EXPORT HRESULT DllCanUnloadNow() {
    return ovelink_server().can_unload_now();
}

COM_EXPORT HRESULT DllRegisterServer() {
    return ovelink_server().register_server(com_module_path(reinterpret_cast<const void*>(&DllRegisterServer)));
}

COM_EXPORT HRESULT DllUnregisterServer() {
    return ovelink_server().unregister_server();
}
