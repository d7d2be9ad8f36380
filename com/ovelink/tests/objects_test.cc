/*
 * Checks the Objects collection against one fixed list of descriptions, reached by index, through
 * the enumerator, late-bound through IDispatch and from a separate client process. The fixture
 * takes the class factory from the loaded module and makes the collection with it; both are
 * released before the module is unloaded. The client test needs only the base fixture, since it
 * registers the module and leaves the rest to the child process.
 */
#include <sys/wait.h>

#include <vector>

#include "com/ovelink/dabrix.h"
#include "com/ovelink/tests/module_fixture.h"
#include "platform/com/apartment.h"

namespace {

// The catalogue of the module's type library, in the library's order.
const std::vector<std::string> kCatalogue = {
    "MessageAction [ENUM]", "_IConnectionEvents [DISPATCH]", "Connection [COCLASS]",
    "IConnection [DISPATCH]", "ConnectionType [ENUM]", "Sort [ENUM]", "IOnlineEvents [DISPATCH]",
    "_IOnlineEvents [DISPATCH]", "Online [COCLASS]", "IOnline [DISPATCH]", "Objects [COCLASS]",
    "IObjects [DISPATCH]", "_IConnectionDOEvents [DISPATCH]", "ConnectionDO [COCLASS]",
    "IConnectionDO [DISPATCH]", "_IOnlineDOEvents [DISPATCH]", "OnlineDO [COCLASS]",
    "IOnlineDO [DISPATCH]", "OnlinePP [COCLASS]", "OnlinePPData [COCLASS]",
    "_ISchemeEvents [DISPATCH]", "Scheme [COCLASS]", "IScheme [DISPATCH]", "SchemeDO [COCLASS]",
    "CryptoSystemError [ENUM]", "OrderMsgAction [ENUM]", "OrderType [ENUM]",
    "OrderPayCondition [ENUM]", "OrderQuoteOrder [ENUM]", "OrderOrderType [ENUM]",
    "OrderChangeCatalyst [ENUM]", "OrderTypeCatalyst [ENUM]", "OrderCatalyst [ENUM]",
    "OrderAllNon [ENUM]", "OrderAgentPrincipal [ENUM]", "TradeMsgAction [ENUM]",
    "TradeType [ENUM]", "TradeStatus [ENUM]", "TradeAction [ENUM]", "TradeClear [ENUM]",
    "TradeAgentPrincipal [ENUM]", "AssetOutMsgAction [ENUM]", "AssetOutActiveType [ENUM]",
    "QuoteType [ENUM]", "QuotePayCondition [ENUM]", "GMsgTrade [COCLASS]", "IGMsgTrade [DISPATCH]",
    "GMsgTradeSingle [COCLASS]", "IGMsgTradeSingle [DISPATCH]", "GMsgOrder [COCLASS]",
    "IGMsgOrder [DISPATCH]", "GMsgAssetOut [COCLASS]", "IGMsgAssetOut [DISPATCH]",
    "GMsgQuoteS [COCLASS]", "IGMsgQuoteS [DISPATCH]", "GMsgLimit [COCLASS]",
    "IGMsgLimit [DISPATCH]", "GMsgRepoQuotes [COCLASS]", "IGMsgRepoQuotes [DISPATCH]",
};

class ObjectsTest : public ModuleTest {
  protected:
    void SetUp() override {
        ModuleTest::SetUp();
        ASSERT_EQ(S_OK, get_class_object_(&CLSID_Objects, &IID_IClassFactory, factory_.out_void()));
        ASSERT_EQ(S_OK, factory_->CreateInstance(nullptr, IObjects::iid, objects_.out_void()));
    }
    void TearDown() override {
        objects_.reset();
        factory_.reset();
        ModuleTest::TearDown();
    }
    std::string item(int32_t index) {
        Variant v;
        EXPECT_EQ(S_OK, objects_->get_Item(index, v.out()));
        return bstr_to_utf8(v.bstrVal);
    }
    ComPtr<IClassFactory> factory_;
    ComPtr<IObjects> objects_;
};

TEST_F(ObjectsTest, ListsEveryDescriptionInTheLibrarysOrder) {
    int32_t count = 0;
    ASSERT_EQ(S_OK, objects_->get_Count(&count));
    ASSERT_EQ(int32_t(kCatalogue.size()), count);
    // Items count from 1 and the vector from 0: item 3 is kCatalogue[2].
    for (int32_t i = 1; i <= count; ++i) EXPECT_EQ(kCatalogue[i - 1], item(i)) << i;
}

TEST_F(ObjectsTest, ItemBoundsAndNullPointers) {
    int32_t count = 0;
    ASSERT_EQ(S_OK, objects_->get_Count(&count));
    for (int32_t bad : {0, count + 1, -5}) {
        Variant v;
        EXPECT_EQ(E_INVALIDARG, objects_->get_Item(bad, v.out())) << bad;
        // A refused index still sets the result, to a null VT_UNKNOWN, so a client that reads it
        // anyway finds no object.
        EXPECT_EQ(VT_UNKNOWN, v.vt) << bad;
        EXPECT_EQ(nullptr, v.punkVal) << bad;
    }
    EXPECT_EQ(E_POINTER, objects_->get_Count(nullptr));
    EXPECT_EQ(E_POINTER, objects_->get_Item(1, nullptr));
    EXPECT_EQ(E_POINTER, objects_->get__NewEnum(nullptr));
}

TEST_F(ObjectsTest, EnumeratorMatchesItemsAndOutlivesTheCollection) {
    ComPtr<IUnknown> unknown;
    ASSERT_EQ(S_OK, objects_->get__NewEnum(unknown.out()));
    objects_.reset();
    ComPtr<IEnumVARIANT> items = unknown.as<IEnumVARIANT>();
    ASSERT_TRUE(items);
    std::vector<std::string> got;
    Variant v[7];
    uint32_t fetched = 0;
    HRESULT h;
    do {
        // The 59 entries come as eight full batches of 7 with S_OK, then 3 with S_FALSE. Those
        // last 3 count too, so the loop copies what was fetched before it looks at the result.
        h = items->Next(7, v, &fetched);
        for (uint32_t i = 0; i < fetched; ++i) {
            got.push_back(bstr_to_utf8(v[i].bstrVal));
            // Next writes over the slots, so each string is freed before the next batch.
            VariantClear(&v[i]);
        }
    } while (h == S_OK);
    EXPECT_EQ(S_FALSE, h);
    EXPECT_EQ(kCatalogue, got);
    ASSERT_EQ(S_OK, items->Reset());
    // The clone starts at its original's position: after two skipped entries its first is
    // kCatalogue[2]. The fetched count may be null because only one item is asked for.
    ASSERT_EQ(S_OK, items->Skip(2));
    ComPtr<IEnumVARIANT> clone;
    ASSERT_EQ(S_OK, items->Clone(clone.out()));
    ASSERT_EQ(S_OK, clone->Next(1, v, nullptr));
    EXPECT_EQ(kCatalogue[2], bstr_to_utf8(v[0].bstrVal));
}

TEST_F(ObjectsTest, LateBindingAndAggregation) {
    ComPtr<IDispatch> dispatch = objects_.as<IDispatch>();
    ASSERT_TRUE(dispatch);
    char16_t name[] = u"item";
    char16_t* names[] = {name};
    // Starts at a value other than DISPID_VALUE, which is 0, so a lookup that wrote nothing would
    // show.
    DISPID id = 7;
    ASSERT_EQ(S_OK, dispatch->GetIDsOfNames(IID_NULL, names, 1, 0, &id));
    EXPECT_EQ(DISPID_VALUE, id);
    Variant index(std::string_view("3"));  // changed to a long on the way in
    DISPPARAMS args{&index, nullptr, 1, 0};
    Variant result;
    ASSERT_EQ(S_OK, dispatch->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYGET, &args, &result, nullptr, nullptr));
    EXPECT_EQ(kCatalogue[2], bstr_to_utf8(result.bstrVal));
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    // A missing index, an unknown member id and an index of 0 must give three different errors;
    // the last is the same one get_Item returns.
    EXPECT_EQ(DISP_E_PARAMNOTOPTIONAL,
              dispatch->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, result.out(), nullptr, nullptr));
    EXPECT_EQ(DISP_E_MEMBERNOTFOUND,
              dispatch->Invoke(77, IID_NULL, 0, DISPATCH_METHOD, &none, result.out(), nullptr, nullptr));
    Variant zero(int32_t(0));
    DISPPARAMS bad{&zero, nullptr, 1, 0};
    EXPECT_EQ(E_INVALIDARG,
              dispatch->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYGET, &bad, result.out(), nullptr, nullptr));
    ComPtr<ITypeInfo> info;
    ASSERT_EQ(S_OK, dispatch->GetTypeInfo(0, 0, info.out()));
    Bstr help;
    ASSERT_EQ(S_OK, info->GetDocumentation(0x60020000, nullptr, help.out(), nullptr, nullptr));
    EXPECT_EQ("Returns number of items in collection.", help.utf8());

    // Created inside an outer object, the catalogue answers through it.
    ComPtr<IUnknown> inner;
    // COM lets an outer object ask only for IUnknown when it creates an inner one; this pointer
    // controls the inner object's life.
    ASSERT_EQ(S_OK, factory_->CreateInstance(objects_.get(), IID_IUnknown, inner.out_void()));
    ComPtr<IObjects> through = inner.as<IObjects>();
    ASSERT_TRUE(through);
    // The inner object's other interfaces take their identity from the outer, here the first
    // collection, so both sides give the same IUnknown.
    EXPECT_EQ(objects_.as<IUnknown>().get(), through.as<IUnknown>().get());
    // through goes first: its reference is counted on the outer object, and letting go of inner
    // may destroy the object it points to.
    through.reset();
    inner.reset();
}

// Runs the ProgID-only client in its own process and reads what it prints.
TEST_F(ModuleTest, ProgIdClientListsTheCatalogueAndLeavesNothingBehind) {
    // The child inherits MERIDEL_COM_REGISTRY, so it reads the registry file that this call fills.
    ASSERT_EQ(S_OK, register_());
    std::string client_path = build_dir_ + "/ovelink_objects_client";
    const char* client = client_path.c_str();
    int out[2];
    ASSERT_EQ(0, pipe(out));
    pid_t pid = fork();
    ASSERT_NE(-1, pid);
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        execl(client, client, static_cast<char*>(nullptr));
        // Reached only if exec failed. _exit skips the exit handlers copied from the test process,
        // and 127 fails the status check below.
        _exit(127);
    }
    // While the parent holds a write end open, read would never report the end of the output.
    close(out[1]);
    std::string text;
    char buf[4096];
    // Read to the end before waiting: a child blocked on a full pipe would never exit.
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
    close(out[0]);
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << text;
    std::string expected;
    for (const std::string& s : kCatalogue) expected += "item " + s + "\n";
    for (const std::string& s : kCatalogue) expected += "enum " + s + "\n";
    EXPECT_EQ(expected, text);
}

}  // namespace
