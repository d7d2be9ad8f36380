// SchemeDO: the scheme walk through the control on a real site, its events reaching every sink in
// the scheme's order; its interfaces; its stored data (the extent alone) byte for byte, a corrupt
// stream refused; its drawing on an X display.
#include <cstdio>

#include "com/ovelink/tests/scheme_fixture.h"
#include "platform/com/control/control.h"
#include "platform/com/errorinfo.h"
#include "platform/window/display.h"
#include "platform/window/paint.h"
#include "testing/png_image.h"
#include "testing/property_bytes.h"
#include "testing/xvfb.h"

namespace {

using SchemeDOTest = SchemeSiteTest;

// GetScheme through the control's interface and through its dispatch: each sink receives the
// walk in the scheme's order before the call returns; without a connection one Error event.
TEST_F(SchemeDOTest, GetSchemeFiresTheWalkOnItsSinks) {
    ComPtr<IScheme> control = create<IScheme>(CLSID_SchemeDO);
    ASSERT_TRUE(control);
    // This sink connects before there is a scheme to read. It is checked once, for the failed
    // call, and stays connected while the later walks run.
    SchemeSink* before = advise<SchemeSink>(control.get(), IID__ISchemeEvents);
    // Set to the opposite of the expected answer, so the check below proves that the call wrote
    // it. A missing scheme shows in this value and in the event, while the HRESULT stays S_OK.
    VARIANT_BOOL read = VARIANT_TRUE;
    EXPECT_EQ(S_OK, control->GetScheme(&read));
    EXPECT_EQ(VARIANT_FALSE, read);
    EXPECT_EQ(std::vector<std::string>{"110:0"}, sequence(before));

    // An ASSERT inside a helper returns from the helper alone. This wrapper ends the test as well,
    // so ds_ is not used below after a failed opening.
    ASSERT_NO_FATAL_FAILURE(open_connection());
    // The last number of the "44" record is the count of tables, and that of a "c4" record the
    // count of "cc" columns following it: two tables, Quote with 2 columns and Empty with 0. Keep
    // the counts in step with the records.
    ds_->SetScheme([](CommServMsg* m) {
        CommServMsgCompose(m, "44", 80, 2);
        CommServMsgCompose(m, "c4", "Quote", 2);
        CommServMsgCompose(m, "cc", "id", "u4");
        CommServMsgCompose(m, "cc", "price", "d12.2");
        CommServMsgCompose(m, "c4", "Empty", 0);
    });
    // A table's event comes before those of its columns, and each column event repeats the table's
    // name. Empty therefore gives a 101 line with no 102 after it, and 100 closes the walk.
    const std::vector<std::string> walk{"101:0,Quote", "102:0,Quote,id,u4", "102:0,Quote,price,d12.2",
                                        "101:0,Empty", "100:0"};
    SchemeSink* first = advise<SchemeSink>(control.get(), IID__ISchemeEvents);
    SchemeSink* second = advise<SchemeSink>(control.get(), IID__ISchemeEvents);
    EXPECT_EQ(S_OK, control->GetScheme(&read));
    EXPECT_EQ(VARIANT_TRUE, read);
    EXPECT_EQ(walk, sequence(first));
    EXPECT_EQ(walk, sequence(second));
    // Delivery happens on the thread that called GetScheme, not on one of the library's.
    for (const SchemeSink::Event& e : first->events()) EXPECT_EQ(thread_number(), e.thread);

    Variant result;
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    // Here 102 is the dispatch number of GetScheme itself; that FoundColumn has the same number
    // among the events is no link between them. With no arguments passed, the answer comes back in
    // the result variant.
    ASSERT_EQ(S_OK, control.as<IDispatch>()->Invoke(102, IID_NULL, 0, DISPATCH_METHOD, &none, &result, nullptr,
                                                    nullptr));
    EXPECT_EQ(VT_BOOL, result.vt);
    EXPECT_EQ(VARIANT_TRUE, result.boolVal);
    // A sink keeps what it has received, so after the second walk it holds the five lines twice,
    // ten in all.
    std::vector<std::string> twice = walk;
    twice.insert(twice.end(), walk.begin(), walk.end());
    EXPECT_EQ(twice, sequence(first));
}

// Exactly the control's interfaces and its one connection point; the members it does not offer;
// never aggregated.
TEST_F(SchemeDOTest, InterfacesAndTheMembersItDoesNotOffer) {
    ComPtr<IScheme> control = create<IScheme>(CLSID_SchemeDO);
    ASSERT_TRUE(control);
    for (const IID* iid : {&IID_IDispatch, &IID_ISupportErrorInfo, &IID_IOleControl, &IID_IOleObject,
                           &IID_IOleInPlaceObjectWindowless, &IID_IOleInPlaceObject, &IID_IOleWindow,
                           &IID_IOleInPlaceActiveObject, &IID_IViewObjectEx, &IID_IViewObject2, &IID_IViewObject,
                           &IID_IPersistStreamInit, &IID_IPersist, &IID_IConnectionPointContainer}) {
        ComPtr<IUnknown> got;
        EXPECT_EQ(S_OK, control->QueryInterface(*iid, got.out_void())) << guid_to_string(*iid);
    }
    // Containers choose how to host a control by asking for interfaces, so answering one of these
    // would change the control's behaviour in them.
    for (const IID* iid : {&IID_IPersistStorage, &IID_IProvideClassInfo, &IID_IProvideClassInfo2,
                           &IID_IQuickActivate, &IID_IDataObject, &IID_ISpecifyPropertyPages}) {
        ComPtr<IUnknown> got;
        EXPECT_EQ(E_NOINTERFACE, control->QueryInterface(*iid, got.out_void())) << guid_to_string(*iid);
    }
    ComPtr<IConnectionPoint> point;
    EXPECT_EQ(S_OK, control.as<IConnectionPointContainer>()->FindConnectionPoint(IID__ISchemeEvents, point.out()));
    EXPECT_EQ(CONNECT_E_NOCONNECTION,
              control.as<IConnectionPointContainer>()->FindConnectionPoint(IID_IPropertyNotifySink, point.out()));
    EXPECT_EQ(S_OK, control.as<ISupportErrorInfo>()->InterfaceSupportsErrorInfo(IID_IScheme));
    // S_FALSE is a success code, so the exact value is compared; a mere test for success would
    // accept both answers.
    EXPECT_EQ(S_FALSE, control.as<ISupportErrorInfo>()->InterfaceSupportsErrorInfo(IID_IDispatch));

    VARIANT_BOOL result = VARIANT_TRUE;
    EXPECT_EQ(E_NOTIMPL, control->Open(&result));
    EXPECT_EQ(VARIANT_FALSE, result);
    // 7 is neither VARIANT_TRUE (-1) nor VARIANT_FALSE (0), so a write of either would show. Open,
    // above, does clear its result although it fails.
    result = 7;
    EXPECT_EQ(E_NOTIMPL, control->Close(&result));
    EXPECT_EQ(7, result) << "Close leaves its result untouched";

    ComPtr<IClassFactory> factory;
    ASSERT_EQ(S_OK, get_class_object_(&CLSID_SchemeDO, &IID_IClassFactory, factory.out_void()));
    ComPtr<IUnknown> inner;
    // The control merely serves as a non-null outer object. IUnknown is the one interface COM lets
    // an aggregating caller ask for, so the refusal can only concern the aggregation.
    EXPECT_EQ(CLASS_E_NOAGGREGATION, factory->CreateInstance(control.get(), IID_IUnknown, inner.out_void()));
}

// The stored data is the version and the extent, byte for byte; a load puts the extent back and
// saves the same bytes again; a corrupt stream is refused and changes nothing.
TEST_F(SchemeDOTest, StoresItsExtentAlone) {
    ComPtr<IScheme> control = create<IScheme>(CLSID_SchemeDO);
    ComPtr<IPersistStreamInit> persist = control.as<IPersistStreamInit>();
    ASSERT_TRUE(persist);
    // A persistent object starts with either InitNew or Load: this one takes the defaults, the
    // other one below goes through Load alone.
    ASSERT_EQ(S_OK, persist->InitNew());
    ComPtr<IStream> stream;
    ASSERT_EQ(S_OK, com_create_memory_stream(stream.out()));
    ASSERT_EQ(S_OK, persist->Save(stream.get(), 1));
    std::vector<uint8_t> want;
    put_u32(want, 0x900);
    // Extents are in hundredths of a millimetre, 2540 to the inch, so two inches are 5080. With
    // the version word the stream is 12 bytes long.
    put_u32(want, 5080), put_u32(want, 5080);
    EXPECT_EQ(want, bytes_of(stream.get())) << "a new control: two inches square";

    std::vector<uint8_t> stored;
    put_u32(stored, 0x900);
    // As a signed number this width is negative. Its return unchanged from GetExtent and Save
    // shows that a load neither clamps nor rejects an odd extent.
    put_u32(stored, 0x80000001u), put_u32(stored, 300);
    ComPtr<IScheme> other = create<IScheme>(CLSID_SchemeDO);
    ASSERT_EQ(S_OK, other.as<IPersistStreamInit>()->Load(stream_of(stored).get()));
    SIZEL extent{};
    other.as<IOleObject>()->GetExtent(DVASPECT_CONTENT, &extent);
    EXPECT_EQ(0x80000001u, static_cast<uint32_t>(extent.cx)) << "stored as a raw word";
    EXPECT_EQ(300, extent.cy);
    ComPtr<IStream> again;
    ASSERT_EQ(S_OK, com_create_memory_stream(again.out()));
    ASSERT_EQ(S_OK, other.as<IPersistStreamInit>()->Save(again.get(), 1));
    EXPECT_EQ(stored, bytes_of(again.get()));

    struct Corrupt {
        const char* what;
        std::vector<uint8_t> bytes;
        HRESULT refused;
    };
    std::vector<uint8_t> newer, cut, empty;
    // Full length, so the version is the only thing to refuse. The next stream has the right
    // version but ends after 10 of the 12 bytes, in the middle of the height.
    put_u32(newer, 0x901), put_u32(newer, 7), put_u32(newer, 7);
    put_u32(cut, 0x900), put_u32(cut, 7), put_u16(cut, 7);
    const Corrupt cases[] = {{"a newer version", newer, E_FAIL},
                             {"the extent cut short", cut, STG_E_READFAULT},
                             {"nothing", empty, STG_E_READFAULT}};
    // The cases run in turn on the object loaded above, so the height of 300 must outlast every
    // refusal; a 7 would mean that a refused stream had been applied.
    for (const Corrupt& c : cases) {
        EXPECT_EQ(c.refused, other.as<IPersistStreamInit>()->Load(stream_of(c.bytes).get())) << c.what;
        other.as<IOleObject>()->GetExtent(DVASPECT_CONTENT, &extent);
        EXPECT_EQ(300, extent.cy) << c.what;
    }
}

// In place on a form shown on an X display: a box over the control's bounds with "Scheme"
// centred at its top, on the screen and in the form's own picture.
TEST_F(SchemeDOTest, DrawsALabelledBoxOnTheScreen) {
    XvfbServer xvfb;
    ASSERT_FALSE(xvfb.name().empty()) << "no Xvfb could be started";
    ASSERT_TRUE(win_open_display(xvfb.name().c_str()));
    ComPtr<IScheme> control = create<IScheme>(CLSID_SchemeDO);
    win_create_params form;
    form.proc = win_def_proc;
    form.text = "Form";
    form.style = WS_VISIBLE;
    form.rect = win_rect{40, 40, 240, 120};
    const win_handle parent = win_create(form);
    ASSERT_NE(0u, parent);
    // Relative to the form's client area; the screen position is worked out from it below.
    const win_rect where{20, 30, 160, 50};
    ASSERT_EQ(S_OK, control.as<IOleObject>()->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, nullptr, 0, parent, &where));

    // The display asks the form's owner to draw it; the form's timer wakes this thread's loop.
    ASSERT_TRUE(win_set_timer(parent, 1, 20));
    // Handles one message per call, so that the wait below can look at the screen between
    // messages.
    const auto serve_window = [] {
        win_msg message;
        if (win_get_message(&message)) win_dispatch(message);
    };
    const std::string shot = folder_ + "/screen.png", own = folder_ + "/scheme_do.png";
    // An ASSERT in this lambda leaves only the lambda, so the clean-up after it runs even when a
    // check fails.
    [&] {
        const win_rect r = win_get_rect(parent);
        const win_rect client = win_client_rect(parent);
        const int left = r.x + client.x + where.x, top = r.y + client.y + where.y;
        // Drawing reaches the display some time after activation, so the screen is polled. Both
        // the corner and the caption must be there, lest a half-drawn box be taken for the
        // finished one.
        ASSERT_TRUE(wait_until([&] {
            serve_window();
            if (!xvfb.screenshot(shot)) return false;
            PngImage png(shot);
            return near(png.at(left, top), WIN_COLOR_TEXT) && png.dark(win_rect{left + 50, top + 2, 60, 14}) > 20;
        })) << "the control never showed";
        ASSERT_TRUE(win_write_png(parent, own));
        for (const std::string& path : {shot, own}) {
            PngImage image(path);
            ASSERT_TRUE(image.ok()) << path;
            // The same box has two origins: its place on the whole screen in one picture, and (20,
            // 30) in the form's own.
            const int x = path == shot ? left : where.x, y = path == shot ? top : where.y;
            EXPECT_TRUE(near(WIN_COLOR_TEXT, image.at(x, y))) << path << ": the box's corner";
            // The last pixel inside the bounds: 20 + 160 - 1 = 179 across and 30 + 50 - 1 = 79
            // down in the form's picture.
            EXPECT_TRUE(near(WIN_COLOR_TEXT, image.at(x + where.width - 1, y + where.height - 1))) << path;
            EXPECT_TRUE(near(WIN_COLOR_WINDOW, image.at(x + 10, y + 40))) << path << ": the white inside";
            // The caption is sought in the middle 60 of the 160 pixels, which leaves 50 on either
            // side.
            EXPECT_GT(image.dark(win_rect{x + 50, y + 2, 60, 14}), 20) << path << ": the caption";
            // Text aligned to the left would leave dark pixels in this strip.
            EXPECT_EQ(0, image.dark(win_rect{x + 2, y + 2, 40, 14})) << path << ": centred";
            // The rest of the inside, from 20 down to 2 short of the bottom (20 + 28 = 48 of 50),
            // clear of the border.
            EXPECT_EQ(0, image.dark(win_rect{x + 2, y + 20, where.width - 4, where.height - 22})) << path;
        }
    }();
    // KEEP_PNG gives the path to move the form's picture to; the remove that follows then finds
    // nothing, which does no harm.
    if (getenv("KEEP_PNG")) std::rename(own.c_str(), getenv("KEEP_PNG"));
    std::remove(own.c_str());
    std::remove(shot.c_str());
    // The control goes before the window it lives in, and the window before the display
    // connection.
    control.as<IOleObject>()->Close(OLECLOSE_NOSAVE);
    win_destroy(parent);
    win_close_display();
}

}  // namespace
