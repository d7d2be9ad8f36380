// Connection: the process's one login to the messaging network and its one opening of the client
// library. It holds the login properties, opens and closes the library, receives the library's
// events through the module's callback (vesk_callback.h) in its own apartment and fires them to
// its sinks, keeps the time difference to the central node's clock, and holds the process's
// signing object with the crypto test against the central node. Its methods run in the apartment
// that created it; the open flag, the time delta and the signing object (locked itself) are also
// read from other threads.
#pragma once

#include <atomic>

#include "com/ovelink/connection_signing.h"
#include "com/ovelink/dabrix.h"
#include "platform/com/apartment.h"
#include "platform/com/errorinfo.h"

class CConnection : public IConnectionDispatch,
                    public IConnectionPointContainer,
                    public ISupportErrorInfo,
                    public ComObjectRoot {
  public:
    static constexpr bool aggregatable = false;
    COM_DELEGATING_UNKNOWN
    CConnection() : events_(this, IID__IConnectionEvents) {}
    ~CConnection() override;

    HRESULT get_IniFile(BSTR* pVal) override;
    HRESULT put_IniFile(BSTR pVal) override;
    HRESULT get_Username(BSTR* pVal) override;
    HRESULT put_Username(BSTR pVal) override;
    // The passwords can be set but never read back: the gets give an empty text.
    HRESULT get_Password(BSTR* pVal) override;
    HRESULT put_Password(BSTR pVal) override;
    HRESULT get_ExtraPassword(BSTR* pVal) override;
    HRESULT put_ExtraPassword(BSTR pVal) override;
    // Logs in (when a password is known), registers the module's callback and opens the library.
    // *pRes true when it opened it; false (S_OK) when already open. E_FAIL, with error information
    // for a missing INI file, when it could not; the library is then closed again.
    HRESULT Open(BSTR IniFile, BSTR Username, BSTR Password, BSTR ExtraPassword, VARIANT_BOOL* pRes) override;
    // Closes every subscription of the module, each in its object's apartment, then the library.
    HRESULT Close(VARIANT_BOOL* pRes) override;
    HRESULT GetTimeDelta(int32_t* pRes) override;
    // A library event: params is the token under which the module's callback registered the
    // event's data words for the time of its call (E_INVALIDARG for any other number).
    HRESULT ConnectionCallback(uint32_t type, int32_t params) override;

    // The signing object. The openings need a CertId and a FromAddress (else *pRes false and
    // *pCryptoRes untouched); *pCryptoRes is the crypto library's code, *pRes true for 0.
    HRESULT OpenCryptoSystem(BSTR KeyDir, BSTR CertId, BSTR FromAddress, int32_t* pCryptoRes,
                             VARIANT_BOOL* pRes) override;
    HRESULT CloseCryptoSystem(int32_t* pCryptoRes, VARIANT_BOOL* pRes) override;
    HRESULT OpenCryptoSystemEx(BSTR KeyDir, BSTR CertId, BSTR KeyId, BSTR FromAddress,
                               int32_t* pCryptoRes, VARIANT_BOOL* pRes) override;
    HRESULT SetCryptoSystemSignParamEx(BSTR CertId, BSTR KeyId, BSTR FromAddress,
                                       int32_t* pCryptoRes, VARIANT_BOOL* pRes) override;
    // Signs the crypto test's text and sends it to "ROOT.check" (a pumped wait): "Test OK" and
    // *pRes true when the answer's body is the text "OK"; otherwise why not in *pDesc.
    HRESULT TestCryptoSystem(BSTR* pDesc, int32_t* pCryptoRes, VARIANT_BOOL* pRes) override;

    HRESULT EnumConnectionPoints(IUnknown**) override { return E_NOTIMPL; }
    HRESULT FindConnectionPoint(const IID& iid, IConnectionPoint** out) override;
    HRESULT InterfaceSupportsErrorInfo(const IID& iid) override;

    // For the module's callback (any thread).
    bool is_open() const { return open_.load(); }
    const ApartmentPtr& home() const { return home_; }
    bool try_add_ref() { return inner_try_add_ref(); }
    const SigningRef& signing() const { return signing_; }

  protected:
    HRESULT final_construct() override;
    std::span<const InterfaceEntry> interface_table() override;

  private:
    HRESULT close_library(bool pumped);

    ConnectionPoint events_;
    ApartmentPtr home_;
    Bstr ini_file_, username_, password_, extra_password_;
    std::atomic<bool> open_{false};
    std::atomic<int32_t> time_delta_{0};
    bool destroying_ = false;
    const SigningRef signing_ = std::make_shared<ConnectionSigning>();
};
