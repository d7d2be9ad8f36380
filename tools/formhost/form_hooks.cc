// The form host's data binding, until its piece is there: binding says it cannot.
#include "tools/formhost/form_hooks.h"

int form_bind_consumer(IUnknown*, const std::string& name, const std::vector<std::string>&, std::ostream& out) {
    out << "bind " << name << ": data binding is not available\n";
    return 1;
}
