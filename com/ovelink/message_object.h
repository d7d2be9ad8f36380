// The seven message classes: each object holds one message record by value, empty at creation
// (the record's clear routine), exposes every field as a property (the generated accessors of
// message_properties.h) and sends the record with the five send methods (message_send.h).
// Apartment-threaded: an object is called on its apartment's thread only; no lock.
#pragma once

#include "com/ovelink/dabrix.h"
#include "com/ovelink/message_properties.h"
#include "com/ovelink/message_send.h"
#include "platform/com/errorinfo.h"

// What every message class shares: Interface and Dispatch are its interface and that interface's
// IDispatch base, Record its message structure, kind() its codes.
template <class Interface, class Dispatch, class Record, const GMsgKind& (*kind)()>
class GMsgObject : public Dispatch, public ISupportErrorInfo, public ComObjectRoot {
  public:
    static constexpr bool aggregatable = true;
    COM_DELEGATING_UNKNOWN

    GMsgObject() { kind().record->clear(&record_); }

    // The record's memory image, which the properties read and write in place.
    uint8_t* record_bytes() { return reinterpret_cast<uint8_t*>(&record_); }

    HRESULT InterfaceSupportsErrorInfo(const IID& iid) override {
        return iid == Interface::iid ? S_OK : S_FALSE;
    }

    // The four short forms call SendExt through the object's own interface; the outputs they do
    // not return go to temporaries of their own.
    HRESULT Send(BSTR* pDesc, VARIANT_BOOL* pVal) override {
        int32_t severity = 0, id = 0;
        Variant time;
        return SendEx(pDesc, &severity, &id, &time, nullptr, pVal);
    }
    HRESULT SendEx(BSTR* pDesc, int32_t* pSeverity, int32_t* pId, VARIANT* pTime,
                   int32_t* pCode_page, VARIANT_BOOL* pVal) override {
        return send_plain(0, pDesc, pSeverity, pId, pTime, pCode_page, pVal);
    }
    HRESULT SendXML(BSTR* pDesc, int32_t* pSeverity, int32_t* pId, VARIANT* pTime,
                    int32_t* pCode_page, VARIANT_BOOL* pVal) override {
        return send_plain(1, pDesc, pSeverity, pId, pTime, pCode_page, pVal);
    }
    HRESULT SendSignedXML(BSTR* pDesc, int32_t* pSeverity, int32_t* pId, VARIANT* pTime,
                          int32_t* pCode_page, int32_t* pCryptoRes, VARIANT* pUID,
                          VARIANT_BOOL* pVal) override {
        return this->SendExt(1, 1, pDesc, pSeverity, pId, pTime, pCode_page, nullptr, pCryptoRes, pUID,
                       pVal);
    }
    HRESULT SendExt(int32_t isSigned, int32_t isXML, BSTR* pDesc, int32_t* pSeverity, int32_t* pId,
                    VARIANT* pTime, int32_t* pCode_page, uint16_t* reply_num, int32_t* pCryptoRes,
                    VARIANT* pUID, VARIANT_BOOL* pVal) override {
        return gmsg_send_ext(kind(), &record_, isSigned != 0, isXML != 0,
                             {pDesc, pSeverity, pId, pTime, pCode_page, reply_num, pCryptoRes,
                              pUID, pVal});
    }

  protected:
    std::span<const InterfaceEntry> interface_table() override {
        static const InterfaceEntry table[] = {
            com_entry<GMsgObject, Interface>(), com_entry<GMsgObject, IDispatch, Interface>(),
            com_entry<GMsgObject, ISupportErrorInfo>()};
        return table;
    }

    Record record_;

  private:
    HRESULT send_plain(int32_t isXML, BSTR* pDesc, int32_t* pSeverity, int32_t* pId,
                       VARIANT* pTime, int32_t* pCode_page, VARIANT_BOOL* pVal) {
        int32_t crypto = 0;
        Variant uid;
        return this->SendExt(0, isXML, pDesc, pSeverity, pId, pTime, pCode_page, nullptr, &crypto,
                             &uid, pVal);
    }
};
