// The online control's property pages, made by the module's class factories and activated in a
// window of the test thread (off-screen), against controls that offer the three properties the
// page edits through IDispatch: filling, dirtiness, Apply, the error box, the page information,
// and a PNG of each page.
#include "com/ovelink/tests/online_pp_fixture.h"

#include <algorithm>
#include <future>

#include "platform/com/errorinfo.h"
#include "platform/window/dialog.h"
#include "platform/window/msgbox.h"
#include "platform/window/paint.h"
#include "testing/png_image.h"
#include "testing/poll.h"
#include "testing/temp_dir.h"

namespace {

using OnlinePPTest = PropertyPageTest;

TEST_F(OnlinePPTest, PageInformationComesFromTheTemplatesAndTheStringTable) {
    // The expected sizes are worked out from the same font the base units are measured with here,
    // so the test holds whatever width and height the font has on the machine running it.
    const win_size base = win_dialog_base_units("MS Sans Serif", 8);
    const struct {
        CLSID clsid;
        win_rect units;
        const char* title;
        const char* doc;
        const char* help;
    } cases[] = {{CLSID_OnlinePP, {0, 0, 252, 107}, "Data", "Data Online", "Dabrix.hlp"},
                 {CLSID_OnlinePPData, {0, 0, 214, 150}, "Data", nullptr, nullptr}};
    for (const auto& c : cases) {
        ComPtr<IPropertyPage> page = create<IPropertyPage>(c.clsid);
        ASSERT_TRUE(page);
        PROPPAGEINFO info;
        ASSERT_EQ(S_OK, page->GetPageInfo(&info));
        const win_rect pixels = win_dialog_to_pixels(c.units, base);
        EXPECT_EQ(pixels.width, info.size.width);
        EXPECT_EQ(pixels.height, info.size.height);
        // The one bound serves both cases. The data page is 214 units wide, so it has to grow by a
        // factor of more than 1.17 to pass 252 pixels, while the other page passes with any growth
        // of a whole pixel.
        EXPECT_GT(info.size.width, 252) << "dialog units are wider than a pixel";
        EXPECT_EQ(c.title, bstr_to_utf8(info.pszTitle));
        // A text the string table lacks (or holds empty) is null.
        const auto text = [](BSTR b) { return b == nullptr ? std::string("(null)") : bstr_to_utf8(b); };
        EXPECT_EQ(c.doc ? c.doc : "(null)", text(info.pszDocString));
        EXPECT_EQ(c.help ? c.help : "(null)", text(info.pszHelpFile));
        // The caller owns the three strings that GetPageInfo hands out and frees them in each
        // round. SysFreeString accepts null, which the data page relies on because it has neither
        // a doc string nor a help file.
        SysFreeString(info.pszTitle);
        SysFreeString(info.pszDocString);
        SysFreeString(info.pszHelpFile);
        EXPECT_EQ(E_POINTER, page->GetPageInfo(nullptr));
        // A page answers IPropertyPage and IUnknown only.
        EXPECT_FALSE(page.as<IDispatch>());
        EXPECT_TRUE(page.as<IUnknown>());
    }
    // Only the data page may be an aggregate's inner object.
    ComPtr<IClassFactory> factory;
    ASSERT_EQ(S_OK, get_class_object_(&CLSID_OnlinePP, &IID_IClassFactory, factory.out_void()));
    ComPtr<IUnknown> inner;
    ComPtr<IUnknown> outer = com_make<FakeOnlineControl, IUnknown>();
    // COM allows an aggregated object to be asked for nothing but IUnknown at creation. The
    // request is therefore valid in that respect, and the refusal comes from the class not
    // supporting aggregation.
    EXPECT_EQ(CLASS_E_NOAGGREGATION, factory->CreateInstance(outer.get(), IID_IUnknown, inner.out_void()));
    ASSERT_EQ(S_OK, get_class_object_(&CLSID_OnlinePPData, &IID_IClassFactory, factory.out_void()));
    EXPECT_EQ(S_OK, factory->CreateInstance(outer.get(), IID_IUnknown, inner.out_void()));
    EXPECT_TRUE(inner);
}

// Two controls with different values share one page, which shows how the page moves values both
// ways: the fill reads each object in turn into the same fields, and Apply writes those fields
// back to every object.
TEST_F(OnlinePPTest, FillingLeavesThePageCleanTypingMakesItDirtyAndApplyPutsTheValues) {
    ComPtr<FakeOnlineControl> first = make_control(1, "Quotes", "id,price");
    ComPtr<FakeOnlineControl> second = make_control(0, "Firm", "id,name");
    activate(CLSID_OnlinePP, {first.get(), second.get()});
    // The controls show the last object filled; filling marked nothing dirty.
    EXPECT_EQ(" 0 - VESK_DYNAMIC", selected_type());
    EXPECT_EQ(3, win_send(control(203), CB_GETCOUNT));
    EXPECT_EQ("Firm", win_get_text(control(205)));
    EXPECT_EQ(std::vector<std::string>({"Events", "Firm", "Quotes"}), items(205));
    EXPECT_EQ("id,name", win_get_text(control(201)));
    EXPECT_EQ(S_FALSE, page_->IsPageDirty());
    EXPECT_TRUE(site_->changes().empty());

    // A table that the list does not offer, typed over the shown one, and more fields.
    win_set_text(control(205), "");
    // Typed characters are added after the text already there, so without the clearing above the
    // table would read FirmTrades.
    type(205, "Trades");
    EXPECT_EQ(S_OK, page_->IsPageDirty());
    // Six letters were typed, yet the site has a single entry. It is told when the page turns from
    // clean to dirty, not about each further edit.
    EXPECT_EQ(std::vector<uint32_t>({PROPPAGESTATUS_DIRTY | PROPPAGESTATUS_VALIDATE}), site_->changes());
    type(201, ",code");
    select_type(1);
    ASSERT_EQ(S_OK, page_->Apply());
    EXPECT_EQ(S_FALSE, page_->IsPageDirty());
    EXPECT_EQ(PROPPAGESTATUS_CLEAN, site_->changes().back());
    for (FakeOnlineControl* c : {first.get(), second.get()}) {
        // Both controls get all three values in the same order: type, table, fields. The first one
        // held id,price but ends with id,name,code, because the page keeps one set of texts,
        // filled last from the second control.
        EXPECT_EQ(std::vector<std::string>({"3=1", "0=Trades", "5=id,name,code"}), c->puts());
    }
}

// The values are set through the control and later read from the Online object behind it, so a put
// that stopped at the control would be noticed.
TEST_F(OnlinePPTest, TheRealControlIsFilledAndItsOnlineTakesTheAppliedValues) {
    ComPtr<IOnlineDO> online_do = create<IOnlineDO>(CLSID_OnlineDO);
    ASSERT_TRUE(online_do);
    ComPtr<IOnline> online;
    ASSERT_EQ(S_OK, online_do->GetOnline(online.out()));
    Bstr table{std::string_view("Quotes")}, fields{std::string_view("id,price")};
    ASSERT_EQ(S_OK, online_do->put_ConnectionType(1));
    ASSERT_EQ(S_OK, online_do->put_TableName(table.get()));
    ASSERT_EQ(S_OK, online_do->put_FieldNames(fields.get()));
    // The sink is connected after the three puts above, so their events are not counted and any
    // event seen before Apply would have to come from the fill.
    auto* sink = advise<ComEventSink<IID__IOnlineDOEvents>>(online_do.get(), IID__IOnlineDOEvents);
    activate(CLSID_OnlinePP, {online_do.get()});
    EXPECT_EQ(" 1 - VESK_STATIC", selected_type());
    EXPECT_EQ("Quotes", win_get_text(control(205)));
    EXPECT_EQ("id,price", win_get_text(control(201)));
    EXPECT_EQ(S_FALSE, page_->IsPageDirty());
    EXPECT_EQ(0, sink->count.load()) << "filling puts nothing";
    type(205, "X");
    type(201, ",size");
    select_type(0);
    ASSERT_EQ(S_OK, page_->Apply());
    // The start value is neither of the types used here, so a getter that wrote nothing could not
    // pass for the expected 0.
    int32_t type_now = -2;
    Bstr table_now, fields_now;
    ASSERT_EQ(S_OK, online->get_ConnectionType(&type_now));
    ASSERT_EQ(S_OK, online->get_TableName(table_now.out()));
    ASSERT_EQ(S_OK, online->get_FieldNames(fields_now.out()));
    EXPECT_EQ(0, type_now);
    EXPECT_EQ("QuotesX", table_now.utf8());
    EXPECT_EQ("id,price,size", fields_now.utf8());
    // Each put went through the control, which fired its Online's PropertyChanged again.
    EXPECT_EQ(std::vector<std::string>({"ConnectionType", "TableName", "FieldNames"}),
              sink->args_of(0));
}

TEST_F(OnlinePPTest, AFillThatFailsLeavesThePageUnfilledAndChangesDoNotMakeItDirty) {
    ComPtr<FakeOnlineControl> unreadable = make_control(1, "Quotes", "id");
    unreadable->refuse_type_read();
    // A readable control stands behind the unreadable one. If the fill skipped a failing object
    // and went on, Firm would appear in the table field.
    ComPtr<FakeOnlineControl> later = make_control(0, "Firm", "id");
    activate(CLSID_OnlinePP, {unreadable.get(), later.get()});
    EXPECT_EQ(0, win_send(control(203), CB_GETCOUNT)) << "the fill stopped at the first object";
    EXPECT_EQ("", win_get_text(control(205)));
    type(201, "id");
    // Edits count as changes once a fill has completed. Here it did not, so the typing neither
    // marks the page dirty nor reaches the site.
    EXPECT_EQ(S_FALSE, page_->IsPageDirty());
    EXPECT_TRUE(site_->changes().empty());
}

TEST_F(OnlinePPTest, AConnectionTypeOutsideTheListSelectsNothingAndApplyKeepsThePageDirty) {
    ComPtr<FakeOnlineControl> online = make_control(7, "Quotes", "id");
    activate(CLSID_OnlinePP, {online.get()});
    EXPECT_EQ(CB_ERR, win_send(control(203), CB_GETCURSEL));
    EXPECT_EQ("", win_get_text(control(203)));
    type(205, "s");
    type(201, ",bid");
    // S_FALSE passes the SUCCEEDED macro, so a caller has to compare with S_OK to learn that
    // nothing was applied.
    EXPECT_EQ(S_FALSE, page_->Apply()) << "nothing chosen is not a success";
    EXPECT_EQ(S_OK, page_->IsPageDirty()) << "the typed table and fields are kept";
    EXPECT_EQ("Quotess", win_get_text(control(205)));
    // The selection is checked before the first put, so a missing type leaves the control
    // untouched rather than half changed.
    EXPECT_TRUE(online->puts().empty());
    // Once a type is chosen, the same Apply puts everything.
    select_type(1);
    EXPECT_EQ(S_OK, page_->Apply());
    EXPECT_EQ(std::vector<std::string>({"3=1", "0=Quotess", "5=id,bid"}), online->puts());
}

TEST_F(OnlinePPTest, ARefusedConnectionTypeShowsTheErrorBoxWithTheControlsDescription) {
    const struct {
        const char16_t* description;  // null: the control leaves no error information
        const char* shown;
    } cases[] = {{u"Тип соединения не поддерживается", "Тип соединения не поддерживается"},
                 {nullptr, "Unknown Error"}};
    for (const auto& c : cases) {
        ComPtr<FakeOnlineControl> online = make_control(0, "Quotes", "id");
        online->refuse_type(E_INVALIDARG, c.description);
        activate(CLSID_OnlinePP, {online.get()});
        type(201, "x");
        // This has to come before Apply, since the box must stay open until the other thread has
        // read it and pressed OK.
        ASSERT_TRUE(win_set_box_script("wait"));
        // The box runs its loop on this thread: another one reads it and answers it.
        auto box = std::async(std::launch::async, [] {
            // The box is found by its title as soon as it exists: its text and icon follow.
            win_handle shown = 0;
            wait_until([&] {
                shown = win_find("Error");
                return shown != 0 && win_child(shown, 0xFFFF) != 0 && win_child(shown, 0xFFFE) != 0;
            });
            // Text and icon are read before OK is posted, because the box and its children may be
            // gone as soon as the message is handled.
            const std::string text = win_get_text(win_child(shown, 0xFFFF));
            const bool icon = win_child(shown, 0xFFFE) != 0;
            win_post(shown, WM_COMMAND, win_command_word(IDOK, 0));
            return std::make_pair(text, icon);
        });
        // Apply blocks here until the box is answered. It returns E_FAIL, not the E_INVALIDARG
        // that the control gave.
        EXPECT_EQ(E_FAIL, page_->Apply());
        const auto [text, icon] = box.get();
        EXPECT_EQ(c.shown, text);
        EXPECT_TRUE(icon) << "the exclamation icon";
        EXPECT_EQ(S_OK, page_->IsPageDirty());
        // The type is put first and its refusal ends Apply, so neither the table nor the fields
        // are tried.
        EXPECT_EQ(std::vector<std::string>({"3=refused"}), online->puts());
        ASSERT_TRUE(win_set_box_script(""));
        deactivate();
    }
}

TEST_F(OnlinePPTest, TextsAreReadWithinTheirBoundAndARefusedTextAnswersSFalse) {
    ComPtr<FakeOnlineControl> online = make_control(1, "Quotes", "id");
    activate(CLSID_OnlinePP, {online.get()});
    const std::string too_long(DialogPropertyPage::kMaxControlText + 1, 'f');
    win_set_text(control(201), too_long);
    EXPECT_EQ(S_OK, page_->IsPageDirty());
    EXPECT_EQ(S_FALSE, page_->Apply());
    // Apply is not all or nothing. The type and table were already put when the field list turned
    // out one character too long, and they stay put.
    EXPECT_EQ(std::vector<std::string>({"3=1", "0=Quotes"}), online->puts());
    // The bound is inclusive: a text of exactly kMaxControlText characters is still read and put
    // whole.
    const std::string longest(DialogPropertyPage::kMaxControlText, 'f');
    win_set_text(control(201), longest);
    EXPECT_EQ(S_OK, page_->Apply());
    EXPECT_EQ("5=" + longest, online->puts().back());
    // A refused table name: S_FALSE without a box, the page dirty.
    online->refuse_text(E_INVALIDARG);
    type(205, "x");
    EXPECT_EQ(S_FALSE, page_->Apply());
    EXPECT_EQ(S_OK, page_->IsPageDirty());
}

TEST_F(OnlinePPTest, AnObjectWithoutTheControlInterfaceIsNeitherShownNorChanged) {
    ComPtr<IOnline> plain = create<IOnline>(CLSID_Online);
    ASSERT_TRUE(plain);
    Bstr table{std::string_view("Quotes")};
    ASSERT_EQ(S_OK, plain->put_TableName(table.get()));
    ComPtr<FakeOnlineControl> online = make_control(1, "Firm", "id");
    // The plain Online comes last on purpose. The last object filled is the one shown, so its
    // Quotes would replace Firm if the page accepted it.
    activate(CLSID_OnlinePP, {online.get(), plain.get()});
    EXPECT_EQ("Firm", win_get_text(control(205)));
    type(201, ",name");
    EXPECT_EQ(S_OK, page_->Apply());
    Bstr now;
    ASSERT_EQ(S_OK, plain->get_TableName(now.out()));
    EXPECT_EQ("Quotes", now.utf8());
    EXPECT_EQ("5=id,name", online->puts().back());
}

TEST_F(OnlinePPTest, TheDataPageShowsAnEmptyFormAndApplyChangesNothing) {
    ComPtr<FakeOnlineControl> online = make_control(1, "Quotes", "id");
    activate(CLSID_OnlinePPData, {online.get()});
    for (uint32_t id : {211u, 204u, 202u, 210u, 207u, 206u}) {
        EXPECT_EQ("", win_get_text(control(id))) << id;
    }
    type(204, "Firm");
    win_send(control(209), BM_CLICK);
    EXPECT_EQ(S_FALSE, page_->IsPageDirty());
    // With nothing to put, Apply still answers S_OK, unlike the other page, which answers S_FALSE
    // when no type is chosen.
    EXPECT_EQ(S_OK, page_->Apply());
    EXPECT_TRUE(online->puts().empty());
    EXPECT_TRUE(site_->changes().empty());
}

TEST_F(OnlinePPTest, EachPageDrawsItsForm) {
    TempDir dir;
    ComPtr<FakeOnlineControl> online = make_control(1, "Quotes", "id,price,size");
    const struct {
        CLSID clsid;
        const char* file;
        std::vector<uint32_t> fields;  // white input fields
        bool filled;                   // the field list shows the control's
    } cases[] = {{CLSID_OnlinePP, "online_pp.png", {203, 205, 201}, true},
                 {CLSID_OnlinePPData, "online_pp_data.png", {211, 204, 202, 210, 207, 206}, false}};
    for (const auto& c : cases) {
        activate(c.clsid, {online.get()});
        const std::string path = dir.path(c.file);
        ASSERT_TRUE(win_write_png(window_, path));
        PngImage png(path);
        ASSERT_TRUE(png.ok());
        const win_rect page = win_get_rect(window_);
        EXPECT_EQ(page.width, png.width());
        EXPECT_EQ(page.height, png.height());
        // The sample is taken near the bottom left corner, where the page's bare background is
        // expected.
        EXPECT_TRUE(near(WIN_COLOR_FACE, png.at(2, page.height - 2)));
        for (uint32_t id : c.fields) {
            const win_rect r = win_get_rect(control(id));
            // The strip is four rows high and starts two pixels inside the border. For a field 100
            // pixels wide it holds 384 pixels, of which more than 100 must be white, which leaves
            // room for text or a list button.
            EXPECT_GT(png.count(win_rect{r.x + 2, r.y + 2, r.width - 4, 4}, WIN_COLOR_WINDOW), r.width)
                << c.file << " field " << id;
        }
        // The labels left of the fields, and the values shown, are drawn as text.
        const win_rect first = win_get_rect(control(c.fields[0]));
        EXPECT_GT(png.dark(win_rect{0, first.y, first.x, first.height}), 40) << c.file;
        const win_rect last = win_get_rect(control(c.fields.back()));
        // The comparison works in both directions: a filled field needs more than 60 dark pixels,
        // and an empty one may have at most 60, which allows for its border.
        EXPECT_EQ(c.filled, png.dark(last) > 60) << c.file;
        deactivate();
    }
}

}  // namespace
