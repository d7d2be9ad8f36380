/*
 * Implements the COM object through which a client logs in to the vesk library, receives its
 * events and signs messages. Open merges arguments, properties and INI values, logs in, registers
 * the callback and only then opens the library. Events come back through ConnectionCallback, which
 * fires them at the sinks held in events_. Close first closes the subscriptions in the online map,
 * then the library; open_ tells both methods whether there is anything to do. The signing object
 * has its own open and close, apart from the login.
 */
#include "com/ovelink/connection.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "client/vesk/vesk.h"
#include "com/ovelink/module.h"
#include "com/ovelink/online_map.h"
#include "com/ovelink/send_thread.h"
#include "com/ovelink/vesk_callback.h"
#include "com/txmsg/codes.h"
#include "com/txmsg/txmsg.h"
#include "common/dt.h"
#include "common/service/credentials.h"
#include "platform/carrow/record_holder.h"
#include "platform/com/token_table.h"
#include "platform/os/profile.h"

namespace {

constexpr const char* kSection = "APPLICATION";
// The deployment's extra password, sent when neither the client nor the INI file gives one;
// without the setting none is sent.
constexpr const char* kExtraPasswordSetting = "DABRIX_EXTRA_PASSWORD";
constexpr auto kSettleTime = std::chrono::milliseconds(1000);

// SysStringLen gives 0 for a null BSTR, so null and zero-length texts both count as not given.
bool empty(BSTR text) { return SysStringLen(text) == 0; }

HRESULT get_text(const Bstr& field, BSTR* pVal) {
    if (!pVal) return E_POINTER;
    *pVal = SysCopyString(field.get());
    return S_OK;
}

// The field gets a new text built from a view, so pVal stays the caller's to free.
HRESULT put_text(Bstr& field, BSTR pVal) {
    field = Bstr(bstr_view(pVal));
    return S_OK;
}

// What the gets of the passwords give: an empty text, so that they can be set but never read.
HRESULT get_hidden(BSTR* pVal) {
    if (!pVal) return E_POINTER;
    *pVal = SysAllocString(u"");
    return S_OK;
}

// Leaves the reason of a failing Open for the caller, with the class's source text from the
// module's string table.
HRESULT report_open_failure(std::u16string_view description) {
    std::u16string source = u"Connection";
    com_load_string(dabrix_strings, 101, &source);
    return com_report_error(source, IConnection::iid, description, E_FAIL);
}

// A failing Open of the library (the login, the callback's registration) reported with the
// messaging layer's reason: a site file that cannot be read, a network that does not answer, a
// refused login. Without a reason the failure is E_FAIL alone.
HRESULT report_library_failure() {
    const char* why = CommServGetLastError();
    if (why == nullptr || *why == '\0') return E_FAIL;
    return report_open_failure(utf8_to_utf16(why));
}

// The text a failing Open reports for a missing property, from the module's string table.
HRESULT report_empty_property() {
    std::u16string description = u"Unknown Error";
    com_load_string(dabrix_strings, 1002, &description);
    return report_open_failure(description);
}

// Day of week and milliseconds are dropped: 14:05:09.750 becomes 14:05:09. The parts from month to
// second fit in 8 bits.
DATETIME datetime_of(const SYSTEMTIME& st) {
    DATETIME dt{};
    dt.year = st.wYear;
    dt.month = static_cast<uint8_t>(st.wMonth);
    dt.day = static_cast<uint8_t>(st.wDay);
    dt.hour = static_cast<uint8_t>(st.wHour);
    dt.minute = static_cast<uint8_t>(st.wMinute);
    dt.second = static_cast<uint8_t>(st.wSecond);
    return dt;
}

// The crypto methods' boolean: the crypto library's code is a success when 0 or less.
VARIANT_BOOL crypto_success(int32_t code) {
    return code <= 0 ? VARIANT_TRUE : VARIANT_FALSE;
}

// Returns S_OK even when the text describes a failure, so callers of TestCryptoSystem must look at
// pRes and the text, not at the HRESULT.
HRESULT set_text(BSTR* out, std::string_view text) {
    *out = bstr_from_ansi(text);
    return S_OK;
}

// The local time as the signer's time text.
std::string local_time_text() {
    char text[32] = {};
    const time_t now = time(nullptr);
    tm parts{};
    // localtime_r fills this call's own struct, where localtime would share one between threads.
    // The result looks like "2024/03/05 14:07:09", 19 characters, well within the 32 bytes.
    localtime_r(&now, &parts);
    strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &parts);
    return text;
}

// The answer's body read as a text within its length: "OK" passes the crypto test.
bool answered_ok(const CommServMsg& reply) {
    const auto* body = reinterpret_cast<const char*>(reply.body);
    if (body == nullptr) return false;
    // The text ends at the first NUL or at bodyLength, whichever comes first: "OK" with length 2
    // and "OK" plus a NUL with length 3 both pass, "OK " does not.
    return std::string_view(body, strnlen(body, reply.bodyLength)) == "OK";
}

}  // namespace

HRESULT CConnection_create(ComModule& module, IUnknown* outer, const IID& iid, void** out) {
    return com_create_instance<CConnection>(module, outer, iid, out);
}

std::span<const InterfaceEntry> CConnection::interface_table() {
    // Static because the returned span only points at the table. IDispatch is listed by way of
    // IConnection.
    static const InterfaceEntry table[] = {
        com_entry<CConnection, IConnection>(), com_entry<CConnection, IDispatch, IConnection>(),
        com_entry<CConnection, IConnectionPointContainer>(), com_entry<CConnection, ISupportErrorInfo>()};
    return table;
}

HRESULT CConnection::final_construct() {
    home_ = com_current_apartment();
    return S_OK;
}

CConnection::~CConnection() {
    // Undoes the registration made in Open before anything else is torn down, so that the callback
    // route does not keep a pointer to a dying object.
    vesk_callback_clear_connection(this);
    // Must be set before Close, which reads it to run veskClose directly on this thread instead of
    // through the pumped worker call.
    destroying_ = true;
    VARIANT_BOOL closed;
    Close(&closed);
    // A message object may still hold the signing object: it finds it closed.
    signing_->Close();
    events_.clear();
}

HRESULT CConnection::FindConnectionPoint(const IID& iid, IConnectionPoint** out) {
    ConnectionPoint* points[] = {&events_};
    return com_find_connection_point(points, iid, out);
}

// Error texts are filed under IConnection's iid by report_open_failure, so the answer is yes for
// that interface alone.
HRESULT CConnection::InterfaceSupportsErrorInfo(const IID& iid) {
    return iid == IConnection::iid ? S_OK : S_FALSE;
}

HRESULT CConnection::get_IniFile(BSTR* pVal) { return get_text(ini_file_, pVal); }
HRESULT CConnection::put_IniFile(BSTR pVal) { return put_text(ini_file_, pVal); }
HRESULT CConnection::get_Username(BSTR* pVal) { return get_text(username_, pVal); }
HRESULT CConnection::put_Username(BSTR pVal) { return put_text(username_, pVal); }
HRESULT CConnection::get_Password(BSTR* pVal) { return get_hidden(pVal); }
HRESULT CConnection::put_Password(BSTR pVal) { return put_text(password_, pVal); }
HRESULT CConnection::get_ExtraPassword(BSTR* pVal) { return get_hidden(pVal); }
HRESULT CConnection::put_ExtraPassword(BSTR pVal) { return put_text(extra_password_, pVal); }

// The difference in seconds between central and local time, as ConnectionCallback stored it at the
// latest time event that carried a time.
HRESULT CConnection::GetTimeDelta(int32_t* pRes) {
    if (!pRes) return E_POINTER;
    *pRes = time_delta_.load();
    return S_OK;
}

HRESULT CConnection::Open(BSTR IniFile, BSTR Username, BSTR Password, BSTR ExtraPassword,
                          VARIANT_BOOL* pRes) {
    if (!pRes) return E_POINTER;
    *pRes = VARIANT_FALSE;
    // A second Open succeeds with pRes false, and its arguments are not stored.
    if (open_.load()) return S_OK;
    HRESULT h = S_OK;
    // A non-empty argument replaces the stored property and stays for later calls; an empty one
    // leaves the property as it was.
    if (!empty(IniFile)) h = put_IniFile(IniFile);
    if (SUCCEEDED(h) && !empty(Username)) h = put_Username(Username);
    if (SUCCEEDED(h) && !empty(Password)) h = put_Password(Password);
    if (SUCCEEDED(h) && !empty(ExtraPassword)) h = put_ExtraPassword(ExtraPassword);
    if (FAILED(h)) return h;
    // Still before the library is touched, so this return needs no close_library.
    if (empty(ini_file_.get())) return report_empty_property();

    const std::string ini = bstr_to_ansi(ini_file_.get());
    // Bit 0 asks for UTF-16 column values as UTF-16 text. The call also waits for a close that is
    // still running.
    veskSetIniPathEx(ini.c_str(), 1);
    // From here on the library is set up: every failure closes it again.
    char name[64] = {}, password[COMMSERVID_TEXT] = {}, extra[COMMSERVID_TEXT] = {};
    os_profile_read_string(kSection, "NAME", "", name, sizeof name, ini.c_str());
    // Both stored passwords are read even when the properties already hold some, so an unreadable
    // entry fails Open in either case. If PASSWORD fails, EXTRAPASSWORD is not tried.
    bool readable = ReadPassword("PASSWORD", ini.c_str(), password, kSection) &&
                    ReadPassword("EXTRAPASSWORD", ini.c_str(), extra, kSection);
    if (readable && extra[0] == '\0') {
        const char* setting = getenv(kExtraPasswordSetting);
        if (setting) snprintf(extra, sizeof extra, "%s", setting);
    }
    // A login name that the INI file gives must be one: named with its key and file otherwise.
    if (empty(username_.get())) {
        const std::string why = LoginNameFailureText(name, ini.c_str(), kSection);
        if (!why.empty()) h = report_open_failure(utf8_to_utf16(why));
    }
    if (readable && SUCCEEDED(h)) {
        // INI values fill only what is still empty: with Username "A" set and NAME=B, "A" logs in,
        // while PASSWORD can still come from the file. The values stay in the properties, so a
        // later Open on this object uses them before the file's.
        if (empty(username_.get())) h = put_Username(Bstr(bstr_from_ansi(name)).get());
        if (SUCCEEDED(h) && empty(password_.get())) h = put_Password(Bstr(bstr_from_ansi(password)).get());
        if (SUCCEEDED(h) && empty(extra_password_.get()))
            h = put_ExtraPassword(Bstr(bstr_from_ansi(extra)).get());
    }
    // Done on failure paths too, which is why the steps above record h instead of returning.
    // Unlike a plain memset, explicit_bzero is not optimized away for buffers that are no longer
    // read.
    explicit_bzero(password, sizeof password);
    explicit_bzero(extra, sizeof extra);
    // The check of h lets an earlier failure, such as a bad login name, keep its own report.
    if (!readable && SUCCEEDED(h))
        h = report_open_failure(utf8_to_utf16(StoredPasswordFailureText(ini.c_str(), kSection)));
    // The network takes no connection without a login, and opening the INI file above ended any
    // login of this process: without a password the library could be opened but never reached.
    if (SUCCEEDED(h) && empty(password_.get()))
        h = report_open_failure(u"No password for the login: set the Password property or PASSWORD "
                                u"in [APPLICATION] of the INI file");
    if (SUCCEEDED(h) && !empty(password_.get())) {
        std::string user = bstr_to_ansi(username_.get()), pass = bstr_to_ansi(password_.get()),
                    second = bstr_to_ansi(extra_password_.get());
        if (!veskIdentify(user.c_str(), pass.c_str(), second.c_str())) h = report_library_failure();
        explicit_bzero(pass.data(), pass.size());
        explicit_bzero(second.data(), second.size());
    }
    if (SUCCEEDED(h)) {
        // Set before the callback is registered, so that the first event already finds its
        // connection.
        vesk_callback_set_connection(this);
        if (!veskRegisterCallback(&OnVeskCallback)) h = report_library_failure();
    }
    if (FAILED(h)) {
        close_library(true /*pumped*/);
        return h;
    }
    std::this_thread::sleep_for(kSettleTime);
    veskOpen();
    // Set only after every step has succeeded: a failed Open leaves it false and can be tried
    // again.
    open_ = true;
    *pRes = VARIANT_TRUE;
    return S_OK;
}

// Gives S_OK whatever veskClose returns. Open's failure path and an ordinary Close use the pumped
// form; the destructor needs the direct one.
HRESULT CConnection::close_library(bool pumped) {
    if (pumped) {
        com_pumped_worker_call([] { return static_cast<uint32_t>(veskClose()); });
    } else {
        veskClose();
    }
    return S_OK;
}

// pRes becomes true only when this call closed an open library; closing again gives S_OK and
// false. Subscriptions are closed in either case.
HRESULT CConnection::Close(VARIANT_BOOL* pRes) {
    if (!pRes) return E_POINTER;
    *pRes = VARIANT_FALSE;
    uint32_t handle = 0;
    OnlineRef online;
    // Starts from the first entry each time, because the subscription's own Close may erase
    // entries and would upset a walk through the map.
    while (online_map_first(&handle, &online)) {
        VARIANT_BOOL closed = VARIANT_FALSE;
        HRESULT h = online.call([&](IOnline* target) {
            return target->Close(static_cast<int32_t>(handle), &closed);
        });
        // A subscription whose object cannot be reached or does not erase its entry must not
        // keep Close going round.
        online_map_erase(handle);
        // A disconnected object counts as closed. Any other error ends Close with the library
        // still open, but the entry is already erased, so a repeated Close goes on with the next
        // subscription.
        if (FAILED(h) && h != RPC_E_DISCONNECTED) return h;
    }
    if (!open_.load()) return S_OK;
    close_library(!destroying_);
    // Cleared after the library has closed, so an Open arriving during the close still sees the
    // connection as open.
    open_ = false;
    *pRes = VARIANT_TRUE;
    return S_OK;
}

HRESULT CConnection::ConnectionCallback(uint32_t type, int32_t params) {
    // params is a token, since a 32-bit argument cannot carry a 64-bit address; an unknown token
    // gives no data and E_INVALIDARG.
    const auto* data = static_cast<const uintptr_t*>(com_token_value(params));
    if (!data) return E_INVALIDARG;
    // Keeps the low 32 bits of the first word, which suits numbers but not addresses. VESK_EV_PING
    // carries 0 and arg, so its sinks get 0, not arg.
    const int32_t first = static_cast<int32_t>(data[0]);
    switch (type) {
        case VESK_EV_PING: fire__IConnectionEvents_Ping(events_, first); break;
        // The notification's first word is the address of its text: nothing to pass on.
        case VESK_EV_NET_INTEGRITY_OK: fire__IConnectionEvents_NetIntegrityOk(events_, 0); break;
        case VESK_EV_NET_INTEGRITY_LOST: fire__IConnectionEvents_NetIntegrityLost(events_, first); break;
        case VESK_EV_DS_CONNECTED: fire__IConnectionEvents_DSConnected(events_, first); break;
        case VESK_EV_DS_DISCONNECTED: fire__IConnectionEvents_DSDisconnected(events_, first); break;
        // The login events' first word is also the address of a text, so 0 is passed and the login
        // name or reason does not reach the sinks.
        case VESK_EV_LOGIN_OK: fire__IConnectionEvents_LoginOk(events_, 0); break;
        case VESK_EV_LOGIN_FAILED: fire__IConnectionEvents_LoginFailed(events_, 0); break;
        case VESK_EV_TIME_SYNCH: {
            const auto* given = reinterpret_cast<const SYSTEMTIME*>(data[0]);
            if (given) {
                const DATETIME central = datetime_of(*given);
                DATETIME now;
                dt_now(&now);
                // Stored before the event fires, so a sink that calls GetTimeDelta from its
                // handler gets the new value. With no time given the old difference stays and the
                // event still fires.
                time_delta_ = static_cast<int32_t>(dt_diff(&central, &now, DT_SECONDS));
            }
            fire__IConnectionEvents_WatchdogTimeSynch(events_, 0);
            break;
        }
        case VESK_EV_BEGIN_TRANS: fire__IConnectionEvents_BeginTrans(events_, 0); break;
        case VESK_EV_COMMIT: fire__IConnectionEvents_Commit(events_, 0); break;
        case VESK_EV_ROLLBACK: fire__IConnectionEvents_Rollback(events_, 0); break;
        // Every number without a case above reaches the sinks as an Error with this fixed text.
        default: {
            Bstr text(std::u16string_view(u"Unknown Message Type"));
            fire__IConnectionEvents_Error(events_, first, text.get());
            break;
        }
    }
    return S_OK;
}

HRESULT CConnection::OpenCryptoSystem(BSTR KeyDir, BSTR CertId, BSTR FromAddress,
                                      int32_t* pCryptoRes, VARIANT_BOOL* pRes) {
    return open_signing(KeyDir, CertId, std::nullopt, FromAddress, pCryptoRes, pRes);
}

HRESULT CConnection::OpenCryptoSystemEx(BSTR KeyDir, BSTR CertId, BSTR KeyId, BSTR FromAddress,
                                        int32_t* pCryptoRes, VARIANT_BOOL* pRes) {
    return open_signing(KeyDir, CertId, KeyId, FromAddress, pCryptoRes, pRes);
}

// KeyId tells two cases apart: nullopt, from OpenCryptoSystem, passes a null key to the signing
// object, while an empty KeyId from OpenCryptoSystemEx passes "".
HRESULT CConnection::open_signing(BSTR KeyDir, BSTR CertId, std::optional<BSTR> KeyId,
                                  BSTR FromAddress, int32_t* pCryptoRes, VARIANT_BOOL* pRes) {
    if (!pCryptoRes || !pRes) return E_POINTER;
    *pRes = VARIANT_FALSE;
    // A missing certificate id or sender address is answered with S_OK and pRes false, without
    // calling the signing object. KeyDir is not checked here.
    if (empty(CertId) || empty(FromAddress)) return S_OK;
    const std::string dir = bstr_to_ansi(KeyDir), cert = bstr_to_ansi(CertId),
                      key = KeyId ? bstr_to_ansi(*KeyId) : "", from = bstr_to_ansi(FromAddress);
    *pCryptoRes = signing_->Open(dir.c_str(), cert.c_str(), KeyId ? key.c_str() : nullptr,
                                 from.c_str());
    *pRes = crypto_success(*pCryptoRes);
    return S_OK;
}

// Passes new signing parameters without a key directory. An empty KeyId goes on as "", not as
// null.
HRESULT CConnection::SetCryptoSystemSignParamEx(BSTR CertId, BSTR KeyId, BSTR FromAddress,
                                                int32_t* pCryptoRes, VARIANT_BOOL* pRes) {
    if (!pCryptoRes || !pRes) return E_POINTER;
    *pRes = VARIANT_FALSE;
    if (empty(CertId) || empty(FromAddress)) return S_OK;
    const std::string cert = bstr_to_ansi(CertId), key = bstr_to_ansi(KeyId),
                      from = bstr_to_ansi(FromAddress);
    *pCryptoRes = signing_->SetSignParam(cert.c_str(), key.c_str(), from.c_str());
    *pRes = crypto_success(*pCryptoRes);
    return S_OK;
}

HRESULT CConnection::CloseCryptoSystem(int32_t* pCryptoRes, VARIANT_BOOL* pRes) {
    if (!pCryptoRes || !pRes) return E_POINTER;
    *pCryptoRes = signing_->Close();
    *pRes = crypto_success(*pCryptoRes);
    return S_OK;
}

// Signs a short fixed text, sends it and expects "OK" back. Each failing step ends the test with
// its own text in pDesc and pRes still false.
HRESULT CConnection::TestCryptoSystem(BSTR* pDesc, int32_t* pCryptoRes, VARIANT_BOOL* pRes) {
    if (!pDesc || !pCryptoRes || !pRes) return E_POINTER;
    *pCryptoRes = 0;
    *pRes = VARIANT_FALSE;
    // The open state and the signing object come from this view, not from the members of the
    // object the method is called on.
    const ConnectionView connection = current_connection();
    if (!connection.open) return set_text(pDesc, "Connection isn't open");
    if (!connection.signing->IsOpen()) return set_text(pDesc, "CryptoSystem isn't open");

    // The test text: MsgCryptoTest's text cut to 16 bytes, "<MsgCryptoTest>" and the terminator.
    MsgCryptoTest record;
    MsgCryptoTest_clear(&record);
    char text[kCryptoTestText.size()] = {};
    (void)_struct_to_xml_MsgCryptoTest(text, sizeof text, &record);
    // Leaves 2048 bytes beyond the text for what signing adds. length goes in as the room, 16 +
    // 2048 = 2064 for a 16-byte text, and comes back as the packet's size, which becomes the body
    // length.
    std::string packet(sizeof text + 2048, '\0');
    int32_t length = static_cast<int32_t>(packet.size());
    char uid[33] = {};
    const std::string time_text = local_time_text();
    *pCryptoRes = connection.signing->Sign(kCryptoTestTypeId, kCentralAddress, text,
                                           static_cast<int32_t>(sizeof text), packet.data(),
                                           &length, uid, time_text.c_str());
    if (*pCryptoRes != 0) return set_text(pDesc, "CryptoSystem error");

    CarrowRecord request, reply;
    request.msg.code = MSG_CRYPTO_TEST;
    request.msg.priority = kTxmsgPriority;
    std::string error;
    // The record goes to kSignedAddress although Sign was given kCentralAddress. The body is set
    // only when the address was accepted.
    int sent = CommServSetMsgToAddress(&request.msg, kSignedAddress) &&
               CommServSetMsgBody(&request.msg, packet.data(), static_cast<uint32_t>(length));
    // Covers a record that could not be built; when sending fails, SendPumped is the one given
    // error to fill.
    if (!sent) error = CommServGetLastError();
    if (sent) sent = SendPumped(&request.msg, &reply.msg, &error);
    if (!sent) return set_text(pDesc, error);
    if (!answered_ok(reply.msg)) return set_text(pDesc, "Test failed");
    *pRes = VARIANT_TRUE;
    return set_text(pDesc, "Test OK");
}
