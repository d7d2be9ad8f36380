// The Connection on a real site: its login from the INI file, the library's events fired on its
// apartment with their words, the time delta, and the callback member that takes only tokens.
#include <ctime>

#include "client/vesk/vesk.h"
#include "com/ovelink/tests/connection_fixture.h"
#include "platform/com/errorinfo.h"
#include "platform/com/token_table.h"
#include "testing/carrow_recorder.h"

namespace {

using namespace carrow_testing;

class ConnectionTest : public SiteModuleTest {
  protected:
    void SetUp() override {
        SiteModuleTest::SetUp();
        connection_ = create<IConnection>(CLSID_Connection);
        ASSERT_TRUE(connection_);
        sink_ = advise<ConnectionSink>(connection_.get(), IID__IConnectionEvents);
    }
    void TearDown() override {
        VARIANT_BOOL closed;
        if (connection_) connection_->Close(&closed);
        connection_.reset();
        CommServClose();
        SiteModuleTest::TearDown();
    }
    HRESULT open(const std::string& ini, const char* user, const char* password, VARIANT_BOOL* result) {
        Bstr file(ini), name{std::string_view(user)}, pass{std::string_view(password)};
        return connection_->Open(file.get(), name.get(), pass.get(), nullptr, result);
    }
    // The error information the last call left on the thread, as "source: description".
    static std::string taken_error() {
        ComPtr<IErrorInfo> error;
        if (GetErrorInfo(0, error.out()) != S_OK) return "(none)";
        Bstr description, source;
        error->GetDescription(description.out());
        error->GetSource(source.out());
        return source.utf8() + ": " + description.utf8();
    }
    // Calls ConnectionCallback late-bound, as any automation client can.
    HRESULT callback(uint32_t type, int32_t params) {
        ComPtr<IDispatch> dispatch = connection_.as<IDispatch>();
        Variant args[2];
        args[0].vt = VT_I4, args[0].lVal = params;  // the last argument first
        args[1].vt = VT_UI4, args[1].ulVal = type;
        DISPPARAMS call{args, nullptr, 2, 0};
        return dispatch->Invoke(201, IID_NULL, 0, DISPATCH_METHOD, &call, nullptr, nullptr, nullptr);
    }

    ComPtr<IConnection> connection_;
    ConnectionSink* sink_ = nullptr;
};

TEST_F(ConnectionTest, PropertiesAndAMissingIniFile) {
    Bstr name(std::string_view("A@FIRM")), secret(std::string_view("secret"));
    ASSERT_EQ(S_OK, connection_->put_Username(name.get()));
    ASSERT_EQ(S_OK, connection_->put_Password(secret.get()));
    ASSERT_EQ(S_OK, connection_->put_ExtraPassword(secret.get()));
    Bstr got;
    ASSERT_EQ(S_OK, connection_->get_Username(got.out()));
    EXPECT_EQ("A@FIRM", got.utf8());
    for (auto get : {&IConnection::get_Password, &IConnection::get_ExtraPassword}) {
        ASSERT_EQ(S_OK, (connection_.get()->*get)(got.out()));
        EXPECT_EQ("", got.utf8()) << "a password is never read back";
    }

    // The Connection is the process's one object: what an earlier test stored stays.
    ASSERT_EQ(S_OK, connection_->put_IniFile(nullptr));
    VARIANT_BOOL result = VARIANT_TRUE;
    EXPECT_EQ(E_FAIL, connection_->Open(nullptr, nullptr, nullptr, nullptr, &result));
    EXPECT_EQ(VARIANT_FALSE, result);
    EXPECT_EQ("Dabrix.Connection: Property Value is Empty", taken_error());
}

// The INI file names another login, the client sets its own: the client's name stays and the
// INI file's stored password is used. The library's events then arrive on the creating
// apartment's thread with their words; the notification's text address is not passed on.
TEST_F(ConnectionTest, OpensFromTheIniFileAndFiresTheLibrarysEventsOnItsApartment) {
    const std::string ini = client_ini("E@FIRM", "A@FIRM");
    VARIANT_BOOL result = VARIANT_FALSE;
    ASSERT_EQ(S_OK, open(ini, "A@FIRM", "", &result));
    EXPECT_EQ(VARIANT_TRUE, result);
    ASSERT_TRUE(pump_until([&] { return !sink_->args_of(kLoginOk).empty() && !sink_->args_of(kPing).empty(); }));
    EXPECT_EQ(std::vector<std::string>{"0"}, sink_->args_of(kLoginOk));
    for (const std::string& id : sink_->args_of(kNetIntegrityOk)) EXPECT_EQ("0", id);
    for (const ConnectionSink::Event& e : sink_->events()) EXPECT_EQ(thread_number(), e.thread) << e.id;

    // A second Open does nothing.
    result = VARIANT_TRUE;
    EXPECT_EQ(S_OK, open(ini, "B@FIRM", "x", &result));
    EXPECT_EQ(VARIANT_FALSE, result);

    // The central node's time, 30 seconds ahead, from a trusted forwarder (ROOT is in InfoSrc).
    ASSERT_NO_FATAL_FAILURE(login_recording(site_));
    const time_t ahead = time(nullptr) + 30;
    tm local{};
    localtime_r(&ahead, &local);
    CarrowRecord sync;
    sync.msg.code = 0x8324;
    CommServSetMsgToAddress(&sync.msg, "A@FIRM.online");
    CommServMsgCompose(&sync.msg, "211111", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                       local.tm_hour, local.tm_min, local.tm_sec);
    ASSERT_EQ(1, CommServPostMsg(&sync.msg)) << CommServGetLastError();
    ASSERT_TRUE(pump_until([&] { return !sink_->args_of(kWatchdogTimeSynch).empty(); }));
    EXPECT_EQ(std::vector<std::string>{"0"}, sink_->args_of(kWatchdogTimeSynch));
    int32_t delta = 0;
    ASSERT_EQ(S_OK, connection_->GetTimeDelta(&delta));
    EXPECT_NEAR(30, delta, 1);

    EXPECT_EQ(S_OK, connection_->Close(&result));
    EXPECT_EQ(VARIANT_TRUE, result);
    EXPECT_EQ(S_OK, connection_->Close(&result));
    EXPECT_EQ(VARIANT_FALSE, result);
}

// ConnectionCallback is public: it acts only on the data words registered for the call that is
// running, so a number made up by a client (an address, a stale token) reaches nothing.
TEST_F(ConnectionTest, CallbackMemberTakesOnlyLiveTokensAndFiresTheEventsWithTheirWords) {
    for (const ConnectionEventCase& c : kConnectionEventCases) {
        const uintptr_t words[] = {c.first, 0};
        const int before = sink_->count.load();
        {
            ComTokenScope scope(words);
            ASSERT_EQ(S_OK, callback(c.event, scope.token())) << c.event;
        }
        ASSERT_EQ(before + 1, sink_->count.load()) << c.event;
        const ConnectionSink::Event last = sink_->events().back();
        EXPECT_EQ(c.fired, last.id) << c.event;
        EXPECT_EQ(c.args, last.args) << c.event;
    }

    const uintptr_t words[] = {1, 0};
    int32_t stale = 0;
    {
        ComTokenScope scope(words);
        stale = scope.token();
    }
    const int before = sink_->count.load();
    for (int32_t made_up : {stale, 0, -1, static_cast<int32_t>(reinterpret_cast<uintptr_t>(words))}) {
        EXPECT_EQ(E_INVALIDARG, callback(VESK_EV_PING, made_up)) << made_up;
    }
    EXPECT_EQ(before, sink_->count.load());

    // The time event stores the central node's time minus the local time.
    const time_t behind = time(nullptr) - 90;
    tm local{};
    localtime_r(&behind, &local);
    const SYSTEMTIME given{static_cast<uint16_t>(local.tm_year + 1900), static_cast<uint16_t>(local.tm_mon + 1), 0,
                           static_cast<uint16_t>(local.tm_mday), static_cast<uint16_t>(local.tm_hour),
                           static_cast<uint16_t>(local.tm_min), static_cast<uint16_t>(local.tm_sec), 0};
    const uintptr_t time_words[] = {reinterpret_cast<uintptr_t>(&given), 0};
    {
        ComTokenScope scope(time_words);
        ASSERT_EQ(S_OK, callback(VESK_EV_TIME_SYNCH, scope.token()));
    }
    int32_t delta = 0;
    ASSERT_EQ(S_OK, connection_->GetTimeDelta(&delta));
    EXPECT_NEAR(-90, delta, 1);
}

// A refused login fails the Open with the network's reason and closes the library again; the
// next Open starts afresh.
TEST_F(ConnectionTest, AFailedLoginClosesTheLibraryAndALaterOpenWorks) {
    const std::string ini = client_ini("A@FIRM", "B@FIRM");
    VARIANT_BOOL result = VARIANT_TRUE;
    EXPECT_EQ(E_FAIL, open(ini, "A@FIRM", "pw-wrong", &result));
    EXPECT_EQ(VARIANT_FALSE, result);
    EXPECT_EQ("Dabrix.Connection: the network refused login 'A@FIRM': wrong name or password",
              taken_error());
    ASSERT_EQ(S_OK, open(ini, "", Site::password("A@FIRM").c_str(), &result));
    EXPECT_EQ(VARIANT_TRUE, result);
    ASSERT_TRUE(pump_until([&] { return !sink_->args_of(kPing).empty(); }));
}

// No password anywhere: the network takes no connection without a login, so the Open fails and
// says why (it used to fail without a text).
TEST_F(ConnectionTest, AnOpenWithoutAPasswordSaysWhyItFails) {
    const std::string ini = site_.dir() + "/no_password.ini";
    {
        std::ifstream in(site_.ini());
        std::ofstream out(ini);
        out << in.rdbuf() << "[APPLICATION]\nNAME=A@FIRM\n";
    }
    ASSERT_EQ(S_OK, connection_->put_Password(nullptr));
    VARIANT_BOOL result = VARIANT_TRUE;
    EXPECT_EQ(E_FAIL, open(ini, "", "", &result));
    EXPECT_EQ(VARIANT_FALSE, result);
    EXPECT_EQ("Dabrix.Connection: No password for the login: set the Password property or PASSWORD "
              "in [APPLICATION] of the INI file",
              taken_error());
    // With the password the same Open works.
    ASSERT_EQ(S_OK, open(ini, "", Site::password("A@FIRM").c_str(), &result));
    EXPECT_EQ(VARIANT_TRUE, result);
}

// A stored password that does not decode on this machine fails the Open, naming the key and the
// command that stores it again.
TEST_F(ConnectionTest, AStoredPasswordThatDoesNotDecodeSaysWhichAndHowToMend) {
    const std::string ini = site_.dir() + "/foreign_password.ini";
    {
        std::ifstream in(site_.ini());
        std::ofstream out(ini);
        out << in.rdbuf() << "[APPLICATION]\nNAME=A@FIRM\nPASSWORD=@00112233445566\n";
    }
    ASSERT_EQ(S_OK, connection_->put_Password(nullptr));
    VARIANT_BOOL result = VARIANT_TRUE;
    EXPECT_EQ(E_FAIL, open(ini, "", "", &result));
    EXPECT_EQ(VARIANT_FALSE, result);
    EXPECT_EQ("Dabrix.Connection: the stored PASSWORD of [APPLICATION] in " + ini +
                  " does not decode on this machine (stored on another machine, or before this "
                  "one changed): store it again with kvxpwd " + ini + " PASSWORD",
              taken_error());
}

// The deployment's extra password is a setting: sent only when the setting is there and neither
// the client nor the INI file gives one.
TEST_F(ConnectionTest, ExtraPasswordComesFromTheSettingOnly) {
    site_.set_extra_password("C@FIRM", "XYZ");
    const std::string ini = client_ini("C@FIRM", "C@FIRM");
    ASSERT_EQ(S_OK, connection_->put_Username(nullptr));
    ASSERT_EQ(S_OK, connection_->put_Password(nullptr));
    ASSERT_EQ(S_OK, connection_->put_ExtraPassword(nullptr));
    unsetenv("DABRIX_EXTRA_PASSWORD");
    VARIANT_BOOL result = VARIANT_TRUE;
    EXPECT_EQ(E_FAIL, open(ini, "", "", &result)) << "no extra password without the setting";
    setenv("DABRIX_EXTRA_PASSWORD", "XYZ", 1);
    EXPECT_EQ(S_OK, open(ini, "", "", &result));
    unsetenv("DABRIX_EXTRA_PASSWORD");
    EXPECT_EQ(VARIANT_TRUE, result);
}

}  // namespace
