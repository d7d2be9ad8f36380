// Objects: the root every class of the layer derives from (atomic reference count, an ordered
// interface table answered by QueryInterface, aggregation under an outer object), the module lock
// count that keeps a loaded module alive, class factories and creation helpers.
// An object class derives from its interfaces and from ComObjectRoot, lists its interfaces with
// interface_table() in the order QueryInterface answers them, and puts COM_DELEGATING_UNKNOWN in its
// body. Counts are atomic; everything else about threads is the class's own business.
#pragma once

#include <atomic>
#include <mutex>
#include <new>
#include <span>

#include "platform/com/unknown.h"

struct IClassFactory : IUnknown {
    static constexpr IID iid = IID_IClassFactory;
    virtual HRESULT CreateInstance(IUnknown* outer, const IID& iid, void** out) = 0;
    virtual HRESULT LockServer(int32_t lock) = 0;
};

// The lock count of one module: live objects and server locks. Each module has one.
class ComModule {
  public:
    void lock() { count_.fetch_add(1, std::memory_order_relaxed); }
    void unlock() { count_.fetch_sub(1, std::memory_order_acq_rel); }
    long lock_count() const { return count_.load(std::memory_order_acquire); }

  private:
    std::atomic<long> count_{0};
};

// The module of the layer's own classes (Global Interface Table, Recordset, enumerators).
ComModule& com_layer_module();

class ComObjectRoot;
struct InterfaceEntry {
    const IID* iid;
    IUnknown* (*cast)(ComObjectRoot* object);
};

// An entry answering Itf, reached through Via (for IDispatch of a dual interface, Via is that
// interface).
template <class Cls, class Itf, class Via = Itf>
InterfaceEntry com_entry() {
    return {&Itf::iid, [](ComObjectRoot* o) -> IUnknown* {
                return static_cast<Itf*>(static_cast<Via*>(static_cast<Cls*>(o)));
            }};
}

class ComObjectRoot {
  public:
    ComObjectRoot(const ComObjectRoot&) = delete;
    ComObjectRoot& operator=(const ComObjectRoot&) = delete;

    // The object's own (non-delegating) IUnknown: answers from the interface table; IUnknown is
    // the object's identity (the inner unknown when aggregated, else the first interface).
    HRESULT inner_query_interface(const IID& iid, void** out);
    uint32_t inner_add_ref();
    uint32_t inner_release();
    // Adds a reference unless the object's count already reached zero (it is being destroyed):
    // lets a table that holds no reference hand the object out safely, provided the destructor
    // removes the object from the table under the same lock. False when none was added.
    bool inner_try_add_ref();
    IUnknown* inner_unknown() { return &inner_; }

  protected:
    ComObjectRoot() : inner_(this) {}
    virtual ~ComObjectRoot();

    // What the interfaces' IUnknown members do: go to the outer object when aggregated.
    HRESULT outer_query_interface(const IID& iid, void** out) {
        return outer_ ? outer_->QueryInterface(iid, out) : inner_query_interface(iid, out);
    }
    uint32_t outer_add_ref() { return outer_ ? outer_->AddRef() : inner_add_ref(); }
    uint32_t outer_release() { return outer_ ? outer_->Release() : inner_release(); }
    IUnknown* outer() const { return outer_; }

    virtual std::span<const InterfaceEntry> interface_table() = 0;
    // Runs once after construction with one reference held; a failure destroys the object and
    // becomes the creation's result.
    virtual HRESULT final_construct() { return S_OK; }

  private:
    struct NonDelegating : IUnknown {
        explicit NonDelegating(ComObjectRoot* self) : self_(self) {}
        HRESULT QueryInterface(const IID& iid, void** out) override {
            return self_->inner_query_interface(iid, out);
        }
        uint32_t AddRef() override { return self_->inner_add_ref(); }
        uint32_t Release() override { return self_->inner_release(); }
        ComObjectRoot* self_;
    };

    static constexpr uint32_t kDestroying = 0x80000000u;  // the count's mark while destroyed

    NonDelegating inner_;
    std::atomic<uint32_t> refs_{0};
    IUnknown* outer_ = nullptr;
    ComModule* module_ = nullptr;

    template <class T>
    friend HRESULT com_create_instance(ComModule& module, IUnknown* outer, const IID& iid, void** out);
};

#define COM_DELEGATING_UNKNOWN                                                   \
    HRESULT QueryInterface(const IID& iid, void** out) override {                \
        return outer_query_interface(iid, out);                                  \
    }                                                                            \
    uint32_t AddRef() override { return outer_add_ref(); }                       \
    uint32_t Release() override { return outer_release(); }

// Creates a T (default-constructed) counted in module and gives its iid interface. With an outer
// object, T must have `static constexpr bool aggregatable = true` and iid must be IID_IUnknown,
// else CLASS_E_NOAGGREGATION. *out is null on failure.
template <class T>
HRESULT com_create_instance(ComModule& module, IUnknown* outer, const IID& iid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (outer && (!T::aggregatable || !(iid == IID_IUnknown))) return CLASS_E_NOAGGREGATION;
    T* object = new (std::nothrow) T();
    if (!object) return E_OUTOFMEMORY;
    ComObjectRoot* root = object;
    root->module_ = &module;
    root->outer_ = outer;
    module.lock();
    root->inner_add_ref();
    HRESULT h = root->final_construct();
    if (SUCCEEDED(h)) h = root->inner_query_interface(iid, out);
    root->inner_release();
    return h;
}

// Creates a T and gives it as a ComPtr of interface I (empty on failure, hr in *result).
template <class T, class I>
ComPtr<I> com_make(HRESULT* result = nullptr, ComModule& module = com_layer_module()) {
    ComPtr<I> p;
    HRESULT h = com_create_instance<T>(module, nullptr, I::iid, p.out_void());
    if (result) *result = h;
    return p;
}

using ComCreateFunction = HRESULT (*)(ComModule& module, IUnknown* outer, const IID& iid, void** out);

// A class factory kept by its module (not reference counted: it lives as long as the module).
// Ordinary: each CreateInstance creates a new object. Singleton: the first CreateInstance creates
// the one object under the factory's lock and keeps it; every later one gives that object;
// aggregation is refused.
class ClassFactory final : public IClassFactory {
  public:
    enum class Kind { ordinary, singleton };
    ClassFactory(ComModule& module, ComCreateFunction create, Kind kind)
        : module_(module), create_(create), kind_(kind) {}
    ~ClassFactory();
    ClassFactory(const ClassFactory&) = delete;
    ClassFactory& operator=(const ClassFactory&) = delete;

    HRESULT QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override { return 2; }
    uint32_t Release() override { return 1; }
    HRESULT CreateInstance(IUnknown* outer, const IID& iid, void** out) override;
    HRESULT LockServer(int32_t lock) override;

  private:
    ComModule& module_;
    ComCreateFunction create_;
    Kind kind_;
    std::mutex lock_;
    IUnknown* singleton_ = nullptr;
};
