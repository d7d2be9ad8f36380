// The online control's property pages. OnlinePP shows the connection type, the table name and
// the field list of the controls handed over and puts them back on Apply; OnlinePPData shows a
// larger form that stays empty and changes nothing. Both reach a control through its IOnlineDO;
// an object without it is neither shown nor changed. Apartment-threaded (the frame's thread).
#pragma once

#include "com/ovelink/dabrix.h"
#include "platform/com/control/dialog_page.h"

class COnlinePP final : public DialogPropertyPage {
  public:
    static constexpr bool aggregatable = false;
    COnlinePP();

    // For each control in turn: the connection type selected (none selected: S_FALSE, the page
    // stays dirty and nothing is put), then the table name and the field list as typed. A refused
    // connection type shows the control's error description in a box and answers E_FAIL; a text
    // that cannot be read or is refused answers S_FALSE. Any failure leaves the page dirty and
    // the later controls unvisited.
    HRESULT Apply() override;

  protected:
    std::span<const InterfaceEntry> interface_table() override;
    intptr_t on_message(uint32_t m, uintptr_t wp, intptr_t lp) override;

  private:
    bool fill(IOnlineDO* online);
    HRESULT apply_to(IOnlineDO* online);
    void show_error();

    bool initialised_ = false;  // set by the first fill that succeeds, for the page's life
    bool filling_ = false;      // while the page fills its controls, nothing makes it dirty
};

class COnlinePPData final : public DialogPropertyPage {
  public:
    static constexpr bool aggregatable = true;
    COnlinePPData();

    // Visits nothing, clears the dirty flag: S_OK.
    HRESULT Apply() override;

  protected:
    std::span<const InterfaceEntry> interface_table() override;
};
