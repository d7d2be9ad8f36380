/*
 * Lends interface pointers between apartments through one locked, process-wide map from cookie to
 * object. Registering stores a reference with the caller's apartment, fetching marshals from that
 * apartment, and revoking releases there. Calls that may run an object's code are made outside the
 * lock, except for a plain AddRef.
 */
#include "platform/com/git.h"

#include <map>
#include <mutex>

#include "platform/com/activation.h"
#include "platform/com/object.h"
#include "platform/com/proxy.h"

namespace {

struct Registration {
    IUnknown* object;  // one reference, released in home
    IID iid;
    ApartmentPtr home;
};

struct Table {
    std::mutex lock;
    std::map<uint32_t, Registration> entries;
    uint32_t next = 0x100;
};

Table& table() {
    // Never deleted, so the table stays usable while other static objects are destroyed at exit.
    static auto* t = new Table;
    return *t;
}

class GlobalInterfaceTable final : public IGlobalInterfaceTable, public ComObjectRoot {
  public:
    static constexpr bool aggregatable = false;
    COM_DELEGATING_UNKNOWN

    HRESULT RegisterInterfaceInGlobal(IUnknown* object, const IID& iid, uint32_t* cookie) override {
        if (!object || !cookie) return E_INVALIDARG;
        *cookie = 0;
        IUnknown* held = nullptr;
        // The reference that QueryInterface returns becomes the table's own; the map entry is its
        // only record.
        HRESULT h = object->QueryInterface(iid, reinterpret_cast<void**>(&held));
        if (FAILED(h)) return h;
        Table& t = table();
        // After 0xFFFFFFFF is given out, next wraps to 0; the loop skips 0 and any cookie still
        // registered.
        std::lock_guard guard(t.lock);
        while (t.next == 0 || t.entries.count(t.next)) ++t.next;
        *cookie = t.next++;
        t.entries.emplace(*cookie, Registration{held, iid, com_current_apartment()});
        return S_OK;
    }
    HRESULT RevokeInterfaceFromGlobal(uint32_t cookie) override {
        Registration r;
        {
            Table& t = table();
            std::lock_guard guard(t.lock);
            auto it = t.entries.find(cookie);
            if (it == t.entries.end()) return E_INVALIDARG;
            r = it->second;
            t.entries.erase(it);
        }
        // The entry is already gone and the lock dropped: the release may run a destructor that
        // calls this table, and the mutex is not recursive.
        com_release_in(r.home, r.object);
        return S_OK;
    }
    HRESULT GetInterfaceFromGlobal(uint32_t cookie, const IID& iid, void** out) override {
        if (!out) return E_INVALIDARG;
        *out = nullptr;
        Registration r;
        {
            Table& t = table();
            std::lock_guard guard(t.lock);
            auto it = t.entries.find(cookie);
            if (it == t.entries.end()) return E_INVALIDARG;
            r = it->second;
            // This extra reference, taken under the lock, keeps the object alive if another thread
            // revokes the cookie before marshalling ends.
            r.object->AddRef();
        }
        HRESULT h = com_marshal(r.home, r.object, iid, out);
        com_release_in(r.home, r.object);
        return h;
    }

  protected:
    std::span<const InterfaceEntry> interface_table() override {
        static const InterfaceEntry entries[] = {com_entry<GlobalInterfaceTable, IGlobalInterfaceTable>()};
        return entries;
    }
};

struct Registrar {
    Registrar() {
        // Static because the class registration keeps using its address after this constructor
        // returns.
        static ClassFactory factory(com_layer_module(), com_create_instance<GlobalInterfaceTable>,
                                    ClassFactory::Kind::ordinary);
        com_register_builtin_class(CLSID_StdGlobalInterfaceTable, nullptr, &factory);
    }
} registrar;

}  // namespace
