/*
 * Tests the object base with small classes defined here: interface tables, reference counts,
 * aggregation and class factories, then the error slot of a thread and the text form of GUIDs. A
 * class lists its interfaces in a table from which QueryInterface answers, and objects made
 * through com_create_instance hold a lock on their ComModule while they live. Most checks
 * therefore come down to two numbers after the last release: the module's lock count and the count
 * of destroyed objects.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/com/errorinfo.h"
#include "platform/com/object.h"

namespace {

struct IFirst : IUnknown {
    static constexpr IID iid = make_guid("11111111-0000-0000-0000-000000000001");
    virtual int first() = 0;
};
struct ISecond : IUnknown {
    static constexpr IID iid = make_guid("11111111-0000-0000-0000-000000000002");
    virtual int second() = 0;
};

// Shared by the tests of this file and raised by InnerObject's destructor, so a test that checks
// it sets it to 0 beforehand.
int destroyed = 0;

class InnerObject : public IFirst, public ISecond, public ComObjectRoot {
  public:
    static constexpr bool aggregatable = true;
    COM_DELEGATING_UNKNOWN
    ~InnerObject() override { ++destroyed; }
    int first() override { return 1; }
    int second() override { return 2; }

  protected:
    std::span<const InterfaceEntry> interface_table() override {
        // The order matters: the first entry also serves as the object's IUnknown, and the
        // identity test counts on that being IFirst.
        static const InterfaceEntry table[] = {com_entry<InnerObject, IFirst>(), com_entry<InnerObject, ISecond>()};
        return table;
    }
};

class NoAggregation : public IFirst, public ComObjectRoot {
  public:
    static constexpr bool aggregatable = false;
    COM_DELEGATING_UNKNOWN
    int first() override { return 3; }

  protected:
    std::span<const InterfaceEntry> interface_table() override {
        static const InterfaceEntry table[] = {com_entry<NoAggregation, IFirst>()};
        return table;
    }
};

struct IOuterOwn : IUnknown {
    static constexpr IID iid = make_guid("11111111-0000-0000-0000-000000000003");
};

// An outer object that holds an aggregated Inner and answers ISecond through it.
class Outer : public IOuterOwn, public ComObjectRoot {
  public:
    static constexpr bool aggregatable = false;
    COM_DELEGATING_UNKNOWN
    ComModule module_;

  protected:
    // Makes the inner object with this one as its controlling outer. An aggregated object has to
    // be asked for IUnknown, because that first pointer is the inner's own, which does not forward
    // to the outer; the other interfaces do.
    HRESULT final_construct() override {
        return com_create_instance<InnerObject>(module_, static_cast<IOuterOwn*>(this), IID_IUnknown,
                                          inner_.out_void());
    }
    std::span<const InterfaceEntry> interface_table() override {
        static const InterfaceEntry table[] = {
            com_entry<Outer, IOuterOwn>(),
            {&ISecond::iid, [](ComObjectRoot* o) -> IUnknown* {
                 // The inner's ISecond forwards its counting to the outer, so QueryInterface here
                 // adds a reference to the outer and the Release below takes it back. The bare
                 // pointer stays valid afterwards because inner_ keeps the inner object alive.
                 void* p = nullptr;
                 static_cast<Outer*>(o)->inner_->QueryInterface(ISecond::iid, &p);
                 auto* second = static_cast<ISecond*>(p);
                 second->Release();  // the table's caller takes its own reference
                 return second;
             }},
        };
        return table;
    }

  private:
    // Holds the inner's own IUnknown. Its count is separate from the outer's, so this member does
    // not keep the outer alive in a circle.
    ComPtr<IUnknown> inner_;
};

TEST(Objects, QueryInterfaceAnswersInTableOrderWithOneIdentity) {
    ComModule module;
    ComPtr<IFirst> first;
    ASSERT_EQ(S_OK, com_create_instance<InnerObject>(module, nullptr, IFirst::iid, first.out_void()));
    EXPECT_EQ(1, module.lock_count());
    ComPtr<ISecond> second = first.as<ISecond>();
    ASSERT_TRUE(second);
    EXPECT_EQ(2, second->second());
    ComPtr<IUnknown> id1 = first.as<IUnknown>(), id2 = second.as<IUnknown>();
    EXPECT_EQ(id1.get(), id2.get()) << "IUnknown is the same pointer from every interface";
    // Both sides go through void* to compare bare addresses, without a base class conversion
    // adjusting one of them.
    EXPECT_EQ(static_cast<void*>(first.get()), static_cast<void*>(id1.get()))
        << "the identity is the first interface of the table";
    HRESULT h = S_OK;
    EXPECT_FALSE(first.as<IOuterOwn>(&h));
    EXPECT_EQ(E_NOINTERFACE, h);
    EXPECT_EQ(E_POINTER, first->QueryInterface(IFirst::iid, nullptr));
    // Set just before the releases, so that what is counted is this object. The four pointers
    // share one count, and the object goes with the last of them.
    destroyed = 0;
    first.reset(), second.reset(), id1.reset(), id2.reset();
    EXPECT_EQ(1, destroyed);
    EXPECT_EQ(0, module.lock_count());
}

TEST(Objects, AggregatedInnerDelegatesToTheOuter) {
    destroyed = 0;
    {
        ComPtr<IOuterOwn> outer = com_make<Outer, IOuterOwn>();
        ASSERT_TRUE(outer);
        // This pointer leads into the inner object, yet what it keeps alive is the outer.
        ComPtr<ISecond> second = outer.as<ISecond>();
        ASSERT_TRUE(second);
        EXPECT_EQ(2, second->second());
        ComPtr<IOuterOwn> back = second.as<IOuterOwn>();
        EXPECT_EQ(outer.get(), back.get()) << "the inner's interfaces answer for the outer";
        EXPECT_EQ(outer.as<IUnknown>().get(), second.as<IUnknown>().get());
        // The inner's table does have IFirst, but Outer's table does not list it, and the outer's
        // table decides.
        EXPECT_FALSE(outer.as<IFirst>()) << "the outer exposes only what it chooses";
        EXPECT_EQ(0, destroyed);
    }
    EXPECT_EQ(1, destroyed) << "the inner goes with its outer";
}

TEST(Objects, AggregationRefusals) {
    ComModule module;
    ComPtr<IFirst> outer;
    // An ordinary object is enough to play the outer here, since both creations are turned down.
    ASSERT_EQ(S_OK, com_create_instance<InnerObject>(module, nullptr, IFirst::iid, outer.out_void()));
    struct Case {
        const char* what;
        HRESULT (*create)(ComModule&, IUnknown*, const IID&, void**);
        IID iid;
    };
    const Case cases[] = {
        {"class not aggregatable", com_create_instance<NoAggregation>, IID_IUnknown},
        {"not asking for IUnknown", com_create_instance<InnerObject>, IFirst::iid},
    };
    for (const Case& c : cases) {
        // Starts as a non-null value to show that a refused creation clears the out pointer.
        void* p = reinterpret_cast<void*>(1);
        EXPECT_EQ(CLASS_E_NOAGGREGATION, c.create(module, outer.get(), c.iid, &p)) << c.what;
        EXPECT_EQ(nullptr, p) << c.what;
    }
    outer.reset();
    // A refused creation must not leave a lock behind: once the one real object is gone, the count
    // is back at 0.
    EXPECT_EQ(0, module.lock_count());
}

TEST(Objects, CountsHoldUnderThreads) {
    destroyed = 0;
    ComModule module;
    ComPtr<IFirst> object;
    ASSERT_EQ(S_OK, com_create_instance<InnerObject>(module, nullptr, IFirst::iid, object.out_void()));
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                // Each round takes and drops one reference through QueryInterface and one through
                // a plain copy, 160000 rounds over the 8 threads. A single lost update would
                // destroy the object early or leave the count off by one.
                ComPtr<ISecond> s = object.as<ISecond>();
                ComPtr<IFirst> f(object.get());
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(0, destroyed);
    // AddRef returns the new count, 2 when object holds the sole reference, so 1 is what was there
    // before the call.
    EXPECT_EQ(1u, object->AddRef() - 1);
    object->Release();
    object.reset();
    EXPECT_EQ(1, destroyed);
}

// A table without a reference may hand the object out only while it lives: once the last
// release began the destruction, even a release made by the destructor, no reference is added.
class TableEntry : public IFirst, public ComObjectRoot {
  public:
    static constexpr bool aggregatable = false;
    COM_DELEGATING_UNKNOWN
    ~TableEntry() override {
        AddRef();  // what a destructor's own calls may do meanwhile
        Release();
        // Asked after the pair above, whose Release brings the count down once more. That must
        // neither start a second destruction nor make the object look alive again.
        taken_in_destructor = inner_try_add_ref();
    }
    int first() override { return 4; }
    bool try_add_ref() { return inner_try_add_ref(); }
    // Starts as true, so the test passes only if the destructor ran and stored false.
    static inline bool taken_in_destructor = true;

  protected:
    std::span<const InterfaceEntry> interface_table() override {
        static const InterfaceEntry table[] = {com_entry<TableEntry, IFirst>()};
        return table;
    }
};

TEST(Objects, TryAddRefFailsOnceDestructionBegan) {
    ComModule module;
    IFirst* object = nullptr;
    ASSERT_EQ(S_OK, com_create_instance<TableEntry>(module, nullptr, IFirst::iid, reinterpret_cast<void**>(&object)));
    auto* entry = static_cast<TableEntry*>(object);
    ASSERT_TRUE(entry->try_add_ref());
    // Creation gives one reference and try_add_ref a second; this release leaves 1, and the next
    // one destroys the object.
    EXPECT_EQ(1u, object->Release());
    object->Release();
    EXPECT_FALSE(TableEntry::taken_in_destructor);
}

TEST(ClassFactories, OrdinaryAndSingleton) {
    // Declared ahead of the factories that are built on it, so it is destroyed after them.
    ComModule module;
    ClassFactory ordinary(module, com_create_instance<InnerObject>, ClassFactory::Kind::ordinary);
    // Both factories use the same create function; the kind alone makes the difference.
    ClassFactory singleton(module, com_create_instance<InnerObject>, ClassFactory::Kind::singleton);
    ComPtr<IFirst> a, b, c, d;
    ASSERT_EQ(S_OK, ordinary.CreateInstance(nullptr, IFirst::iid, a.out_void()));
    ASSERT_EQ(S_OK, ordinary.CreateInstance(nullptr, IFirst::iid, b.out_void()));
    EXPECT_NE(a.get(), b.get());
    ASSERT_EQ(S_OK, singleton.CreateInstance(nullptr, IFirst::iid, c.out_void()));
    ASSERT_EQ(S_OK, singleton.CreateInstance(nullptr, IFirst::iid, d.out_void()));
    EXPECT_EQ(c.get(), d.get()) << "every client gets the one object";
    c.reset();
    EXPECT_EQ(1, d->first()) << "releasing one client leaves the other's object working";
    void* p = nullptr;
    // InnerObject can be aggregated and IUnknown is what is asked for, so the refusal is due to
    // the singleton: an object shared by its clients cannot belong to one outer.
    EXPECT_EQ(CLASS_E_NOAGGREGATION, singleton.CreateInstance(a.get(), IID_IUnknown, &p));
    EXPECT_EQ(S_OK, ordinary.LockServer(1));
    a.reset(), b.reset(), d.reset();
    // The clients have let go of a, b and d, but the singleton factory still holds its object: 1
    // for that and 1 for LockServer.
    EXPECT_EQ(2, module.lock_count()) << "the server lock and the singleton";
    EXPECT_EQ(S_OK, ordinary.LockServer(0));
}

TEST(ErrorInfo, ReportedErrorIsTakenOnce) {
    // The code passed in is also the return value, so a method can report an error and return it
    // in one statement.
    EXPECT_EQ(E_FAIL, com_report_error(u"Dabrix.Connection.1", IFirst::iid,
                                       u"Property Value is Empty", E_FAIL));
    ComPtr<IErrorInfo> info;
    ASSERT_EQ(S_OK, GetErrorInfo(0, info.out()));
    Bstr description, source;
    ASSERT_EQ(S_OK, info->GetDescription(description.out()));
    ASSERT_EQ(S_OK, info->GetSource(source.out()));
    EXPECT_EQ("Property Value is Empty", description.utf8());
    EXPECT_EQ("Dabrix.Connection.1", source.utf8());
    GUID guid{};
    ASSERT_EQ(S_OK, info->GetGUID(&guid));
    EXPECT_EQ(IFirst::iid, guid);
    // The first call emptied the slot, so this one finds nothing and also clears the pointer it is
    // given.
    EXPECT_EQ(S_FALSE, GetErrorInfo(0, info.out()));
    EXPECT_FALSE(info);
    std::thread([] {
        IErrorInfo* none = nullptr;
        EXPECT_EQ(S_FALSE, GetErrorInfo(0, &none)) << "each thread has its own slot";
    }).join();
}

TEST(Guids, TextForms) {
    constexpr GUID libid = make_guid("D3025E45-0C3D-11D3-A3E9-00A0C94BC2FE");
    // The text has braces and capital letters, while reading accepts small letters too.
    EXPECT_EQ("{D3025E45-0C3D-11D3-A3E9-00A0C94BC2FE}", guid_to_string(libid));
    GUID parsed{};
    EXPECT_TRUE(guid_from_string("{d3025e45-0c3d-11d3-a3e9-00a0c94bc2fe}", parsed));
    EXPECT_EQ(libid, parsed);
    // In turn: empty, without braces, a digit that is not hexadecimal, and a hyphen swapped for an
    // extra digit at the end. The last has the right 38 characters, so checking the length is not
    // enough.
    for (const char* bad : {"", "D3025E45-0C3D-11D3-A3E9-00A0C94BC2FE", "{D3025E45-0C3D-11D3-A3E9-00A0C94BC2FX}",
                            "{D3025E450C3D-11D3-A3E9-00A0C94BC2FE0}"})
        EXPECT_FALSE(guid_from_string(bad, parsed)) << bad;
}

}  // namespace
