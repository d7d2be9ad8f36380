// The Online control as a form meets it, fed the library's events through its inner Online: every
// event fired again in order with the property notifications, the data source with its counted
// listeners and a bound consumer, the stored data byte for byte, and its drawing.
#include <cstring>
#include <map>

#include "client/vesk/vesk.h"
#include "com/ovelink/tests/connection_fixture.h"
#include "platform/com/bound_consumer.h"
#include "platform/com/control/control.h"
#include "platform/com/data_source.h"
#include "platform/com/row_position.h"
#include "platform/com/token_table.h"
#include "platform/window/paint.h"
#include "testing/png_image.h"
#include "testing/window_recorder.h"

namespace {

// The first word of each event sent below; it comes back as the first argument of the fired event,
// as in "event 109 3".
constexpr uintptr_t kHandle = 3;
uintptr_t text(const char* t) { return reinterpret_cast<uintptr_t>(t); }

// One log of what a form sees: the control's events ("event <dispid> <args>"), its property
// notifications ("changed <dispid>") and its listeners' calls ("listener <n> <member>").
using Log = std::vector<std::string>;

// Answers for both event interfaces and for property notifications. Sinks that share a log show
// the order between the two kinds of call.
class FormSink final : public IDispatch, public IPropertyNotifySink, public ComObjectRoot {
  public:
    static constexpr bool aggregatable = false;
    COM_DELEGATING_UNKNOWN
    Log* log = nullptr;
    HRESULT GetTypeInfoCount(uint32_t*) override { return E_NOTIMPL; }
    HRESULT GetTypeInfo(uint32_t, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(const IID&, char16_t**, uint32_t, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID id, const IID&, LCID, uint16_t, DISPPARAMS* params, VARIANT*, EXCEPINFO*, uint32_t*) override {
        std::string args;
        // DISPPARAMS holds the arguments last first, so the loop runs backwards to log them in
        // declared order: rgvarg {"u4,c9", 2, 3} of event 110 gives "event 110 3 2 u4,c9".
        for (uint32_t i = params->cArgs; i-- > 0;) {
            Variant shown;
            const VARIANT& v = params->rgvarg[i];
            if (v.vt == (VT_ARRAY | VT_VARIANT)) {
                args += " [array]";
            } else {
                VariantChangeType(&shown, &v, 0, VT_BSTR);
                args += " " + bstr_to_utf8(shown.bstrVal);
            }
        }
        log->push_back("event " + std::to_string(id) + args);
        return S_OK;
    }
    HRESULT OnChanged(DISPID id) override {
        log->push_back("changed " + std::to_string(id));
        return S_OK;
    }
    HRESULT OnRequestEdit(DISPID) override { return S_OK; }

  protected:
    // A connection point may ask its sink for the event interface itself. Events arrive through
    // Invoke, so both event interfaces answer with the sink's IDispatch; the cast goes through
    // FormSink to reach that base at its right address.
    std::span<const InterfaceEntry> interface_table() override {
        static const InterfaceEntry table[] = {
            com_entry<FormSink, IDispatch>(),
            {&IID__IOnlineDOEvents, [](ComObjectRoot* o) -> IUnknown* {
                 return static_cast<IDispatch*>(static_cast<FormSink*>(o));
             }},
            {&IID__IOnlineEvents, [](ComObjectRoot* o) -> IUnknown* {
                 return static_cast<IDispatch*>(static_cast<FormSink*>(o));
             }},
            com_entry<FormSink, IPropertyNotifySink>(),
        };
        return table;
    }
};

class Listener final : public DataSourceListener, public ComObjectRoot {
  public:
    static constexpr bool aggregatable = false;
    COM_DELEGATING_UNKNOWN
    ~Listener() override { ++*gone; }
    Log* log = nullptr;
    // The destructor adds one through this pointer without a check, so it must be set before the
    // last release, and the int must outlive the listener.
    int* gone = nullptr;
    std::string name;
    HRESULT dataMemberChanged(DataMember member) override {
        log->push_back("listener " + name + " " + bstr_to_utf8(member));
        return S_OK;
    }
    HRESULT dataMemberAdded(DataMember) override { return S_OK; }
    HRESULT dataMemberRemoved(DataMember) override { return S_OK; }

  protected:
    std::span<const InterfaceEntry> interface_table() override {
        static const InterfaceEntry table[] = {com_entry<Listener, DataSourceListener>()};
        return table;
    }
};

class OnlineDOTest : public ApartmentModuleTest {
  protected:
    void SetUp() override {
        ApartmentModuleTest::SetUp();
        control_ = create<IOnlineDO>(CLSID_OnlineDO);
        ASSERT_TRUE(control_);
        // This is the control's own inner Online, so events sent to it take the path by which the
        // control fires them again.
        ASSERT_EQ(S_OK, control_->GetOnline(online_.out()));
    }
    void TearDown() override {
        // Letting the control go also ends the listeners it keeps, which still write into gone_,
        // and has to happen before the base fixture is torn down.
        online_.reset();
        control_.reset();
        ApartmentModuleTest::TearDown();
    }
    // A form sink advised on the object's point for outgoing, logging into log.
    void watch(IUnknown* object, const IID& outgoing, Log* log) {
        // The cast in the next line holds because com_make has just built a FormSink. The log is
        // set before Advise, as calls may arrive from then on.
        ComPtr<IDispatch> sink = com_make<FormSink, IDispatch>();
        static_cast<FormSink*>(sink.get())->log = log;
        ComPtr<IConnectionPoint> point;
        ASSERT_EQ(S_OK, ComPtr<IUnknown>(object).as<IConnectionPointContainer>()->FindConnectionPoint(outgoing, point.out()));
        uint32_t cookie = 0;
        ASSERT_EQ(S_OK, point->Advise(sink.get(), &cookie));
        sinks_.push_back(sink);
    }
    // words is the function's own copy and the scope ends before it does, so the memory behind the
    // token lives throughout the call.
    HRESULT event(uint32_t type, std::vector<uintptr_t> words) {
        ComTokenScope scope(words.data());
        return online_->OnlineCallback(type, scope.token());
    }
    // Gives the Online a table of two columns: the field names, then BEGIN, then FORMAT with the
    // column count and one format per name. Its last event is event 100 with the member's name,
    // after which the listeners are told.
    void lay_out() {
        Bstr fields{std::string_view("id,name")};
        ASSERT_EQ(S_OK, control_->put_FieldNames(fields.get()));
        ASSERT_EQ(S_OK, event(VESK_EV_BEGIN, {kHandle, 0}));
        ASSERT_EQ(S_OK, event(VESK_EV_FORMAT, {kHandle, 2, text("u4,c9"), 0}));
    }
    // A listener that logs into heard_ and counts its end in gone_.
    ComPtr<DataSourceListener> listener(const std::string& name) {
        ComPtr<DataSourceListener> l = com_make<Listener, DataSourceListener>();
        auto* raw = static_cast<Listener*>(l.get());
        raw->log = &heard_;
        raw->gone = &gone_;
        raw->name = name;
        return l;
    }

    // What the listeners write into: the control keeps its listeners until TearDown lets it go,
    // so these live as long as the fixture, not the test's body.
    Log heard_;
    int gone_ = 0;
    ComPtr<IOnlineDO> control_;
    ComPtr<IOnline> online_;
};

TEST_F(OnlineDOTest, EveryEventOfTheOnlineIsFiredAgainInOrder) {
    Log inner, outer;
    watch(online_.get(), IID__IOnlineEvents, &inner);
    watch(control_.get(), IID__IOnlineDOEvents, &outer);
    lay_out();
    // After the handle come the row's id, one value per field and a 0: here id 1 with "1" and
    // "first".
    ASSERT_EQ(S_OK, event(VESK_EV_ADD_ROW, {kHandle, 1, text("1"), text("first"), 0}));
    ASSERT_EQ(S_OK, event(VESK_EV_UPDATE_ROW, {kHandle, 1, text("1"), text("changed"), 0}));
    ASSERT_EQ(S_OK, event(VESK_EV_DELETE_ROW, {kHandle, 1}));
    // 99 is no known type; the call must still succeed, and gives event 108 with "Unknown Message
    // Type".
    for (uint32_t type : {uint32_t{VESK_EV_SYNCHRONIZED}, uint32_t{VESK_EV_CONNECTED}, uint32_t{VESK_EV_DISCONNECTED},
                          uint32_t{VESK_EV_REPL_BEGIN}, uint32_t{VESK_EV_REPL_END}, 99u})
        ASSERT_EQ(S_OK, event(type, {kHandle, 0}));
    ASSERT_EQ(S_OK, event(VESK_EV_ERROR, {kHandle, text("broken")}));
    ASSERT_EQ(S_OK, online_->OnTimer());

    // The control fires what the Online fires, OnTimer aside.
    Log expected = inner;
    // Event 200 is the Online's timer event. One entry fewer after the erase shows that the Online
    // fired it exactly once, and the comparison that the control did not fire it at all.
    std::erase(expected, "event 200");
    ASSERT_EQ(inner.size(), expected.size() + 1) << "the Online fired its timer event";
    EXPECT_EQ(expected, outer);
    // Two equal logs could both lack an event, so each expected one is also looked for by its
    // text.
    for (const char* e : {"event 109 3", "event 110 3 2 u4,c9", "event 100 3 Online", "event 111 3 1 [array]",
                          "event 112 3 1 [array]", "event 113 3 1", "event 107 3", "event 105 3", "event 106 3",
                          "event 114 3", "event 115 3", "event 108 3 Unknown Message Type", "event 108 3 broken"})
        EXPECT_NE(std::find(outer.begin(), outer.end(), e), outer.end()) << e;
}

TEST_F(OnlineDOTest, APutIsFiredAgainThenNotified) {
    Log log;
    watch(control_.get(), IID__IOnlineDOEvents, &log);
    // Both sinks write to one log, which makes the order of event and notification visible.
    watch(control_.get(), IID_IPropertyNotifySink, &log);
    struct Case {
        std::function<HRESULT()> put;
        Log expected;
    };
    Bstr quote{std::string_view("Quote")};
    // A put passed on to the Online gives event 0 with the property's name, then the notification:
    // in "event 0 TableName", "changed 0" the first 0 is the event's id and the second the
    // property's. Caption and FillColor give the notification alone.
    const Case cases[] = {
        {[&] { return control_->put_TableName(quote.get()); }, {"event 0 TableName", "changed 0"}},
        {[&] { return control_->put_ConnectionType(1); }, {"event 0 ConnectionType", "changed 3"}},
        {[&] { return control_->put_MaxRecords(4); }, {"event 0 MaxRecords", "changed 10"}},
        {[&] { return control_->put_FilterClause(quote.get()); }, {"event 0 FilterClause", "changed 12"}},
        {[&] { return control_->put_Caption(quote.get()); }, {"changed -518"}},
        {[&] { return control_->put_FillColor(0x123456); }, {"changed -510"}},
    };
    for (const Case& c : cases) {
        log.clear();
        ASSERT_EQ(S_OK, c.put());
        EXPECT_EQ(c.expected, log);
    }
    // A forwarded put leaves the control clean; a stock put makes it dirty.
    ComPtr<IPersistStreamInit> persist = control_.as<IPersistStreamInit>();
    ComPtr<IStream> stream;
    ASSERT_EQ(S_OK, com_create_memory_stream(stream.out()));
    // Saving with the flag 1 clears whatever the puts above left dirty, so the checks below start
    // from a clean control. IsDirty answers S_FALSE for clean and S_OK for dirty.
    ASSERT_EQ(S_OK, persist->Save(stream.get(), 1));
    EXPECT_EQ(S_FALSE, persist->IsDirty());
    ASSERT_EQ(S_OK, control_->put_TableName(quote.get()));
    EXPECT_EQ(S_FALSE, persist->IsDirty());
    ASSERT_EQ(S_OK, control_->put_TabStop(VARIANT_FALSE));
    EXPECT_EQ(S_OK, persist->IsDirty());

    // GetOnline twice, both let go: the control goes on.
    ComPtr<IOnline> a, b;
    ASSERT_EQ(S_OK, control_->GetOnline(a.out()));
    ASSERT_EQ(S_OK, control_->GetOnline(b.out()));
    EXPECT_EQ(online_.get(), a.get());
    a.reset();
    b.reset();
    BSTR name = nullptr;
    ASSERT_EQ(S_OK, control_->get_TableName(&name));
    EXPECT_EQ("Quote", bstr_to_utf8(name));
    SysFreeString(name);
}

TEST_F(OnlineDOTest, ListenersAreCountedAndToldAfterTheEvent) {
    ComPtr<DataSource> source = control_.as<DataSource>();
    ASSERT_TRUE(source);
    int32_t count = 0;
    ASSERT_EQ(S_OK, source->getDataMemberCount(&count));
    EXPECT_EQ(1, count);
    Bstr member;
    ASSERT_EQ(S_OK, source->getDataMemberName(0, member.out()));
    EXPECT_EQ("Online", member.utf8());
    EXPECT_EQ(E_POINTER, source->getDataMemberCount(nullptr));

    // The events go into the listeners' own log, so their order against the listeners' calls can
    // be checked.
    watch(control_.get(), IID__IOnlineDOEvents, &heard_);
    {
        ComPtr<DataSourceListener> one = listener("one"), two = listener("two");
        ASSERT_EQ(S_OK, source->addDataSourceListener(one.get()));
        ASSERT_EQ(S_OK, source->addDataSourceListener(two.get()));
        // The second add of the same listener succeeds but must not make it be told twice.
        ASSERT_EQ(S_OK, source->addDataSourceListener(one.get()));
        EXPECT_EQ(E_POINTER, source->addDataSourceListener(nullptr));
        // Removing a listener that was never added succeeds. The temporary dies at the end of this
        // statement, which is the 1 in gone_.
        ASSERT_EQ(S_OK, source->removeDataSourceListener(listener("never").get()));
        EXPECT_EQ(1, gone_);
    }
    // The control keeps its listeners alive after their owners let go.
    EXPECT_EQ(1, gone_);
    lay_out();
    auto first = std::find(heard_.begin(), heard_.end(), "event 100 3 Online");
    ASSERT_NE(first, heard_.end());
    Log told(first + 1, heard_.end());
    // The order among the listeners is left open, so their calls are sorted before the comparison.
    std::sort(told.begin(), told.end());
    EXPECT_EQ((Log{"listener one Online", "listener two Online"}), told);
    // Event 100 and one call for each of two listeners make 3; a second call to either would make
    // 4.
    EXPECT_EQ(heard_.end() - first, 3) << "each listener once, after the event";
}

TEST_F(OnlineDOTest, TheDataMemberIsTheMirror) {
    ComPtr<DataSource> source = control_.as<DataSource>();
    ComPtr<IUnknown> got;
    // Before the first layout there is no data member, and the answer is E_POINTER even with a
    // good place for the result.
    EXPECT_EQ(E_POINTER, source->getDataMember(nullptr, IID_IRowPosition, got.out()));
    EXPECT_EQ(E_POINTER, source->getDataMember(nullptr, IID_IRowPosition, nullptr));

    CBoundConsumer* consumer = nullptr;
    ASSERT_EQ(S_OK, CBoundConsumer::create(&consumer));
    ComPtr<DataSourceListener> keep = ComPtr<DataSourceListener>::adopt(consumer);
    // Fails because there is no member yet, but the consumer goes on listening: lay_out binds it
    // with no second call to bind, as bound() confirms.
    EXPECT_EQ(E_POINTER, consumer->bind(source.get(), u"anything"));

    lay_out();
    ASSERT_EQ(S_OK, event(VESK_EV_ADD_ROW, {kHandle, 1, text("1"), text("first"), 0}));
    ASSERT_EQ(S_OK, event(VESK_EV_ADD_ROW, {kHandle, 2, text("2"), text("second"), 0}));
    ASSERT_EQ(S_OK, event(VESK_EV_UPDATE_ROW, {kHandle, 1, text("1"), text("changed"), 0}));
    std::vector<std::string> columns;
    std::vector<std::vector<std::string>> rows;
    ASSERT_TRUE(consumer->bound());
    ASSERT_EQ(S_OK, consumer->read(&columns, &rows));
    EXPECT_EQ((std::vector<std::string>{"_id_", "id", "name"}), columns);
    // Row 2 comes before row 1, and the update changes row 1 instead of adding a third row. The
    // first column, _id_, holds the row id sent with the event.
    EXPECT_EQ((std::vector<std::vector<std::string>>{{"2", "2", "second"}, {"1", "1", "changed"}}), rows);

    // The member can be had under each of these interfaces; one it lacks is refused with
    // E_NOINTERFACE, not with the E_POINTER of a missing member.
    for (const IID* iid : {&IID_IRowPosition, &IID_IRowset, &IRecordset::iid, &IID_IDispatch}) {
        ComPtr<IUnknown> given;
        EXPECT_EQ(S_OK, source->getDataMember(nullptr, *iid, given.out()));
        EXPECT_TRUE(given);
    }
    EXPECT_EQ(E_NOINTERFACE, source->getDataMember(nullptr, IID_IStream, got.out()));

    // A new layout is a new member: the consumer binds again, to no rows.
    lay_out();
    ASSERT_EQ(S_OK, consumer->read(&columns, &rows));
    EXPECT_TRUE(rows.empty());
    consumer->unbind();
}

// The settings are stored in the standard property stream, byte for byte.
TEST_F(OnlineDOTest, StoresItsSettingsByteForByte) {
    Bstr caption{std::string_view("Quotes")}, table{std::string_view("Quote")}, fields{std::string_view("id,price")},
        key{std::string_view("id")}, sort{std::string_view("price DESC")};
    ASSERT_EQ(S_OK, control_->put_Caption(caption.get()));
    ASSERT_EQ(S_OK, control_->put_Enabled(VARIANT_FALSE));
    ASSERT_EQ(S_OK, control_->put_FillColor(0x00112233));
    ASSERT_EQ(S_OK, control_->put_ConnectionType(1));
    ASSERT_EQ(S_OK, control_->put_TableName(table.get()));
    ASSERT_EQ(S_OK, control_->put_FieldNames(fields.get()));
    ASSERT_EQ(S_OK, control_->put_KeyField(key.get()));
    ASSERT_EQ(S_OK, control_->put_Sort(1));
    ASSERT_EQ(S_OK, control_->put_MaxRecords(50));
    ASSERT_EQ(S_OK, control_->put_SortClause(sort.get()));
    ComPtr<IStream> stream;
    ASSERT_EQ(S_OK, com_create_memory_stream(stream.out()));
    ASSERT_EQ(S_OK, control_.as<IPersistStreamInit>()->Save(stream.get(), 1));

    // The expected stream is put together by hand, apart from the control's code, so a change of
    // order, type or size shows as a difference. Numbers are appended in the machine's own byte
    // order.
    std::string expected;
    auto u32 = [&](uint32_t v) { expected.append(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { expected.append(reinterpret_cast<const char*>(&v), 2); };
    // A string is its type, its length in bytes with the closing null, and its UTF-16 units: "id"
    // has length 2 * (2 + 1) = 6 and takes 2 + 4 + 6 = 12 bytes. A null string is the type and a
    // length of 0, 6 bytes in all. Each char becomes one unit, so the text must be ASCII.
    auto text = [&](const char* t) {
        u16(VT_BSTR);
        if (!t) return u32(0);
        u32(static_cast<uint32_t>(2 * (strlen(t) + 1)));
        for (const char* c = t; *c; ++c) u16(static_cast<uint16_t>(*c));
        u16(0);
    };
    u32(0x00000900);
    // Extents count hundredths of a millimetre, 2540 to the inch, so each side is 5080.
    u32(2 * 2540);  // the extent, two inches square
    u32(2 * 2540);
    text("Quotes");
    // Enabled, put to false above. The true after it belongs to a property this test leaves alone,
    // since untouched properties are stored too.
    u16(VT_BOOL), u16(0x0000);
    u16(VT_BOOL), u16(0xFFFF);
    u16(VT_UI4), u32(0x00112233);
    u16(VT_I4), u32(1);
    text("Quote");
    text("id,price");
    text("id");
    // Two texts that were never put still take their places with a zero length: entries carry a
    // type but no name, so a reader goes by their order.
    text(nullptr);
    text(nullptr);
    u16(VT_I4), u32(1);
    u16(VT_I4), u32(50);
    text("price DESC");
    text(nullptr);

    uint64_t size = 0;
    ASSERT_EQ(S_OK, stream->Seek(0, STREAM_SEEK_END, &size));
    std::string saved(size, '\0');
    ASSERT_EQ(S_OK, stream->Seek(0, STREAM_SEEK_SET, nullptr));
    ASSERT_EQ(S_OK, stream->Read(saved.data(), static_cast<uint32_t>(size), nullptr));
    EXPECT_EQ(expected, saved);

    // Loaded into a new control, the settings reach its Online and are saved alike.
    ComPtr<IOnlineDO> copy = create<IOnlineDO>(CLSID_OnlineDO);
    ASSERT_EQ(S_OK, stream->Seek(0, STREAM_SEEK_SET, nullptr));
    ASSERT_EQ(S_OK, copy.as<IPersistStreamInit>()->Load(stream.get()));
    ComPtr<IOnline> inner;
    ASSERT_EQ(S_OK, copy->GetOnline(inner.out()));
    Bstr got;
    // Asked of the inner Online and not of the control, to show that Load passes the values on.
    ASSERT_EQ(S_OK, inner->get_SortClause(got.out()));
    EXPECT_EQ("price DESC", got.utf8());
    ComPtr<IStream> again;
    ASSERT_EQ(S_OK, com_create_memory_stream(again.out()));
    ASSERT_EQ(S_OK, copy.as<IPersistStreamInit>()->Save(again.get(), 1));
    std::string resaved(size, '\0');
    ASSERT_EQ(S_OK, again->Seek(0, STREAM_SEEK_SET, nullptr));
    ASSERT_EQ(S_OK, again->Read(resaved.data(), static_cast<uint32_t>(size), nullptr));
    EXPECT_EQ(expected, resaved);

    // A stream cut short is refused whole.
    ComPtr<IOnlineDO> fresh = create<IOnlineDO>(CLSID_OnlineDO);
    ComPtr<IStream> cut;
    ASSERT_EQ(S_OK, com_create_memory_stream(cut.out()));
    // The last entry is a null string of 6 bytes; cutting 3 leaves its type and one byte of its
    // length. The table name before it is intact in the stream, so the empty TableName below shows
    // that a failed Load leaves no such setting behind.
    ASSERT_EQ(S_OK, cut->Write(expected.data(), static_cast<uint32_t>(expected.size() - 3), nullptr));
    ASSERT_EQ(S_OK, cut->Seek(0, STREAM_SEEK_SET, nullptr));
    EXPECT_EQ(STG_E_READFAULT, fresh.as<IPersistStreamInit>()->Load(cut.get()));
    ASSERT_EQ(S_OK, fresh->get_TableName(got.out()));
    EXPECT_EQ("", got.utf8());
}

TEST_F(OnlineDOTest, DrawsABoxWithItsCaption) {
    win_create_params form;
    form.proc = win_def_proc;
    form.text = "Form";
    form.rect = win_rect{0, 0, 240, 120};
    win_handle parent = win_create(form);
    ASSERT_NE(parent, 0u);
    // Left, top, width and height: the box spans 20 to 180 across and 10 to 70 down, and the
    // points checked below follow from that.
    win_rect where{20, 10, 160, 60};
    ASSERT_EQ(S_OK, control_.as<IOleObject>()->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, nullptr, 0, parent, &where));

    RecordingDc empty;
    win_paint(parent, empty);
    EXPECT_EQ((std::vector<std::string>{"Onl: "}), empty.texts());
    // A character the ANSI code page lacks shows as '?'.
    Bstr caption{std::u16string_view(u"Котировки \u4E2D")};
    ASSERT_EQ(S_OK, control_->put_Caption(caption.get()));
    // A fresh recorder holds this paint alone, without the text of the first.
    RecordingDc dc;
    win_paint(parent, dc);
    EXPECT_EQ((std::vector<std::string>{"Onl: Котировки ?"}), dc.texts());
    // The text is centred at 20 + 160 / 2 = 100 and placed 2 below the box's top at 10.
    EXPECT_NE(std::find(dc.lines().begin(), dc.lines().end(), "text 100,12 center #000000 Onl: Котировки ?"),
              dc.lines().end())
        << ::testing::PrintToString(dc.lines());

    const std::string png = folder_ + "/online_do.png";
    ASSERT_TRUE(win_write_png(parent, png));
    PngImage image(png);
    ASSERT_TRUE(image.ok());
    // The box's outline is dark, its inside light, and the caption's text is drawn at its top.
    EXPECT_TRUE(near(image.at(20, 40), WIN_COLOR_TEXT));
    EXPECT_TRUE(near(image.at(100, 60), WIN_COLOR_WINDOW));
    // The area lies inside the outline, so the dark pixels counted are the caption's. A lower
    // bound is used because an exact count would depend on how the font is drawn.
    EXPECT_GT(image.dark(win_rect{30, 12, 140, 16}), 20);
    // Removed here because TearDown's rmdir needs an empty folder.
    std::remove(png.c_str());
    // The control is closed while its parent window still exists.
    ASSERT_EQ(S_OK, control_.as<IOleObject>()->Close(OLECLOSE_NOSAVE));
    win_destroy(parent);
}

}  // namespace
