// ConnectionDO on a real site: two controls share the process's one Connection and both re-fire
// every event; destroying one keeps the connection open and the last one closes it; properties
// forwarded with change notifications; its stored data byte for byte, passwords stored empty, a
// corrupt stream refused; its drawing.
#include <cstdio>

#include "com/ovelink/tests/connection_fixture.h"
#include "platform/com/errorinfo.h"
#include "platform/com/control/control.h"
#include "platform/com/token_table.h"
#include "platform/window/paint.h"
#include "testing/png_image.h"
#include "testing/property_bytes.h"
#include "testing/property_notify_sink.h"
#include "testing/window_recorder.h"

namespace {

using namespace carrow_testing;

using ControlSink = ComEventSink<IID__IConnectionDOEvents>;

class ConnectionDOTest : public SiteModuleTest {
  protected:
    void SetUp() override {
        SiteModuleTest::SetUp();
        connection_ = create<IConnection>(CLSID_Connection);
        ASSERT_TRUE(connection_);
    }
    void TearDown() override {
        VARIANT_BOOL closed;
        if (connection_) connection_->Close(&closed);
        connection_.reset();
        CommServClose();
        SiteModuleTest::TearDown();
    }
    // Whether the Connection was open: Close answers true only then (and closes it).
    bool was_open() {
        VARIANT_BOOL closed = VARIANT_FALSE;
        EXPECT_EQ(S_OK, connection_->Close(&closed));
        return closed == VARIANT_TRUE;
    }
    HRESULT fire(uint32_t event, uintptr_t first) {
        const uintptr_t words[] = {first, 0};
        ComTokenScope scope(words);
        ComPtr<IDispatch> dispatch = connection_.as<IDispatch>();
        Variant args[2];
        args[0].vt = VT_I4, args[0].lVal = scope.token();
        args[1].vt = VT_UI4, args[1].ulVal = event;
        DISPPARAMS call{args, nullptr, 2, 0};
        return dispatch->Invoke(201, IID_NULL, 0, DISPATCH_METHOD, &call, nullptr, nullptr, nullptr);
    }

    ComPtr<IConnection> connection_;
};

// Every event of the Connection reaches the sinks of both controls with its arguments.
TEST_F(ConnectionDOTest, TwoControlsShareTheConnectionAndBothFireEveryEvent) {
    ComPtr<IConnectionDO> one = create<IConnectionDO>(CLSID_ConnectionDO);
    ComPtr<IConnectionDO> two = create<IConnectionDO>(CLSID_ConnectionDO);
    ASSERT_TRUE(one && two);
    ControlSink* sinks[] = {advise<ControlSink>(one.get(), IID__IConnectionDOEvents),
                            advise<ControlSink>(two.get(), IID__IConnectionDOEvents)};

    ASSERT_EQ(S_OK, one->put_IniFile(Bstr(std::string_view("/tmp/shared.ini")).get()));
    Bstr read;
    ASSERT_EQ(S_OK, two->get_IniFile(read.out()));
    EXPECT_EQ("/tmp/shared.ini", read.utf8());

    for (const ConnectionEventCase& c : kConnectionEventCases) {
        ASSERT_EQ(S_OK, fire(c.event, c.first)) << c.event;
        for (ControlSink* sink : sinks) {
            ASSERT_FALSE(sink->events().empty());
            EXPECT_EQ(c.fired, sink->events().back().id) << c.event;
            EXPECT_EQ(c.args, sink->events().back().args) << c.event;
        }
    }
    EXPECT_EQ(std::size(kConnectionEventCases), sinks[0]->events().size());
    EXPECT_EQ(std::size(kConnectionEventCases), sinks[1]->events().size());
}

// Destroying one control keeps the shared connection open and firing through the other; the last
// control to go closes it. One control alone closes it when it goes.
TEST_F(ConnectionDOTest, TheLastControlClosesTheSharedConnection) {
    const std::string ini = client_ini("A@FIRM", "A@FIRM");
    ComPtr<IConnectionDO> one = create<IConnectionDO>(CLSID_ConnectionDO);
    ComPtr<IConnectionDO> two = create<IConnectionDO>(CLSID_ConnectionDO);
    ControlSink* sink = advise<ControlSink>(two.get(), IID__IConnectionDOEvents);
    VARIANT_BOOL opened = VARIANT_FALSE;
    ASSERT_EQ(S_OK, one->Open(Bstr(ini).get(), nullptr, nullptr, nullptr, &opened));
    ASSERT_EQ(VARIANT_TRUE, opened);
    ASSERT_TRUE(pump_until([&] { return !sink->args_of(kPing).empty(); }));

    one.reset();
    const size_t pings = sink->args_of(kPing).size();
    ASSERT_TRUE(pump_until([&] { return sink->args_of(kPing).size() > pings; }))
        << "the connection stays open under the other control";
    two.reset();
    EXPECT_FALSE(was_open()) << "the last control closed it";

    ComPtr<IConnectionDO> alone = create<IConnectionDO>(CLSID_ConnectionDO);
    ASSERT_EQ(S_OK, alone->Open(Bstr(ini).get(), nullptr, nullptr, nullptr, &opened));
    ASSERT_EQ(VARIANT_TRUE, opened);
    alone.reset();
    EXPECT_FALSE(was_open());
}

// Puts reach the Connection and notify with the property's dispid; the passwords read back
// empty; the control offers exactly its interfaces and is never aggregated.
TEST_F(ConnectionDOTest, ForwardsPutsWithChangeNotifications) {
    ComPtr<IConnectionDO> control = create<IConnectionDO>(CLSID_ConnectionDO);
    RecordingNotifySink* notify = nullptr;
    ComPtr<IPropertyNotifySink> advised = RecordingNotifySink::advised(control.get(), &notify);
    ASSERT_TRUE(advised);
    Bstr text(std::string_view("value"));
    control->put_IniFile(text.get());
    control->put_Username(text.get());
    control->put_Password(text.get());
    control->put_ExtraPassword(text.get());
    EXPECT_EQ((std::vector<DISPID>{0, 1, 2, 3}), notify->changed);
    Bstr read;
    control->get_Username(read.out());
    EXPECT_EQ("value", read.utf8());
    control->get_Password(read.out());
    EXPECT_EQ("", read.utf8());
    EXPECT_EQ(S_FALSE, control.as<IPersistStreamInit>()->IsDirty()) << "a forwarded put does not mark it";

    for (const IID* iid : {&IID_IDispatch, &IID_ISupportErrorInfo, &IID_IConnectionPointContainer,
                           &IID_IPersistStreamInit, &IID_IPersist, &IID_IViewObjectEx, &IID_IViewObject2,
                           &IID_IViewObject, &IID_IOleInPlaceObjectWindowless, &IID_IOleInPlaceObject,
                           &IID_IOleWindow, &IID_IOleInPlaceActiveObject, &IID_IOleControl, &IID_IOleObject,
                           &IID_IPersistStorage, &IID_IProvideClassInfo, &IID_IProvideClassInfo2}) {
        ComPtr<IUnknown> got;
        EXPECT_EQ(S_OK, control->QueryInterface(*iid, got.out_void())) << guid_to_string(*iid);
    }
    for (const IID* iid : {&IID_IQuickActivate, &IID_ISpecifyPropertyPages, &IID_IDataObject}) {
        ComPtr<IUnknown> got;
        EXPECT_EQ(E_NOINTERFACE, control->QueryInterface(*iid, got.out_void())) << guid_to_string(*iid);
    }
    EXPECT_EQ(S_OK, control.as<ISupportErrorInfo>()->InterfaceSupportsErrorInfo(IID_IConnectionDO));
    EXPECT_EQ(S_FALSE, control.as<ISupportErrorInfo>()->InterfaceSupportsErrorInfo(IID_IConnection));

    ComPtr<IClassFactory> factory;
    ASSERT_EQ(S_OK, get_class_object_(&CLSID_ConnectionDO, &IID_IClassFactory, factory.out_void()));
    ComPtr<IUnknown> inner;
    EXPECT_EQ(CLASS_E_NOAGGREGATION, factory->CreateInstance(control.get(), IID_IUnknown, inner.out_void()));
}

// The stored data byte for byte: version, extent, IniFile, Username and an empty Password
// whatever the Connection holds. A load puts each value back; a corrupt stream changes nothing.
TEST_F(ConnectionDOTest, StoresItsSettingsWithThePasswordEmpty) {
    ComPtr<IConnectionDO> control = create<IConnectionDO>(CLSID_ConnectionDO);
    control->put_IniFile(Bstr(std::string_view("a.ini")).get());
    control->put_Username(Bstr(std::string_view("Bob")).get());
    control->put_Password(Bstr(std::string_view("secret")).get());
    control->put_ExtraPassword(Bstr(std::string_view("XYZ")).get());
    ComPtr<IStream> stream;
    ASSERT_EQ(S_OK, com_create_memory_stream(stream.out()));
    ASSERT_EQ(S_OK, control.as<IPersistStreamInit>()->Save(stream.get(), 1));
    std::vector<uint8_t> want;
    put_u32(want, 0x900);
    put_u32(want, 5080), put_u32(want, 5080);
    put_text(want, u"a.ini");
    put_text(want, u"Bob");
    put_text(want, u"");
    EXPECT_EQ(want, bytes_of(stream.get()));

    // The same bytes through a storage's "Contents" stream.
    ComPtr<IStorage> storage;
    ASSERT_EQ(S_OK, com_create_memory_storage(storage.out()));
    ASSERT_EQ(S_OK, control.as<IPersistStorage>()->Save(storage.get(), 1));
    ComPtr<IStream> contents;
    ASSERT_EQ(S_OK, storage->OpenStream(u"Contents", STGM_READ, contents.out()));
    EXPECT_EQ(want, bytes_of(contents.get()));

    // Stored data with a password puts it to the Connection like every other entry.
    std::vector<uint8_t> stored;
    put_u32(stored, 0x900);
    put_u32(stored, 100), put_u32(stored, 50);
    put_text(stored, u"b.ini");
    put_text(stored, u"Ann");
    put_text(stored, u"pw");
    RecordingNotifySink* notify = nullptr;
    ComPtr<IPropertyNotifySink> advised = RecordingNotifySink::advised(control.get(), &notify);
    ASSERT_TRUE(advised);
    ASSERT_EQ(S_OK, control.as<IPersistStreamInit>()->Load(stream_of(stored).get()));
    EXPECT_EQ((std::vector<DISPID>{0, 1, 2}), notify->changed);
    Bstr read;
    connection_->get_IniFile(read.out());
    EXPECT_EQ("b.ini", read.utf8());
    SIZEL extent;
    control.as<IOleObject>()->GetExtent(DVASPECT_CONTENT, &extent);
    EXPECT_EQ(100, extent.cx);

    // A count that runs past the end of the stream: refused, nothing put.
    std::vector<uint8_t> corrupt;
    put_u32(corrupt, 0x900);
    put_u32(corrupt, 7), put_u32(corrupt, 7);
    put_text(corrupt, u"c.ini");
    put_u16(corrupt, VT_BSTR), put_u32(corrupt, 0x7FFFFFFE), put_u16(corrupt, 'A');
    EXPECT_EQ(STG_E_READFAULT, control.as<IPersistStreamInit>()->Load(stream_of(corrupt).get()));
    connection_->get_IniFile(read.out());
    EXPECT_EQ("b.ini", read.utf8());
    control.as<IOleObject>()->GetExtent(DVASPECT_CONTENT, &extent);
    EXPECT_EQ(100, extent.cx);
    EXPECT_EQ(3u, notify->changed.size());
}

// In place on a form: a box over the control's bounds with "ConnectionDO" centred at the top.
TEST_F(ConnectionDOTest, DrawsALabelledBox) {
    ComPtr<IConnectionDO> control = create<IConnectionDO>(CLSID_ConnectionDO);
    win_create_params form;
    form.proc = win_def_proc;
    form.text = "Form";
    form.rect = win_rect{0, 0, 240, 120};
    const win_handle parent = win_create(form);
    ASSERT_NE(0u, parent);
    const win_rect where{20, 30, 160, 50};
    ASSERT_EQ(S_OK, control.as<IOleObject>()->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, nullptr, 0, parent, &where));

    RecordingDc dc;
    win_paint(parent, dc);
    EXPECT_EQ(std::vector<std::string>{"text 100,32 center #000000 ConnectionDO"},
              std::vector<std::string>(dc.lines().end() - 1, dc.lines().end()));
    EXPECT_EQ("frame 20,30 160x50 #000000", dc.lines()[dc.lines().size() - 2]);

    const std::string png = folder_ + "/connection_do.png";
    ASSERT_TRUE(win_write_png(parent, png));
    PngImage image(png);
    ASSERT_TRUE(image.ok());
    EXPECT_EQ(WIN_COLOR_TEXT, image.at(20, 30)) << "the box's corner";
    EXPECT_EQ(WIN_COLOR_TEXT, image.at(179, 79));
    EXPECT_EQ(WIN_COLOR_WINDOW, image.at(30, 70)) << "the white inside";
    EXPECT_GT(image.dark(win_rect{60, 32, 80, 14}), 20) << "the caption";
    EXPECT_EQ(0, image.dark(win_rect{22, 50, 156, 28}));
    if (getenv("KEEP_PNG")) std::rename(png.c_str(), getenv("KEEP_PNG"));
    std::remove(png.c_str());
    control.as<IOleObject>()->Close(OLECLOSE_NOSAVE);
    win_destroy(parent);
}

}  // namespace
