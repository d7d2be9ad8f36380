// What the property page tests share: an online control as a page reaches it (the connection
// type, table name and field list through IDispatch, answering for IOnlineDO, with puts that can
// be refused), a page site that records the page's status changes, and a page made by the
// module and activated in a window of the test thread.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "com/ovelink/tests/connection_fixture.h"
#include "platform/com/control/dialog_page.h"
#include "platform/com/errorinfo.h"
#include "platform/window/controls.h"

class FakeOnlineControl final : public IDispatch, public ComObjectRoot {
  public:
    static constexpr bool aggregatable = false;
    COM_DELEGATING_UNKNOWN

    void set(int32_t type, const std::string& table, const std::string& fields) {
        type_ = type, table_ = table, fields_ = fields;
    }
    // Puts of the connection type (or of a text) fail with result from now on; with a
    // description the control leaves error information.
    void refuse_type(HRESULT result, const char16_t* description) {
        refuse_type_ = result;
        description_ = description ? description : u"";
    }
    void refuse_text(HRESULT result) { refuse_text_ = result; }
    // Reads of the connection type fail from now on.
    void refuse_type_read() { refuse_read_ = true; }
    // The puts in order, "dispid=value" ("3=refused" for a refused type).
    const std::vector<std::string>& puts() const { return puts_; }

    HRESULT GetTypeInfoCount(uint32_t*) override { return E_NOTIMPL; }
    HRESULT GetTypeInfo(uint32_t, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(const IID&, char16_t**, uint32_t, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID id, const IID&, LCID, uint16_t flags, DISPPARAMS* params, VARIANT* result,
                   EXCEPINFO*, uint32_t*) override {
        if (id != 0 && id != 3 && id != 5) return DISP_E_MEMBERNOTFOUND;
        if (flags & DISPATCH_PROPERTYGET) {
            if (id == 3 && refuse_read_) return E_FAIL;
            Variant value = id == 3 ? Variant(type_) : Variant(std::string_view(id == 0 ? table_ : fields_));
            *result = value;
            VariantInit(&value);
            return S_OK;
        }
        Variant value;
        if (params->cArgs != 1) return DISP_E_BADPARAMCOUNT;
        HRESULT h = VariantChangeType(&value, &params->rgvarg[0], 0, id == 3 ? VT_I4 : VT_BSTR);
        if (FAILED(h)) return h;
        if (id == 3 && FAILED(refuse_type_)) {
            puts_.push_back("3=refused");
            if (description_.empty()) return refuse_type_;
            return com_report_error(u"Dabrix.OnlineDO", IID_IOnlineDO, description_, refuse_type_);
        }
        if (id != 3 && FAILED(refuse_text_)) return refuse_text_;
        const std::string shown = id == 3 ? std::to_string(value.lVal) : bstr_to_utf8(value.bstrVal);
        puts_.push_back(std::to_string(id) + "=" + shown);
        if (id == 3) type_ = value.lVal;
        else (id == 0 ? table_ : fields_) = shown;
        return S_OK;
    }

  protected:
    std::span<const InterfaceEntry> interface_table() override {
        static const InterfaceEntry table[] = {
            com_entry<FakeOnlineControl, IDispatch>(),
            {&IID_IOnlineDO, [](ComObjectRoot* o) -> IUnknown* {
                 return static_cast<IDispatch*>(static_cast<FakeOnlineControl*>(o));
             }}};
        return table;
    }

  private:
    int32_t type_ = 0;
    std::string table_, fields_;
    HRESULT refuse_type_ = S_OK, refuse_text_ = S_OK;
    bool refuse_read_ = false;
    std::u16string description_;
    std::vector<std::string> puts_;
};

class RecordingSite final : public IPropertyPageSite, public ComObjectRoot {
  public:
    static constexpr bool aggregatable = false;
    COM_DELEGATING_UNKNOWN

    HRESULT OnStatusChange(uint32_t flags) override {
        changes_.push_back(flags);
        return S_OK;
    }
    HRESULT GetLocaleID(LCID* lcid) override {
        *lcid = LOCALE_USER_DEFAULT;
        return S_OK;
    }
    HRESULT GetPageContainer(IUnknown**) override { return E_NOTIMPL; }
    HRESULT TranslateAccelerator(win_msg*) override { return S_FALSE; }
    const std::vector<uint32_t>& changes() const { return changes_; }

  protected:
    std::span<const InterfaceEntry> interface_table() override {
        static const InterfaceEntry table[] = {com_entry<RecordingSite, IPropertyPageSite>()};
        return table;
    }

  private:
    std::vector<uint32_t> changes_;
};

class PropertyPageTest : public ApartmentModuleTest {
  protected:
    void TearDown() override {
        deactivate();
        ApartmentModuleTest::TearDown();
    }

    static ComPtr<FakeOnlineControl> make_control(int32_t type, const std::string& table,
                                                  const std::string& fields) {
        ComPtr<IDispatch> made = com_make<FakeOnlineControl, IDispatch>();
        ComPtr<FakeOnlineControl> control(static_cast<FakeOnlineControl*>(made.get()));
        control->set(type, table, fields);
        return control;
    }

    // Makes the page, gives it a recording site and the objects, and shows it in a window of
    // its size; window_ is the page's own window.
    void activate(const CLSID& clsid, std::initializer_list<IUnknown*> objects) {
        deactivate();
        page_ = create<IPropertyPage>(clsid);
        ASSERT_TRUE(page_);
        ComPtr<IPropertyPageSite> site = com_make<RecordingSite, IPropertyPageSite>();
        site_ = ComPtr<RecordingSite>(static_cast<RecordingSite*>(site.get()));
        ASSERT_EQ(S_OK, page_->SetPageSite(site.get()));
        EXPECT_EQ(E_UNEXPECTED, page_->SetPageSite(site.get())) << "a site is held already";
        std::vector<IUnknown*> list(objects);
        ASSERT_EQ(S_OK, page_->SetObjects(uint32_t(list.size()), list.data()));
        PROPPAGEINFO info;
        ASSERT_EQ(S_OK, page_->GetPageInfo(&info));
        SysFreeString(info.pszTitle);
        SysFreeString(info.pszDocString);
        SysFreeString(info.pszHelpFile);
        win_create_params p;
        p.proc = win_def_proc;
        p.text = "Page host";
        p.style = WS_POPUP;
        p.rect = win_rect{0, 0, info.size.width, info.size.height};
        parent_ = win_create(p);
        ASSERT_NE(0u, parent_);
        const win_rect place{0, 0, info.size.width, info.size.height};
        ASSERT_EQ(S_OK, page_->Activate(parent_, &place, 1));
        ASSERT_EQ(S_OK, page_->Show(SW_SHOW));
        const std::vector<win_handle> children = win_children(parent_);
        ASSERT_EQ(1u, children.size());
        window_ = children[0];
    }
    void deactivate() {
        if (page_) {
            EXPECT_EQ(S_OK, page_->Deactivate());
            EXPECT_FALSE(win_is_window(window_));
            page_->SetObjects(0, nullptr);
            page_->SetPageSite(nullptr);
        }
        page_.reset();
        site_.reset();
        if (parent_ != 0) win_destroy(parent_);
        parent_ = window_ = 0;
    }

    win_handle control(uint32_t id) const { return win_child(window_, id); }
    // Types the text into the control, character by character.
    static void type_into(win_handle control, const std::string& text) {
        for (char c : text) win_send(control, WM_CHAR, uintptr_t(uint8_t(c)));
    }
    void type(uint32_t id, const std::string& text) { type_into(control(id), text); }
    std::vector<std::string> items(uint32_t id) const {
        std::vector<std::string> out;
        const intptr_t count = win_send(control(id), CB_GETCOUNT);
        for (intptr_t i = 0; i < count; ++i) {
            std::string text(size_t(win_send(control(id), CB_GETLBTEXTLEN, uintptr_t(i))) + 1, '\0');
            win_send(control(id), CB_GETLBTEXT, uintptr_t(i), reinterpret_cast<intptr_t>(text.data()));
            out.push_back(text.c_str());
        }
        return out;
    }
    // The text of the connection type selected ("" when none).
    std::string selected_type() const {
        const intptr_t at = win_send(control(203), CB_GETCURSEL);
        return at < 0 ? "" : items(203)[size_t(at)];
    }
    // Clicks the connection type list until the item of value is selected.
    void select_type(int32_t value) {
        for (int i = 0; i < 4; ++i) {
            const intptr_t at = win_send(control(203), CB_GETCURSEL);
            if (at >= 0 && win_send(control(203), CB_GETITEMDATA, uintptr_t(at)) == value) return;
            win_send(control(203), WM_LBUTTONDOWN, 0, win_point_word(5, 5));
        }
        ADD_FAILURE() << "no item of value " << value;
    }

    ComPtr<IPropertyPage> page_;
    ComPtr<RecordingSite> site_;
    win_handle parent_ = 0, window_ = 0;
};
