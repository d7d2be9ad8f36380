/*
 * Calls the sample object as late-bound clients do: through Invoke with packed VARIANT arguments,
 * by looking up names, through connection points and through its type information. The fixture
 * makes a new sample for each of its tests, so properties and connections do not carry over. Sinks
 * advised on a connection point record what reaches them, and the tests read those records after
 * the call that should have fired. The last test does without the fixture and passes an interface
 * through the global interface table, inside an apartment it sets up itself.
 */
#include <gtest/gtest.h>

#include "platform/com/activation.h"
#include "platform/com/apartment.h"
#include "platform/com/git.h"
#include "platform/com/tests/sample_object.h"

namespace {

Variant i4(int32_t v) { return Variant(v); }
Variant text(const char* s) { return Variant(std::string_view(s)); }
// VT_ERROR with this code is how Automation keeps an argument's position while saying that it was
// omitted.
Variant missing() {
    Variant v;
    v.vt = VT_ERROR;
    v.scode = DISP_E_PARAMNOTFOUND;
    return v;
}

class DispatchTest : public ::testing::Test {
  protected:
    void SetUp() override { sample_ = com_make<CSample, IDispatch>(nullptr, sample_module()); }
    ComPtr<IDispatch> sample_;
};

TEST_F(DispatchTest, InvokeReadsArgumentsInReverseOrderWithOutsAndOptionals) {
    struct Case {
        const char* what;
        std::vector<Variant> args;  // as rgvarg holds them: the last argument first
        // False for the case without arguments, so that its call has an argument count of zero.
        bool pass_sum;
        HRESULT expected;
        const char* result;
        int32_t sum;
    };
    std::vector<Case> cases;
    // With the sum added, rgvarg holds {&sum, 2, 1}. Read from the back, the first operand is 1
    // and the second 2, hence the text 1+2 and not 2+1.
    cases.push_back({"both", {}, true, S_OK, "1+2", 3});
    cases.back().args.push_back(i4(2));
    cases.back().args.push_back(i4(1));
    cases.push_back({"text changed to long", {}, true, S_OK, "40+2", 42});
    cases.back().args.push_back(i4(2));
    cases.back().args.push_back(text("40"));
    // The second operand is passed as missing and takes its default, 100: 5 + 100 = 105.
    cases.push_back({"optional left out", {}, true, S_OK, "5+100", 105});
    cases.back().args.push_back(missing());
    cases.back().args.push_back(i4(5));
    cases.push_back({"bad text", {}, true, DISP_E_TYPEMISMATCH, nullptr, 0});
    cases.back().args.push_back(i4(1));
    cases.back().args.push_back(text("x"));
    cases.push_back({"required left out", {}, false, DISP_E_PARAMNOTOPTIONAL, nullptr, 0});
    for (Case& c : cases) {
        int32_t sum = -1;
        std::vector<VARIANT> args;
        if (c.pass_sum) {
            VARIANT out;
            VariantInit(&out);
            out.vt = VT_I4 | VT_BYREF;
            out.plVal = &sum;
            args.push_back(out);  // the out argument comes last, so first in rgvarg
        }
        // This copies the plain VARIANT, so a text is still owned by c.args, which must stay alive
        // until Invoke returns.
        for (Variant& v : c.args) args.push_back(v);
        DISPPARAMS params{args.data(), nullptr, static_cast<uint32_t>(args.size()), 0};
        Variant result;
        // 99 is no index into these short argument lists, so a position that Invoke did not write
        // shows up in the check.
        uint32_t arg_err = 99;
        EXPECT_EQ(c.expected, sample_->Invoke(6, IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, &arg_err))
            << c.what;
        // The failing cases carry no expected text, and result.bstrVal is not read for them.
        if (c.result) {
            EXPECT_EQ(c.result, bstr_to_utf8(result.bstrVal)) << c.what;
            EXPECT_EQ(c.sum, sum) << c.what;
        }
        if (c.expected == DISP_E_TYPEMISMATCH) {
            // The position is an index into rgvarg, not a place in the declaration. The bad text
            // is the first declared argument, so in {&sum, 1, "x"} it sits at index 3 - 1 = 2.
            EXPECT_EQ(args.size() - 1, arg_err) << c.what;
        }
    }
}

// An optional argument with a default gets it when left out or passed as missing; a typed
// interface argument must be an object that has the interface.
TEST_F(DispatchTest, DefaultsAndTypedInterfaceArguments) {
    struct Case {
        const char* what;
        std::vector<Variant> args;  // as rgvarg holds them: the last argument first
        int32_t expected;
    };
    std::vector<Case> cases;
    // 7 and 3 give 21 while 7 alone gives -7, as a product with a default factor of -1 would.
    cases.push_back({"given", {}, 21});
    cases.back().args.push_back(i4(3));
    cases.back().args.push_back(i4(7));
    cases.push_back({"left out", {}, -7});
    cases.back().args.push_back(i4(7));
    cases.push_back({"passed as missing", {}, -7});
    cases.back().args.push_back(missing());
    cases.back().args.push_back(i4(7));
    for (Case& c : cases) {
        // The two ways of omitting differ in the count: "left out" passes one argument, "passed as
        // missing" passes two.
        DISPPARAMS params{c.args.data(), nullptr, static_cast<uint32_t>(c.args.size()), 0};
        Variant result;
        ASSERT_EQ(S_OK, sample_->Invoke(8, IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr))
            << c.what;
        EXPECT_EQ(c.expected, result.lVal) << c.what;
    }

    // A property put has to name its value argument with DISPID_PROPERTYPUT, so the put calls
    // below pass one argument and one named id.
    DISPID put = DISPID_PROPERTYPUT;
    Variant not_a_sample;
    not_a_sample.vt = VT_DISPATCH;
    // detach hands the new object's reference to the variant; without it the temporary ComPtr
    // would release the object at the end of the statement. An EventSink has IDispatch, so what
    // makes the put fail is the narrower interface the property asks for.
    not_a_sample.pdispVal = com_make<EventSink, IDispatch>().detach();
    DISPPARAMS wrong{&not_a_sample, &put, 1, 1};
    EXPECT_EQ(DISP_E_TYPEMISMATCH, sample_->Invoke(9, IID_NULL, 0, DISPATCH_PROPERTYPUT, &wrong, nullptr, nullptr, nullptr));
    Variant other;
    other.vt = VT_DISPATCH;
    other.pdispVal = com_make<CSample, IDispatch>(nullptr, sample_module()).detach();
    DISPPARAMS right{&other, &put, 1, 1};
    ASSERT_EQ(S_OK, sample_->Invoke(9, IID_NULL, 0, DISPATCH_PROPERTYPUT, &right, nullptr, nullptr, nullptr));
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    Variant got;
    ASSERT_EQ(S_OK, sample_->Invoke(9, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &got, nullptr, nullptr));
    ASSERT_EQ(VT_DISPATCH, got.vt);
    // The temporary takes a reference of its own, and got keeps the one it received from Invoke.
    ComPtr<ISample> typed = ComPtr<IDispatch>(got.pdispVal).as<ISample>();
    EXPECT_TRUE(typed);
    // A null object is accepted, unlike an object that lacks the interface.
    Variant nothing;
    nothing.vt = VT_DISPATCH;
    nothing.pdispVal = nullptr;
    DISPPARAMS clear{&nothing, &put, 1, 1};
    EXPECT_EQ(S_OK, sample_->Invoke(9, IID_NULL, 0, DISPATCH_PROPERTYPUT, &clear, nullptr, nullptr, nullptr));
}

TEST_F(DispatchTest, PropertiesNamesAndErrors) {
    Variant value = text("alpha");
    DISPID put = DISPID_PROPERTYPUT;
    DISPPARAMS put_params{&value, &put, 1, 1};
    ASSERT_EQ(S_OK, sample_->Invoke(1, IID_NULL, 0, DISPATCH_PROPERTYPUT, &put_params, nullptr, nullptr, nullptr));
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    Variant got;
    ASSERT_EQ(S_OK, sample_->Invoke(1, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &got, nullptr, nullptr));
    EXPECT_EQ("alpha", bstr_to_utf8(got.bstrVal));

    char16_t add[] = u"ADD", b[] = u"b", nope[] = u"nope";
    char16_t* names[] = {add, b, nope};
    DISPID ids[3];
    // The first name is a member and the ones after it are its parameters. ADD finds member 6
    // whatever its case, and b gives 1, its position counted from 0. The unknown third name makes
    // the call fail, but the ids found are filled in all the same.
    EXPECT_EQ(DISP_E_UNKNOWNNAME, sample_->GetIDsOfNames(IID_NULL, names, 3, 0, ids));
    EXPECT_EQ(6, ids[0]);
    EXPECT_EQ(1, ids[1]);
    EXPECT_EQ(DISPID_UNKNOWN, ids[2]);

    Variant extra[4] = {i4(1), i4(1), i4(1), i4(1)};
    DISPPARAMS too_many{extra, nullptr, 4, 0};
    EXPECT_EQ(DISP_E_BADPARAMCOUNT, sample_->Invoke(2, IID_NULL, 0, DISPATCH_METHOD, &too_many, nullptr, nullptr, nullptr));
    // The interface id argument of Invoke is reserved and has to be IID_NULL.
    EXPECT_EQ(DISP_E_UNKNOWNINTERFACE,
              sample_->Invoke(2, IID_IUnknown, 0, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr));

    EXCEPINFO excep{};
    // The method's own failure code does not come back from Invoke: the return value says that
    // there was an exception, and the code travels in excep.scode.
    EXPECT_EQ(DISP_E_EXCEPTION, sample_->Invoke(4, IID_NULL, 0, DISPATCH_METHOD, &none, nullptr, &excep, nullptr));
    EXPECT_EQ(E_FAIL, excep.scode);
    EXPECT_EQ("Sample failure", bstr_to_utf8(excep.bstrDescription));
    EXPECT_EQ("Meridel.Sample.1", bstr_to_utf8(excep.bstrSource));
    // The strings in a filled EXCEPINFO belong to the caller.
    SysFreeString(excep.bstrDescription);
    SysFreeString(excep.bstrSource);
    ComPtr<IErrorInfo> left;
    // Taking the error info empties this thread's slot, so nothing left there reaches a later
    // test.
    GetErrorInfo(0, left.out());
}

TEST_F(DispatchTest, ConnectionPointsFireInSlotOrderAndReuseFreedSlots) {
    ComPtr<IConnectionPointContainer> container = sample_.as<IConnectionPointContainer>();
    ComPtr<IConnectionPoint> point;
    // The sinks are handed over as IDispatch, but the point is found under the id of the event
    // interface alone.
    EXPECT_EQ(CONNECT_E_NOCONNECTION, container->FindConnectionPoint(IID_IDispatch, point.out()));
    ASSERT_EQ(S_OK, container->FindConnectionPoint(IID__ISampleEvents, point.out()));

    ComPtr<IDispatch> sinks[3];
    uint32_t cookies[3];
    for (int i = 0; i < 3; ++i) {
        sinks[i] = com_make<EventSink, IDispatch>();
        ASSERT_EQ(S_OK, point->Advise(sinks[i].get(), &cookies[i]));
    }
    // Cookies are slot numbers counted from 1, so three sinks on a fresh object end at 3.
    EXPECT_EQ(1u, cookies[0]);
    EXPECT_EQ(3u, cookies[2]);
    ASSERT_EQ(S_OK, point->Unadvise(cookies[0]));
    // The slot is free by now, so its cookie is as unknown as 77, which was not given out.
    EXPECT_EQ(CONNECT_E_NOCONNECTION, point->Unadvise(cookies[0]));
    EXPECT_EQ(CONNECT_E_NOCONNECTION, point->Unadvise(77));
    uint32_t again = 0;
    ASSERT_EQ(S_OK, point->Advise(sinks[0].get(), &again));
    EXPECT_EQ(cookies[0], again) << "a freed slot is taken first";
    ComPtr<IUnknown> not_a_sink = com_make<CSample, IUnknown>(nullptr, sample_module());
    uint32_t refused = 9;
    // Advise asks the sink for the event interface, which a sample object does not have.
    EXPECT_EQ(CONNECT_E_CANNOTCONNECT, point->Advise(not_a_sink.get(), &refused));

    ComPtr<ISample> sample = sample_.as<ISample>();
    ASSERT_EQ(S_OK, sample->Fire(7));
    for (auto& s : sinks) {
        auto events = static_cast<EventSink*>(s.get())->events();
        // Sink 0 was connected, disconnected and connected again. One event, not two, shows that
        // its first connection is gone.
        ASSERT_EQ(1u, events.size());
        EXPECT_EQ(1, events[0].id);
        EXPECT_EQ("7,fired", events[0].args) << "arguments arrive in declaration order";
    }
    for (uint32_t c : {again, cookies[1], cookies[2]}) EXPECT_EQ(S_OK, point->Unadvise(c));
}

TEST_F(DispatchTest, PropertyPutsNotifyPropertySinks) {
    ComPtr<IConnectionPoint> point;
    ASSERT_EQ(S_OK, sample_.as<IConnectionPointContainer>()->FindConnectionPoint(IID_IPropertyNotifySink, point.out()));
    ComPtr<IPropertyNotifySink> sink = com_make<PropertySink, IPropertyNotifySink>();
    uint32_t cookie = 0;
    ASSERT_EQ(S_OK, point->Advise(sink.get(), &cookie));
    Bstr name{std::string_view("beta")};
    ASSERT_EQ(S_OK, sample_.as<ISample>()->put_Name(name.get()));
    // The setter is called directly and not through Invoke, so the notification comes with the
    // property change itself. It carries the property's id, the 1 used for Name in the Invoke
    // tests.
    EXPECT_EQ(std::vector<DISPID>{1}, static_cast<PropertySink*>(sink.get())->changed);
    EXPECT_EQ(S_OK, point->Unadvise(cookie));
}

// Words that carry addresses are pointer-sized end to end: through Invoke and through a proxy.
TEST_F(DispatchTest, PointerSizedWordsKeepTheirHighBits) {
    // The value needs 47 bits. Cut to 32 anywhere on the way, it would come back as 0x345678F0.
    const int64_t word = int64_t(0x00007F12345678F0);
    Variant in;
    in.vt = VT_I8;
    in.llVal = word;
    DISPPARAMS params{&in, nullptr, 1, 0};
    Variant result;
    ASSERT_EQ(S_OK, sample_->Invoke(7, IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr));
    // The type is checked as well as the value, since a result of another type would be read
    // through the wrong member of the union.
    EXPECT_EQ(VT_I8, result.vt);
    EXPECT_EQ(word, result.llVal);
    ComPtr<ITypeInfo> info;
    ASSERT_EQ(S_OK, sample_->GetTypeInfo(0, 0, info.out()));
    Bstr name;
    ASSERT_EQ(S_OK, info->GetDocumentation(7, name.out(), nullptr, nullptr, nullptr));
    // Ties the bare id 7 in the call above to the method it reaches.
    EXPECT_EQ("Echo", name.utf8());
}

// A client finds a class's default and source interfaces from the object's own type information:
// its interface's library, the coclass of the class id, and the coclass's implemented types.
TEST_F(DispatchTest, CoclassNamesItsDefaultAndSourceInterfaces) {
    ComPtr<ITypeInfo> info;
    ASSERT_EQ(S_OK, sample_->GetTypeInfo(0, 0, info.out()));
    ComPtr<ITypeLib> lib;
    ASSERT_EQ(S_OK, info->GetContainingTypeLib(lib.out(), nullptr));
    ComPtr<ITypeInfo> coclass;
    ASSERT_EQ(S_OK, lib->GetTypeInfoOfGuid(make_guid("8C1E0001-0000-4000-8000-000000000003"), coclass.out()));
    TYPEATTR* attr = nullptr;
    ASSERT_EQ(S_OK, coclass->GetTypeAttr(&attr));
    ASSERT_EQ(2, attr->cImplTypes);
    // The attributes are owned by the type info that gave them, so they go back to coclass, after
    // the last use of attr.
    coclass->ReleaseTypeAttr(attr);
    struct Expected {
        int32_t flags;
        const char* name;
    } expected[] = {{IMPLTYPEFLAG_FDEFAULT, "ISample"}, {IMPLTYPEFLAG_FSOURCE, "_ISampleEvents"}};
    for (uint32_t i = 0; i < 2; ++i) {
        int32_t flags = -1;
        ASSERT_EQ(S_OK, coclass->GetImplTypeFlags(i, &flags));
        EXPECT_EQ(expected[i].flags, flags) << i;
        HREFTYPE ref = 0;
        // The reference handle has meaning only for the type info that issued it, so coclass is
        // also the one asked to resolve it.
        ASSERT_EQ(S_OK, coclass->GetRefTypeOfImplType(i, &ref));
        ComPtr<ITypeInfo> implemented;
        ASSERT_EQ(S_OK, coclass->GetRefTypeInfo(ref, implemented.out()));
        Bstr name;
        // DISPID_UNKNOWN asks for the name of the type itself and not of one of its members.
        ASSERT_EQ(S_OK, implemented->GetDocumentation(DISPID_UNKNOWN, name.out(), nullptr, nullptr, nullptr));
        EXPECT_EQ(expected[i].name, name.utf8());
    }
    HREFTYPE ref = 0;
    int32_t flags = 0;
    // Index 2 is the first one past the two implemented types, which count from 0.
    EXPECT_EQ(TYPE_E_ELEMENTNOTFOUND, coclass->GetRefTypeOfImplType(2, &ref));
    EXPECT_EQ(TYPE_E_ELEMENTNOTFOUND, coclass->GetImplTypeFlags(2, &flags));
    EXPECT_EQ(TYPE_E_ELEMENTNOTFOUND, info->GetImplTypeFlags(0, &flags)) << "an interface implements nothing";
}

TEST(GlobalInterfaceTable, SameApartmentGetsTheObjectAndCookiesAreIds) {
    CoInitialize(nullptr);
    {
        // The block ends before CoUninitialize, so the pointers in it are released while the
        // apartment still exists.
        ComPtr<IGlobalInterfaceTable> git;
        ASSERT_EQ(S_OK, CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER,
                                         IGlobalInterfaceTable::iid, git.out_void()));
        ComPtr<ISample> sample = com_make<CSample, ISample>(nullptr, sample_module());
        uint32_t cookie = 0;
        ASSERT_EQ(S_OK, git->RegisterInterfaceInGlobal(sample.get(), ISample::iid, &cookie));
        EXPECT_NE(0u, cookie);
        EXPECT_LT(cookie, 0x10000u) << "a table id, not an address";
        ComPtr<ISample> back;
        ASSERT_EQ(S_OK, git->GetInterfaceFromGlobal(cookie, ISample::iid, back.out_void()));
        EXPECT_EQ(sample.get(), back.get());
        EXPECT_EQ(S_OK, git->RevokeInterfaceFromGlobal(cookie));
        // Revoking ends the cookie for good: a second revoke and a lookup are both refused.
        EXPECT_EQ(E_INVALIDARG, git->RevokeInterfaceFromGlobal(cookie));
        EXPECT_EQ(E_INVALIDARG, git->GetInterfaceFromGlobal(cookie, ISample::iid, back.out_void()));
    }
    CoUninitialize();
}

}  // namespace
