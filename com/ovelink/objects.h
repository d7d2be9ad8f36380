// Objects: a read-only collection of one text per type description of the module's own type
// library ("name [KIND]"), built when the object is created and never changed, so its members
// read it from any apartment without a lock.
#pragma once

#include <vector>

#include "com/ovelink/dabrix.h"

class CObjects : public IObjectsDispatch, public ComObjectRoot {
  public:
    static constexpr bool aggregatable = true;
    COM_DELEGATING_UNKNOWN
    ~CObjects() override;

    HRESULT get_Count(int32_t* pVal) override;
    HRESULT get_Item(int32_t Index, VARIANT* pVal) override;
    HRESULT get__NewEnum(IUnknown** pVal) override;

  protected:
    HRESULT final_construct() override;
    std::span<const InterfaceEntry> interface_table() override;

  private:
    std::vector<VARIANT> items_;  // VT_BSTR each
    int32_t count_ = 0;
};
