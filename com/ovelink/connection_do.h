// ConnectionDO: the control that a form places to configure and open the process's one
// Connection without code. It forwards every member of its interface to the Connection, re-fires
// every Connection event as its own through its event sink, keeps the connection settings in the
// form's stored data (passwords always stored empty) and draws a labelled box. Every ConnectionDO
// of the process wraps the same Connection; the last one to go closes it. Apartment-threaded.
#pragma once

#include <memory>

#include "com/ovelink/dabrix.h"
#include "platform/com/control/control.h"
#include "platform/com/control/event_relay.h"
#include "platform/com/errorinfo.h"

class CConnectionDO final : public IConnectionDODispatch, public ISupportErrorInfo, public ComControl {
  public:
    COM_DELEGATING_UNKNOWN
    CConnectionDO();
    ~CConnectionDO() override;

    // Forwarded to the Connection; each put then notifies the property-notify sinks with the
    // property's dispid, whatever the Connection answered.
    HRESULT get_IniFile(BSTR* pVal) override;
    HRESULT put_IniFile(BSTR pVal) override;
    HRESULT get_Username(BSTR* pVal) override;
    HRESULT put_Username(BSTR pVal) override;
    HRESULT get_Password(BSTR* pVal) override;
    HRESULT put_Password(BSTR pVal) override;
    HRESULT get_ExtraPassword(BSTR* pVal) override;
    HRESULT put_ExtraPassword(BSTR pVal) override;
    HRESULT Open(BSTR IniFile, BSTR Username, BSTR Password, BSTR ExtraPassword, VARIANT_BOOL* pVal) override;
    HRESULT Close(VARIANT_BOOL* pVal) override;
    HRESULT GetTimeDelta(int32_t* pRes) override;
    // The signing members reach the Connection's members of the same name late-bound.
    HRESULT OpenCryptoSystem(BSTR KeyDir, BSTR CertId, BSTR FromAddress, int32_t* pCryptoRes,
                             VARIANT_BOOL* pVal) override;
    HRESULT CloseCryptoSystem(int32_t* pCryptoRes, VARIANT_BOOL* pVal) override;
    HRESULT OpenCryptoSystemEx(BSTR KeyDir, BSTR CertId, BSTR KeyId, BSTR FromAddress, int32_t* pCryptoRes,
                               VARIANT_BOOL* pVal) override;
    HRESULT SetCryptoSystemSignParamEx(BSTR CertId, BSTR KeyId, BSTR FromAddress, int32_t* pCryptoRes,
                                       VARIANT_BOOL* pVal) override;

    HRESULT InterfaceSupportsErrorInfo(const IID& iid) override;
    using ComControl::Close;

  protected:
    HRESULT final_construct() override;
    std::span<const InterfaceEntry> interface_table() override;
    std::span<const PropertyEntry> property_map() override;
    ConnectionPoint& event_point() override { return events_; }
    void draw(win_dc& dc, const win_rect& bounds) override;

  private:
    // A put forwarded to the Connection, then the change notification, whatever it answered.
    HRESULT forward_put(HRESULT (IConnection::*put)(BSTR), BSTR value, DISPID id);
    // A signing member of the Connection by dispid: args in declaration order, the out long and
    // the boolean result.
    HRESULT call_signing(DISPID id, std::initializer_list<BSTR> texts, int32_t* pCryptoRes, VARIANT_BOOL* pVal);

    ConnectionPoint events_;
    ComPtr<IConnection> connection_;
    std::unique_ptr<EventRelay> sink_;
    bool counted_ = false;  // counted among the controls that hold the Connection
};
