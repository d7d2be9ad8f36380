// The module's objects on a real site: a Carrow site (nats-server) whose INI file the Connection
// opens, the module loaded as a client loads it, the test thread a single-threaded apartment
// that dispatches while a test waits for events.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "client/vesk/vesk.h"
#include "com/ovelink/dabrix.h"
#include "com/ovelink/tests/module_fixture.h"
#include "platform/com/apartment.h"
#include "platform/com/recordset.h"
#include "testing/carrow_site.h"
#include "testing/chain_site.h"
#include "testing/com_event_sink.h"
#include "testing/poll.h"

using ConnectionSink = ComEventSink<IID__IConnectionEvents>;
using OnlineSink = ComEventSink<IID__IOnlineEvents>;

// Connection events by dispid.
enum : DISPID {
    kPing = 100, kNetIntegrityOk = 101, kNetIntegrityLost = 102, kDSConnected = 103,
    kDSDisconnected = 104, kConnectionError = 108, kLoginOk = 109, kLoginFailed = 110,
    kWatchdogTimeSynch = 116, kBeginTrans = 119, kCommit = 120, kRollback = 121,
};

// Each library event the Connection turns into one of its events: the event's first data word,
// the event fired and its arguments.
struct ConnectionEventCase {
    uint32_t event;
    uintptr_t first;
    DISPID fired;
    const char* args;
};
inline constexpr ConnectionEventCase kConnectionEventCases[] = {
    {VESK_EV_PING, 5, kPing, "5"},
    {VESK_EV_NET_INTEGRITY_OK, 0x7fff1234, kNetIntegrityOk, "0"},
    {VESK_EV_NET_INTEGRITY_LOST, 0, kNetIntegrityLost, "0"},
    {VESK_EV_DS_CONNECTED, 0, kDSConnected, "0"},
    {VESK_EV_DS_DISCONNECTED, 0, kDSDisconnected, "0"},
    {VESK_EV_LOGIN_OK, 0x7fff1234, kLoginOk, "0"},
    {VESK_EV_LOGIN_FAILED, 0x7fff1234, kLoginFailed, "0"},
    {VESK_EV_BEGIN_TRANS, 0, kBeginTrans, "0"},
    {VESK_EV_COMMIT, 0, kCommit, "0"},
    {VESK_EV_ROLLBACK, 0, kRollback, "0"},
    {VESK_EV_MSG_SCHEME, 7, kConnectionError, "7,Unknown Message Type"},
};

// An Online's mirror read through a clone (GetDataMember): "id|column|column" per row, in the
// clone's order; "(no recordset)" when there is none.
inline std::vector<std::string> mirror_rows(IOnline* online) {
    Variant member;
    EXPECT_EQ(S_OK, online->GetDataMember(nullptr, member.out()));
    if (member.vt != VT_DISPATCH) return {"(no recordset)"};
    ComPtr<IRecordset> set = ComPtr<IDispatch>(member.pdispVal).as<IRecordset>();
    ComPtr<IDispatch> fields_dispatch;
    set->get_Fields(fields_dispatch.out());
    ComPtr<IFields> fields = fields_dispatch.as<IFields>();
    int32_t count = 0;
    fields->get_Count(&count);
    std::vector<std::string> out;
    VARIANT_BOOL at_end = VARIANT_FALSE;
    for (set->MoveFirst(); SUCCEEDED(set->get_EOF(&at_end)) && !at_end; set->MoveNext()) {
        std::string row;
        for (int32_t i = 0; i < count; ++i) {
            ComPtr<IDispatch> item;
            fields->get_Item(Variant(i), item.out());
            Variant value, shown;
            item.as<IField>()->get_Value(value.out());
            VariantChangeType(&shown, &value, 0, VT_BSTR);
            row += (i ? "|" : "") + bstr_to_utf8(shown.bstrVal);
        }
        out.push_back(row);
    }
    return out;
}

// A single-threaded apartment of its own: a thread that dispatches until the end of the object;
// run() executes a call there (objects it creates live there) while the caller waits.
class StaThread {
  public:
    StaThread() {
        std::promise<void> ready;
        thread_ = std::thread([this, &ready] {
            CoInitialize(nullptr);
            apartment_ = com_current_apartment();
            ready.set_value();
            com_message_loop([this] { return stop_.load(); });
            CoUninitialize();
        });
        ready.get_future().wait();
    }
    ~StaThread() {
        stop_ = true;
        com_apartment_wake(apartment_);
        thread_.join();
    }
    HRESULT run(const std::function<HRESULT()>& call) { return com_apartment_call(apartment_, call); }

  private:
    std::thread thread_;
    ApartmentPtr apartment_;
    std::atomic<bool> stop_{false};
};

class ApartmentModuleTest : public ModuleTest {
  protected:
    // The test thread joins its apartment once for the whole program: the Connection is the
    // process's one object and stays in the apartment that created it.
    void SetUp() override {
        ModuleTest::SetUp();
        static const HRESULT joined = CoInitialize(nullptr);
        ASSERT_EQ(S_OK, joined);
    }
    void TearDown() override {
        sinks_.clear();
        ModuleTest::TearDown();
    }

    template <class I>
    ComPtr<I> create(const CLSID& clsid) {
        ComPtr<IClassFactory> factory;
        EXPECT_EQ(S_OK, get_class_object_(&clsid, &IID_IClassFactory, factory.out_void()));
        ComPtr<I> object;
        if (factory) {
            EXPECT_EQ(S_OK, factory->CreateInstance(nullptr, I::iid, object.out_void()));
        }
        return object;
    }

    // A new sink advised on object's point for outgoing; the fixture keeps it.
    template <class Sink>
    Sink* advise(IUnknown* object, const IID& outgoing, uint32_t* cookie = nullptr) {
        ComPtr<IDispatch> sink = com_make<Sink, IDispatch>();
        ComPtr<IConnectionPointContainer> container;
        EXPECT_EQ(S_OK, object->QueryInterface(IConnectionPointContainer::iid, container.out_void()));
        ComPtr<IConnectionPoint> point;
        EXPECT_EQ(S_OK, container->FindConnectionPoint(outgoing, point.out()));
        uint32_t unused = 0;
        EXPECT_EQ(S_OK, point->Advise(sink.get(), cookie ? cookie : &unused));
        sinks_.push_back(sink);
        return static_cast<Sink*>(sink.get());
    }

    // Dispatches this apartment's calls until pred holds; false after the test's wait.
    static bool pump_until(const std::function<bool()>& pred) {
        return wait_until([&] {
            com_pump_messages();
            return pred();
        });
    }

    std::vector<ComPtr<IDispatch>> sinks_;
};

// The same with a Carrow site.
class SiteModuleTest : public ApartmentModuleTest {
  protected:
    std::string client_ini(const std::string& name, const std::string& login_of_password) {
        return carrow_testing::client_ini(site_, name, login_of_password);
    }

    carrow_testing::Site site_;
};
