// The control base as a container meets it: stock properties with change requests and
// notifications, persistence through a storage, in-place activation with a window of its own,
// drawing, class information, quick activation and the property-page list.
#include <gtest/gtest.h>

#include "platform/com/apartment.h"
#include "platform/com/control/tests/sample_control.h"
#include "platform/window/paint.h"
#include "testing/property_notify_sink.h"
#include "testing/window_recorder.h"

namespace {

// Counts the data and view changes it is told of.
class AdviseCounter final : public IAdviseSink, public ComObjectRoot {
  public:
    static constexpr bool aggregatable = false;
    COM_DELEGATING_UNKNOWN
    void OnDataChange() override { ++data; }
    void OnViewChange(uint32_t, int32_t) override { ++view; }
    void OnSave() override {}
    void OnClose() override { ++closed; }
    int data = 0, view = 0, closed = 0;

  protected:
    std::span<const InterfaceEntry> interface_table() override {
        static const InterfaceEntry table[] = {com_entry<AdviseCounter, IAdviseSink>()};
        return table;
    }
};

// Each test gets a fresh control with a recording sink already advised. COM is set up first and
// shut down last, after the sink and the control are released.
class Control : public ::testing::Test {
  protected:
    void SetUp() override {
        CoInitialize(nullptr);
        control_ = com_make<CSampleControl, IUnknown>(nullptr, sample_control_module());
        ASSERT_TRUE(control_);
        // The temporary reference from as() is gone after this statement; sample_ stays valid only
        // because control_ holds the object.
        sample_ = static_cast<CSampleControl*>(control_.as<ISampleControl>().get());
        sink_ = RecordingNotifySink::advised(control_.get(), &recording_);
        ASSERT_TRUE(sink_);
    }
    void TearDown() override {
        sink_.reset();
        control_.reset();
        CoUninitialize();
    }
    RecordingNotifySink& sink() { return *recording_; }

    ComPtr<IUnknown> control_;
    CSampleControl* sample_ = nullptr;
    ComPtr<IPropertyNotifySink> sink_;
    // Set by RecordingNotifySink::advised; a plain pointer that holds no reference, so use it only
    // while sink_ is alive.
    RecordingNotifySink* recording_ = nullptr;
};

// A stock put asks the sinks, stores, marks the control dirty, notifies, redraws and signals the
// data change; a refusal leaves everything as it was; frozen events ask and tell nobody.
TEST_F(Control, StockPutAsksNotifiesAndMarksDirty) {
    // One counter serves as both data sink and view sink, so the two counts come from the same
    // object.
    ComPtr<IAdviseSink> counter = com_make<AdviseCounter, IAdviseSink>();
    auto& counts = *static_cast<AdviseCounter*>(counter.get());
    uint32_t data_cookie = 0;
    ASSERT_EQ(control_.as<IDataObject>()->DAdvise(0, 0, counter.get(), &data_cookie), S_OK);
    ASSERT_EQ(control_.as<IViewObject>()->SetAdvise(DVASPECT_CONTENT, 0, counter.get()), S_OK);
    ComPtr<ISampleControl> c = control_.as<ISampleControl>();

    // A new control starts clean, so the S_OK further down must come from the put.
    EXPECT_EQ(control_.as<IPersistStreamInit>()->IsDirty(), S_FALSE);
    EXPECT_EQ(c->put_Caption(Bstr(std::u16string_view(u"One")).get()), S_OK);
    EXPECT_EQ(sink().requested, std::vector<DISPID>{DISPID_CAPTION});
    EXPECT_EQ(sink().changed, std::vector<DISPID>{DISPID_CAPTION});
    EXPECT_EQ(control_.as<IPersistStreamInit>()->IsDirty(), S_OK);
    EXPECT_EQ(counts.data, 1);
    EXPECT_EQ(counts.view, 1);

    // The request for Enabled is recorded and then refused: the put gives S_FALSE, which is a
    // success code, so the value is read back to see that nothing was stored.
    sink().refuse = true;
    EXPECT_EQ(c->put_Enabled(VARIANT_FALSE), S_FALSE);
    VARIANT_BOOL enabled = 0;
    c->get_Enabled(&enabled);
    EXPECT_EQ(enabled, VARIANT_TRUE);
    EXPECT_EQ(sink().changed.size(), 1u);
    EXPECT_EQ(counts.data, 1);

    // The sink still refuses, so S_OK here shows that a frozen control does not ask it.
    control_.as<IOleControl>()->FreezeEvents(1);
    EXPECT_EQ(c->put_Enabled(VARIANT_FALSE), S_OK);
    control_.as<IOleControl>()->FreezeEvents(0);
    c->get_Enabled(&enabled);
    EXPECT_EQ(enabled, VARIANT_FALSE);
    // Two requests, for Caption and for the refused Enabled; one change, for Caption. The frozen
    // put added to neither list.
    EXPECT_EQ(sink().requested.size(), 2u);
    EXPECT_EQ(sink().changed.size(), 1u);
    ASSERT_EQ(control_.as<IDataObject>()->DUnadvise(data_cookie), S_OK);
    // The cookie was used up by the first DUnadvise.
    EXPECT_EQ(control_.as<IDataObject>()->DUnadvise(data_cookie), OLE_E_NOCONNECTION);
}

// A storage keeps the property stream in its "Contents" stream; another control loads it.
TEST_F(Control, StorageKeepsTheContentsStream) {
    ComPtr<ISampleControl> c = control_.as<ISampleControl>();
    c->put_Name(Bstr(std::u16string_view(u"kept")).get());
    c->put_Count(42);
    c->put_Secret(Bstr(std::u16string_view(u"pw")).get());
    SIZEL size{1234, 567};
    control_.as<IOleObject>()->SetExtent(DVASPECT_CONTENT, &size);
    ComPtr<IStorage> storage;
    ASSERT_EQ(com_create_memory_storage(storage.out()), S_OK);
    ASSERT_EQ(control_.as<IPersistStorage>()->Save(storage.get(), 1), S_OK);
    ComPtr<IStream> contents;
    EXPECT_EQ(storage->OpenStream(u"Contents", STGM_READ, contents.out()), S_OK);
    // A name never written is reported as missing rather than created.
    EXPECT_EQ(storage->OpenStream(u"Other", STGM_READ, contents.out()), STG_E_FILENOTFOUND);

    ComPtr<IUnknown> other = com_make<CSampleControl, IUnknown>(nullptr, sample_control_module());
    ASSERT_EQ(other.as<IPersistStorage>()->Load(storage.get()), S_OK);
    auto* loaded = static_cast<CSampleControl*>(other.as<ISampleControl>().get());
    EXPECT_EQ(loaded->name(), "kept");
    EXPECT_EQ(loaded->count(), 42);
    // The first control was given pw, which must not travel through the storage.
    EXPECT_EQ(loaded->secret(), "");
    SIZEL got;
    other.as<IOleObject>()->GetExtent(DVASPECT_CONTENT, &got);
    EXPECT_EQ(got.cx, 1234);
    EXPECT_EQ(got.cy, 567);
    // Puts mark a control dirty, yet one that has just been loaded must report clean.
    EXPECT_EQ(other.as<IPersistStorage>()->IsDirty(), S_FALSE);
    CLSID clsid{};
    other.as<IPersistStorage>()->GetClassID(&clsid);
    EXPECT_EQ(clsid, CLSID_SampleControl);
}

// In-place activation makes a child window of the parent at the position; the window draws
// the control's view; closing destroys it.
TEST_F(Control, ActivatesWithAWindowOfItsOwn) {
    win_create_params form;
    form.proc = win_def_proc;
    form.text = "Form";
    form.rect = win_rect{0, 0, 300, 200};
    win_handle parent = win_create(form);
    ASSERT_NE(parent, 0u);
    ComPtr<IOleObject> object = control_.as<IOleObject>();
    win_rect where{10, 20, 120, 40};
    // The rectangle is in the parent's client pixels; win_get_rect below gives the child's place
    // in the same terms.
    ASSERT_EQ(object->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, nullptr, 0, parent, &where), S_OK);
    win_handle window = 0;
    ASSERT_EQ(control_.as<IOleInPlaceObject>()->GetWindow(&window), S_OK);
    EXPECT_EQ(win_parent(window), parent);
    EXPECT_EQ(win_get_rect(window).x, 10);
    control_.as<ISampleControl>()->put_Caption(Bstr(std::u16string_view(u"x")).get());

    RecordingDc dc;
    // Painting the parent paints the child too, recorded in the parent's coordinates: the frame
    // line starts at 10,20, where the control was placed.
    win_paint(parent, dc);
    EXPECT_EQ(dc.texts(), std::vector<std::string>{"Sample: x"});
    EXPECT_NE(std::find(dc.lines().begin(), dc.lines().end(), "frame 10,20 120x40 #000000"), dc.lines().end())
        << ::testing::PrintToString(dc.lines());

    win_rect moved{50, 60, 100, 30};
    // Position and clip rectangle are the same, so the move is not clipped.
    ASSERT_EQ(control_.as<IOleInPlaceObject>()->SetObjectRects(&moved, &moved), S_OK);
    control_.as<IOleInPlaceObject>()->GetWindow(&window);
    EXPECT_EQ(win_get_rect(window).y, 60);

    // Advised only now, just before Close, so closed counts what Close itself reports.
    ComPtr<IAdviseSink> counter = com_make<AdviseCounter, IAdviseSink>();
    uint32_t cookie = 0;
    object->Advise(counter.get(), &cookie);
    ASSERT_EQ(object->Close(OLECLOSE_NOSAVE), S_OK);
    // The variable still holds the old handle, which must no longer name a live window.
    EXPECT_FALSE(win_is_window(window));
    EXPECT_EQ(static_cast<AdviseCounter*>(counter.get())->closed, 1);
    EXPECT_EQ(control_.as<IOleInPlaceObject>()->GetWindow(&window), E_FAIL);
    // The test made the parent itself, so closing the control leaves it to be destroyed here.
    win_destroy(parent);
}

// Class information, the default outgoing interface, the page list and quick activation.
TEST_F(Control, DescribesItselfToTheContainer) {
    ComPtr<ITypeInfo> info;
    ASSERT_EQ(control_.as<IProvideClassInfo>()->GetClassInfo(info.out()), S_OK);
    Bstr name;
    // DISPID_UNKNOWN asks for the documentation of the type itself, not of one of its members.
    info->GetDocumentation(DISPID_UNKNOWN, name.out(), nullptr, nullptr, nullptr);
    EXPECT_EQ(name.utf8(), "SampleControl");
    GUID events{};
    EXPECT_EQ(control_.as<IProvideClassInfo2>()->GetGUID(GUIDKIND_DEFAULT_SOURCE_DISP_IID, &events), S_OK);
    EXPECT_EQ(events, IID__ISampleControlEvents);
    // A kind other than the default source interface is refused.
    EXPECT_EQ(control_.as<IProvideClassInfo2>()->GetGUID(2, &events), E_INVALIDARG);

    CAUUID pages;
    ASSERT_EQ(control_.as<ISpecifyPropertyPages>()->GetPages(&pages), S_OK);
    ASSERT_EQ(pages.cElems, 1u);
    EXPECT_EQ(pages.pElems[0], CLSID_SampleControl);
    // GetPages allocates the array and the caller frees it with CoTaskMemFree.
    CoTaskMemFree(pages.pElems);

    ComPtr<IPropertyNotifySink> second = com_make<RecordingNotifySink, IPropertyNotifySink>();
    QACONTAINER container;
    // The local second keeps its own reference, so the sink is still there for the checks below.
    container.property_notify_sink = second.get();
    QACONTROL answer;
    ASSERT_EQ(control_.as<IQuickActivate>()->QuickActivate(&container, &answer), S_OK);
    EXPECT_EQ(answer.misc_status, 132497u);
    EXPECT_NE(answer.property_notify_cookie, 0u);
    // One put must reach both sinks: the one from QuickActivate joins the fixture's and does not
    // replace it. Each list holds just this change, as no property was put before.
    control_.as<ISampleControl>()->put_Name(Bstr(std::u16string_view(u"n")).get());
    EXPECT_EQ(static_cast<RecordingNotifySink*>(second.get())->changed, std::vector<DISPID>{1});
    EXPECT_EQ(sink().changed, std::vector<DISPID>{1});
}

}  // namespace
