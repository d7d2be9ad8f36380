// The base interface of every object: QueryInterface, AddRef, Release. An interface is an
// abstract class; objects implement several and answer for each IID from an ordered table
// (object.h). Counts are 32-bit; the value returned by AddRef and Release is for diagnostics.
#pragma once

#include <cstdint>
#include <utility>

#include "platform/com/guid.h"
#include "platform/com/hresult.h"

struct IUnknown {
    static constexpr IID iid = IID_IUnknown;
    virtual HRESULT QueryInterface(const IID& iid, void** out) = 0;
    virtual uint32_t AddRef() = 0;
    virtual uint32_t Release() = 0;

  protected:
    ~IUnknown() = default;
};

// The IID of an interface type: every interface declares `static constexpr IID iid`.
template <class T>
constexpr const IID& iid_of() {
    return T::iid;
}

// Holds one reference to an interface.
template <class T>
class ComPtr {
  public:
    ComPtr() = default;
    ComPtr(T* p) : p_(p) {  // takes a new reference
        if (p_) p_->AddRef();
    }
    ComPtr(const ComPtr& o) : ComPtr(o.p_) {}
    ComPtr(ComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    ComPtr& operator=(ComPtr o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~ComPtr() { reset(); }

    // Takes over a reference the caller already owns.
    static ComPtr adopt(T* p) {
        ComPtr c;
        c.p_ = p;
        return c;
    }
    void reset() {
        if (p_) std::exchange(p_, nullptr)->Release();
    }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    // Releases the held reference and gives the slot for an out parameter.
    T** out() {
        reset();
        return &p_;
    }
    void** out_void() { return reinterpret_cast<void**>(out()); }
    T* detach() { return std::exchange(p_, nullptr); }

    // QueryInterface for U; empty on failure (hr in *result when given).
    template <class U>
    ComPtr<U> as(HRESULT* result = nullptr) const {
        ComPtr<U> u;
        HRESULT h = p_ ? p_->QueryInterface(U::iid, u.out_void()) : E_POINTER;
        if (result) *result = h;
        return u;
    }

  private:
    T* p_ = nullptr;
};
