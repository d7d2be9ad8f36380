/*
 * Tests the module's registration, its class objects and the text form of the registry they rely
 * on. A table of classes drives the main check: expected_for turns a row into the full set of keys
 * and values that row should produce, entries_under flattens what the registry really holds into
 * the same form, and the two sets are compared whole. The tests take a registry snapshot only
 * after registering or unregistering, since a snapshot shows the state at the time it was read.
 * Other tests cover ProgID lookup, unloading, failing files and parsing.
 */
#include <map>
#include <set>

#include "com/ovelink/dabrix.h"
#include "com/ovelink/tests/module_fixture.h"

namespace {

// The class table of the module, as a registry reader expects it.
struct ClassRow {
    // Used only to label failures. It may differ from the ProgID, as GMsgTrade and Dabrix.MsgTrade
    // do, so no expected entry may be built from it.
    const char* coclass;
    const char* clsid;
    const char* progid;
    const char* threading;
    // Selects the expected entries: a page gets the fewest, a plain class adds its ProgID and type
    // library links, and a control adds further keys on top of those.
    enum { plain, control, page } kind;
    // Read only for controls, where it becomes the number after the module path in
    // ToolboxBitmap32; the other rows hold 0.
    int bitmap;
};
// Each ProgID must start with "Dabrix.", because expected_for cuts off exactly those seven
// characters to get the description.
const ClassRow kClasses[] = {
    {"Connection", "{A84A227A-1982-11D3-A3EB-00A0C94BC2FE}", "Dabrix.Connection", "Apartment", ClassRow::plain, 0},
    {"Online", "{D3025E54-0C3D-11D3-A3E9-00A0C94BC2FE}", "Dabrix.Online", "Apartment", ClassRow::plain, 0},
    {"Objects", "{C31994A0-0556-41F7-9606-962D252800AD}", "Dabrix.Objects", "Both", ClassRow::plain, 0},
    {"ConnectionDO", "{6D603792-7DD0-4D8D-B353-20EE612565E1}", "Dabrix.ConnectionDO", "Apartment", ClassRow::control, 129},
    {"OnlineDO", "{E7DC2B9A-7A3C-11D3-A404-005056C57A44}", "Dabrix.OnlineDO", "Apartment", ClassRow::control, 107},
    {"OnlinePP", "{C18BB2A9-808B-11D3-A404-005056C57A44}", "Dabrix.OnlinePP", "Apartment", ClassRow::page, 0},
    {"OnlinePPData", "{91441A9F-8D24-11D3-A408-00A0C94BC2FE}", "Dabrix.OnlinePPData", "Apartment", ClassRow::page, 0},
    {"Scheme", "{2A87C134-1A4E-11D3-A3EB-00A0C94BC2FE}", "Dabrix.Scheme", "Both", ClassRow::plain, 0},
    {"SchemeDO", "{4AF0337A-295A-4E63-8A09-7A0D70B4D29E}", "Dabrix.SchemeDO", "Apartment", ClassRow::control, 238},
    {"GMsgTrade", "{D7199481-6088-4767-B31D-B93B0AF80ED6}", "Dabrix.MsgTrade", "Apartment", ClassRow::plain, 0},
    {"GMsgTradeSingle", "{EBB82978-07B3-4726-B2FE-A7E5D02C1E62}", "Dabrix.MsgTradeSingle", "Apartment", ClassRow::plain, 0},
    {"GMsgOrder", "{7E726DC9-4884-4AA3-BBF9-380033203F29}", "Dabrix.MsgOrder", "Apartment", ClassRow::plain, 0},
    {"GMsgAssetOut", "{340E32EA-09B2-4E0D-8B79-F5AFF07DFF78}", "Dabrix.MsgAssetOut", "Apartment", ClassRow::plain, 0},
    {"GMsgQuoteS", "{8669051E-FD7F-4F8B-AC31-AB30294F2DB2}", "Dabrix.MsgQuoteS", "Apartment", ClassRow::plain, 0},
    {"GMsgLimit", "{3B7DA484-2527-42E8-870D-AB990124DBCC}", "Dabrix.MsgLimit", "Apartment", ClassRow::plain, 0},
    {"GMsgRepoQuotes", "{701B66B4-1C60-4737-BC5D-4EFB4E0C2FCA}", "Dabrix.MsgRepoQuotes", "Apartment", ClassRow::plain, 0},
};
// Serves both as the TypeLib value of the class keys and as the name of the library's own key
// under TypeLib.
const char* kLibid = "{D3025E45-0C3D-11D3-A3E9-00A0C94BC2FE}";

// Every key and value under a root, as "key|name=value" ("key|" for a key alone).
using Entries = std::set<std::string>;
Entries entries_under(const Registry& r, const std::string& root) {
    Entries out;
    CaseInsensitiveLess less;
    for (const auto& [key, values] : r.keys()) {
        // Two strings are equal without regard to case when neither is less than the other. The
        // key must then end or go on with a backslash, so "Dabrix.Online" takes
        // "Dabrix.Online\CLSID" but neither "Dabrix.OnlineDO" nor "Dabrix.Online.1".
        bool under = key.size() >= root.size() && !less(key.substr(0, root.size()), root) &&
                     !less(root, key.substr(0, root.size())) &&
                     (key.size() == root.size() || key[root.size()] == '\\');
        if (!under) continue;
        out.insert(key + "|");
        for (const auto& [name, value] : values) out.insert(key + "|" + name + "=" + value);
    }
    return out;
}

// Builds the entries in the notation of entries_under: a trailing "|" is the key itself and "|="
// its unnamed value. For Dabrix.MsgTrade the description is "MsgTrade Class" and the versioned
// name "Dabrix.MsgTrade.1".
Entries expected_for(const ClassRow& c, const std::string& module) {
    std::string description = std::string(c.progid).substr(7) + " Class";
    std::string versioned = std::string(c.progid) + ".1";
    std::string key = std::string("CLSID\\") + c.clsid;
    Entries e = {
        versioned + "|", versioned + "|=" + description, versioned + "\\CLSID|",
        versioned + "\\CLSID|=" + c.clsid, std::string(c.progid) + "|",
        std::string(c.progid) + "|=" + description, std::string(c.progid) + "\\CLSID|",
        std::string(c.progid) + "\\CLSID|=" + c.clsid, std::string(c.progid) + "\\CurVer|",
        std::string(c.progid) + "\\CurVer|=" + versioned, key + "|", key + "|=" + description,
        key + "\\Programmable|", key + "\\InprocServer32|", key + "\\InprocServer32|=" + module,
        key + "\\InprocServer32|ThreadingModel=" + c.threading,
    };
    // A page's class key leads back neither to a ProgID nor to the type library, although its
    // ProgID keys above do exist.
    if (c.kind != ClassRow::page) {
        e.insert({key + "\\ProgID|", key + "\\ProgID|=" + versioned, key + "\\VersionIndependentProgID|",
                  key + "\\VersionIndependentProgID|=" + c.progid, key + "\\TypeLib|",
                  key + "\\TypeLib|=" + kLibid});
    }
    if (c.kind == ClassRow::control) {
        std::string bitmap = module + ", " + std::to_string(c.bitmap);
        // Insertable is expected twice, under the versioned ProgID and under the class key.
        e.insert({versioned + "\\Insertable|", key + "\\Control|", key + "\\Insertable|",
                  key + "\\ToolboxBitmap32|", key + "\\ToolboxBitmap32|=" + bitmap, key + "\\MiscStatus|",
                  key + "\\MiscStatus|=0", key + "\\MiscStatus\\1|", key + "\\MiscStatus\\1|=132497",
                  key + "\\Version|", key + "\\Version|=1.0"});
    }
    return e;
}

using Registration = ModuleTest;

// Comparing whole sets makes a surplus entry fail as surely as a missing one.
TEST_F(Registration, EveryClassGetsExactlyItsEntries) {
    ASSERT_EQ(S_OK, register_());
    Registry r = read_registry();
    std::string module = real_module_path();
    for (const ClassRow& c : kClasses) {
        Entries got = entries_under(r, std::string("CLSID\\") + c.clsid);
        Entries progids = entries_under(r, c.progid);
        // Needs a query of its own: ".1" follows the ProgID without a backslash, so the previous
        // query leaves these keys out.
        Entries versioned = entries_under(r, std::string(c.progid) + ".1");
        got.insert(progids.begin(), progids.end());
        got.insert(versioned.begin(), versioned.end());
        EXPECT_EQ(expected_for(c, module), got) << c.coclass;
    }
    // A missing key yields the empty string and so fails the comparison.
    EXPECT_EQ("Dabrix 1.0 Type Library", r.get(std::string("TypeLib\\") + kLibid + "\\1.0").value_or(""));
    EXPECT_FALSE(r.has_key("Dabrix.MsgCommand")) << "the unused script is never run";
}

TEST_F(Registration, RegisteringTwiceReplacesTheClassKeysAndKeepsOthers) {
    ASSERT_EQ(S_OK, com_registry_update([](Registry& r) {
        // A leftover inside the key of a class the module registers; it goes only if the old key
        // is removed rather than written over.
        r.set("CLSID\\{C31994A0-0556-41F7-9606-962D252800AD}\\Stale", "", "x");
        r.set("Other.Class\\CLSID", "", "{00000000-0000-0000-0000-000000000001}");
        return S_OK;
    }));
    ASSERT_EQ(S_OK, register_());
    // The second run meets the module's own entries and must succeed over them too.
    ASSERT_EQ(S_OK, register_());
    Registry r = read_registry();
    EXPECT_FALSE(r.has_key("CLSID\\{C31994A0-0556-41F7-9606-962D252800AD}\\Stale"));
    EXPECT_TRUE(r.has_key("Other.Class\\CLSID"));
}

TEST_F(Registration, UnregistrationRemovesClassKeysAndKeepsTheClsidKey) {
    ASSERT_EQ(S_OK, register_());
    ASSERT_EQ(S_OK, unregister_());
    Registry r = read_registry();
    for (const ClassRow& c : kClasses) {
        EXPECT_FALSE(r.has_key(std::string("CLSID\\") + c.clsid)) << c.coclass;
        EXPECT_FALSE(r.has_key(c.progid)) << c.coclass;
        EXPECT_FALSE(r.has_key(std::string(c.progid) + ".1")) << c.coclass;
    }
    // Other classes register under this parent as well, so only the module's own subkeys may go.
    EXPECT_TRUE(r.has_key("CLSID"));
    EXPECT_FALSE(r.has_key(std::string("TypeLib\\") + kLibid));
}

TEST_F(Registration, PropertyPageResolvesByProgIdButItsKeyNamesNoProgId) {
    ASSERT_EQ(S_OK, register_());
    CLSID clsid{};
    ASSERT_EQ(S_OK, CLSIDFromProgID(u"Dabrix.OnlinePP", &clsid));
    EXPECT_EQ(CLSID_OnlinePP, clsid);
    BSTR progid = nullptr;
    // The forward lookup needs only the CLSID key under the ProgID. The way back needs a ProgID
    // key under the class, which pages do not get.
    EXPECT_EQ(REGDB_E_CLASSNOTREG, ProgIDFromCLSID(clsid, &progid));
    EXPECT_EQ(CO_E_CLASSSTRING, CLSIDFromProgID(u"Dabrix.MsgCommand", &clsid));
    EXPECT_EQ(CO_E_CLASSSTRING, CLSIDFromProgID(u"", &clsid));
    ASSERT_EQ(S_OK, com_registry_update([](Registry& r) {
        // Points to a registered class, so the lookup below has to fail because of the name and
        // not for want of a class.
        r.set("Some\\Nested\\CLSID", "", "{C31994A0-0556-41F7-9606-962D252800AD}");
        return S_OK;
    }));
    EXPECT_EQ(CO_E_CLASSSTRING, CLSIDFromProgID(u"Some\\Nested", &clsid)) << "a ProgID names one key, never a path";
}

TEST_F(Registration, ClassObjectsOfTheTable) {
    struct Case {
        const char* what;
        GUID clsid;
        HRESULT expected;
    };
    const Case cases[] = {
        {"built class", CLSID_Objects, S_OK},
        {"the unused script's class", make_guid("3E51CFE2-17E5-11D3-A3EB-00A0C94BC2FE"), CLASS_E_CLASSNOTAVAILABLE},
        {"a control", CLSID_SchemeDO, S_OK},
        {"unknown class", GUID{}, CLASS_E_CLASSNOTAVAILABLE},
    };
    for (const Case& c : cases) {
        // Starts as a non-null value, so that the null expected after a refusal proves the call
        // cleared it.
        void* factory = reinterpret_cast<void*>(1);
        EXPECT_EQ(c.expected, get_class_object_(&c.clsid, &IID_IClassFactory, &factory)) << c.what;
        if (SUCCEEDED(c.expected))
            static_cast<IUnknown*>(factory)->Release();
        else
            EXPECT_EQ(nullptr, factory) << c.what;
    }
}

TEST_F(Registration, ModuleStaysLoadedWhileObjectsOrLocksExist) {
    EXPECT_EQ(S_OK, can_unload_now_());
    ComPtr<IClassFactory> factory;
    ASSERT_EQ(S_OK, get_class_object_(&CLSID_Objects, &IID_IClassFactory, factory.out_void()));
    ComPtr<IUnknown> object;
    ASSERT_EQ(S_OK, factory->CreateInstance(nullptr, IID_IUnknown, object.out_void()));
    EXPECT_EQ(S_FALSE, can_unload_now_());
    object.reset();
    // The factory is still held here, so a reference to it alone does not keep the module loaded;
    // objects and locks do.
    EXPECT_EQ(S_OK, can_unload_now_());
    factory->LockServer(1);
    EXPECT_EQ(S_FALSE, can_unload_now_());
    factory->LockServer(0);
    EXPECT_EQ(S_OK, can_unload_now_());
}

TEST_F(Registration, FailuresAreReportedAndADamagedFileIsKept) {
    {
        // The inner block closes the stream, so the text is in the file before registration reads
        // it.
        std::ofstream damaged(registry_);
        damaged << "not a registry\n";
    }
    EXPECT_EQ(REGDB_E_READREGDB, register_());
    std::ifstream kept(registry_);
    std::string text((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>());
    EXPECT_EQ("not a registry\n", text) << "a file that cannot be read is never overwritten";
    std::remove(registry_.c_str());

    // No folder can be made under /proc, so writing must fail. The expected code also shows that
    // an absent file does not count as unreadable.
    setenv("MERIDEL_COM_REGISTRY", "/proc/no-such-folder/registry", 1);
    EXPECT_EQ(REGDB_E_WRITEREGDB, register_());
    EXPECT_EQ(REGDB_E_WRITEREGDB, unregister_());
}

TEST(RegistryFile, TextFormRoundTripsAndRejectsDamage) {
    Registry r;
    // Holds the characters that would break a quoted, line-based form if written as they are.
    r.set("A\\B", "", "quote \" backslash \\ line\nend");
    r.set("A\\B", "Named", "");
    // A key without values must survive the round trip too.
    r.create_key("C");
    Registry back;
    std::string error;
    ASSERT_TRUE(Registry::parse(r.serialize(), back, &error)) << error;
    EXPECT_EQ(r.serialize(), back.serialize());
    EXPECT_TRUE(back.has_key("a\\b")) << "keys compare without regard to case";
    // Only "A\B" was set; its parent exists as a key of its own.
    EXPECT_TRUE(back.has_key("A"));
    // In order: no header, a wrong header, a value before any key, a quote left open, and a value
    // name without quotes.
    const char* damaged[] = {"", "OTHER 1\n", "MERIDEL-COM-REGISTRY 1\n@=\"x\"\n",
                             "MERIDEL-COM-REGISTRY 1\n[A]\n@=\"open\n", "MERIDEL-COM-REGISTRY 1\n[A]\nx=\"v\"\n"};
    for (const char* text : damaged) EXPECT_FALSE(Registry::parse(text, back, &error)) << text;
}

}  // namespace
