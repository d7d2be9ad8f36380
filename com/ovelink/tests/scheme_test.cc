// Scheme on a real site: the Connection opens the library, a data server played by a Carrow
// endpoint of the test (testing/fake_ds.h) answers the scheme request with the bodies of the
// cases, and every connected sink receives FoundTable, FoundColumn and SchemeCompleted in the
// scheme's order before GetScheme returns; without a scheme one Error event.
#include <thread>

#include "com/ovelink/tests/scheme_fixture.h"
#include "platform/com/errorinfo.h"

namespace {

// A sink whose every call fails: the walk goes on past it.
class FailingSink final : public IDispatch, public ComObjectRoot {
  public:
    static constexpr bool aggregatable = false;
    COM_DELEGATING_UNKNOWN
    std::atomic<int> calls{0};
    // Event delivery needs Invoke alone, so the type queries are declined.
    HRESULT GetTypeInfoCount(uint32_t*) override { return E_NOTIMPL; }
    HRESULT GetTypeInfo(uint32_t, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(const IID&, char16_t**, uint32_t, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID, const IID&, LCID, uint16_t, DISPPARAMS*, VARIANT*, EXCEPINFO*, uint32_t*) override {
        // Counted before failing, so that the test can compare the calls with the events of the
        // walk.
        ++calls;
        return DISP_E_EXCEPTION;
    }

  protected:
    std::span<const InterfaceEntry> interface_table() override {
        static const InterfaceEntry table[] = {
            com_entry<FailingSink, IDispatch>(),
            {&IID__ISchemeEvents, [](ComObjectRoot* o) -> IUnknown* {
                 // The events interface is a plain dispatch interface, so asking for it yields the
                 // IDispatch pointer. The cast goes down to FailingSink first because the root and
                 // IDispatch are separate bases at different addresses.
                 return static_cast<IDispatch*>(static_cast<FailingSink*>(o));
             }}};
        return table;
    }
};

using SchemeTest = SchemeSiteTest;

TEST_F(SchemeTest, InterfacesAndTheMembersItDoesNotOffer) {
    ComPtr<IScheme> scheme = create<IScheme>(CLSID_Scheme);
    ASSERT_TRUE(scheme);
    for (const IID* iid : {&IID_IDispatch, &IID_ISupportErrorInfo, &IID_IConnectionPointContainer}) {
        ComPtr<IUnknown> other;
        EXPECT_EQ(S_OK, scheme->QueryInterface(*iid, other.out_void()));
    }
    ComPtr<ISupportErrorInfo> errors = scheme.as<ISupportErrorInfo>();
    EXPECT_EQ(S_OK, errors->InterfaceSupportsErrorInfo(IID_IScheme));
    // A success code too, hence the comparison with the exact value.
    EXPECT_EQ(S_FALSE, errors->InterfaceSupportsErrorInfo(IID_IDispatch));

    VARIANT_BOOL result = VARIANT_TRUE;
    EXPECT_EQ(E_NOTIMPL, scheme->Open(&result));
    EXPECT_EQ(VARIANT_FALSE, result);
    // A value that is neither of the two booleans, so that any write would show.
    result = 7;
    EXPECT_EQ(E_NOTIMPL, scheme->Close(&result));
    EXPECT_EQ(7, result) << "Close leaves its result untouched";

    ComPtr<IClassFactory> factory;
    ASSERT_EQ(S_OK, get_class_object_(&CLSID_Scheme, &IID_IClassFactory, factory.out_void()));
    ComPtr<IUnknown> inner;
    // The outer object is given and IUnknown is asked for, as aggregation demands, so nothing but
    // the aggregation itself is left to refuse.
    EXPECT_EQ(CLASS_E_NOAGGREGATION, factory->CreateInstance(scheme.get(), IID_IUnknown, inner.out_void()));
}

// Before the Connection opened the library there is no scheme: one Error event and false.
TEST_F(SchemeTest, WithoutAConnectionOneErrorEvent) {
    ComPtr<IScheme> scheme = create<IScheme>(CLSID_Scheme);
    SchemeSink* sink = advise<SchemeSink>(scheme.get(), IID__ISchemeEvents);
    VARIANT_BOOL read = VARIANT_TRUE;
    EXPECT_EQ(S_OK, scheme->GetScheme(&read));
    EXPECT_EQ(VARIANT_FALSE, read);
    // The error stands alone: no completion follows it.
    EXPECT_EQ(std::vector<std::string>{"110:0"}, sequence(sink));
}

// The steps depend on their order: the two-thread part reads the scheme that the last case left on
// the data server, and the server is stopped last because nothing can be read afterwards.
TEST_F(SchemeTest, EventsFollowTheSchemeInOrder) {
    ASSERT_NO_FATAL_FAILURE(open_connection());
    // Has to come back uncut in the table's own event and in those of both its columns.
    const std::string long_name(63, 'N');
    struct Case {
        const char* what;
        std::function<void(CommServMsg*)> body;
        std::vector<std::string> events;
    } cases[] = {
        {"no tables: the completion alone",
         [](CommServMsg* m) { CommServMsgCompose(m, "44", 80, 0); },
         {"100:0"}},
        {"a table without columns, a name that fills its field, a text of the code page",
         [&](CommServMsg* m) {
             // Three tables with 0, 2 and 1 columns: 3 table events, 3 column events and the
             // completion make the 7 lines expected below.
             CommServMsgCompose(m, "44", 80, 3);
             CommServMsgCompose(m, "c4", "Empty", 0);
             CommServMsgCompose(m, "c4", long_name.c_str(), 2);
             CommServMsgCompose(m, "cc", "id", "u4");
             CommServMsgCompose(m, "cc", "price", "d12.2");
             CommServMsgCompose(m, "c4", "Firm", 1);
             // Three bytes of a one-byte code page; the expected event has the same name as UTF-8,
             // two bytes to a character.
             CommServMsgCompose(m, "cc", "\xCF\xF0\xE8", "c10");
         },
         {"101:0,Empty", "101:0," + long_name, "102:0," + long_name + ",id,u4",
          "102:0," + long_name + ",price,d12.2", "101:0,Firm", "102:0,Firm,\xD0\x9F\xD1\x80\xD0\xB8,c10", "100:0"}},
    };
    for (const Case& c : cases) {
        ds_->SetScheme(c.body);
        // A new object and new sinks for each case, since sinks gather events and would still hold
        // those of the case before.
        ComPtr<IScheme> scheme = create<IScheme>(CLSID_Scheme);
        // The failing sink takes the first slot: the sink after it still receives everything.
        ComPtr<IDispatch> failing = com_make<FailingSink, IDispatch>();
        ComPtr<IConnectionPoint> point;
        ASSERT_EQ(S_OK, scheme.as<IConnectionPointContainer>()->FindConnectionPoint(IID__ISchemeEvents, point.out()));
        uint32_t cookie = 0;
        // Connected by hand, because this sink is not of the type the advise helper makes; the
        // cookie is needed to disconnect it below.
        ASSERT_EQ(S_OK, point->Advise(failing.get(), &cookie));
        SchemeSink* first = advise<SchemeSink>(scheme.get(), IID__ISchemeEvents);
        SchemeSink* second = advise<SchemeSink>(scheme.get(), IID__ISchemeEvents);
        VARIANT_BOOL read = VARIANT_FALSE;
        EXPECT_EQ(S_OK, scheme->GetScheme(&read)) << c.what;
        // The walk counts as read although one sink refused every event.
        EXPECT_EQ(VARIANT_TRUE, read) << c.what;
        EXPECT_EQ(c.events, sequence(first)) << c.what;
        EXPECT_EQ(c.events, sequence(second)) << c.what;
        // One call for each event, 1 in the first case and 7 in the second: a failed delivery is
        // neither repeated nor a reason to drop the sink for the rest of the walk.
        EXPECT_EQ(static_cast<int>(c.events.size()), static_cast<FailingSink*>(failing.get())->calls.load())
            << c.what;
        for (const SchemeSink::Event& e : first->events()) EXPECT_EQ(thread_number(), e.thread) << c.what;
        point->Unadvise(cookie);
    }

    // A walk on another thread beside this one's: each object's sink receives its own walk.
    ComPtr<IScheme> here = create<IScheme>(CLSID_Scheme);
    SchemeSink* here_sink = advise<SchemeSink>(here.get(), IID__ISchemeEvents);
    // Set by the other thread and read only after the join. By then that thread's scheme is
    // released, so the sink has to outlive the object it was connected to.
    SchemeSink* there_sink = nullptr;
    std::thread there([&] {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        {
            // The inner block releases the scheme before CoUninitialize; a COM pointer must not
            // outlive its thread's COM.
            ComPtr<IScheme> scheme = create<IScheme>(CLSID_Scheme);
            there_sink = advise<SchemeSink>(scheme.get(), IID__ISchemeEvents);
            VARIANT_BOOL read = VARIANT_FALSE;
            EXPECT_EQ(S_OK, scheme->GetScheme(&read));
            EXPECT_EQ(VARIANT_TRUE, read);
        }
        CoUninitialize();
    });
    VARIANT_BOOL read = VARIANT_FALSE;
    EXPECT_EQ(S_OK, here->GetScheme(&read));
    // Joined before any check of the results, as a failed ASSERT would otherwise return with the
    // thread still running, and destroying a running std::thread ends the process.
    there.join();
    EXPECT_EQ(VARIANT_TRUE, read);
    EXPECT_EQ(cases[1].events, sequence(here_sink));
    // Stays null if the thread never got as far as connecting its sink; the next line would then
    // read through a null pointer.
    ASSERT_NE(nullptr, there_sink);
    EXPECT_EQ(cases[1].events, sequence(there_sink));

    // The data server gone: no scheme.
    ds_->Stop();
    // The Connection object is still there, yet the outcome is the same as without one: S_OK,
    // false and a single Error event.
    ComPtr<IScheme> scheme = create<IScheme>(CLSID_Scheme);
    SchemeSink* sink = advise<SchemeSink>(scheme.get(), IID__ISchemeEvents);
    EXPECT_EQ(S_OK, scheme->GetScheme(&read));
    // The variable still held true from the walk above, so false was written by this call.
    EXPECT_EQ(VARIANT_FALSE, read);
    EXPECT_EQ(std::vector<std::string>{"110:0"}, sequence(sink));
}

}  // namespace
