// The form host's data binding and property pages, until their pieces are there: binding says it
// cannot, and the pages are listed by class id.
#include "tools/formhost/form_hooks.h"

#include "platform/com/control/control_interfaces.h"

int form_bind_consumer(IUnknown*, const std::string& name, const std::vector<std::string>&, std::ostream& out) {
    out << "bind " << name << ": data binding is not available\n";
    return 1;
}

int form_open_pages(win_handle, IUnknown* control, const std::string& name, const std::vector<std::string>&,
                    std::ostream& out) {
    ComPtr<ISpecifyPropertyPages> specify;
    control->QueryInterface(IID_ISpecifyPropertyPages, specify.out_void());
    CAUUID pages;
    if (!specify || FAILED(specify->GetPages(&pages))) {
        out << name << " has no property pages\n";
        return 0;
    }
    for (uint32_t i = 0; i < pages.cElems; ++i) out << name << " page " << guid_to_string(pages.pElems[i]) << "\n";
    CoTaskMemFree(pages.pElems);
    return 0;
}
