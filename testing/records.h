// Record builders shared by the tests of the modules above the schema.
#pragma once

#include <gtest/gtest.h>

#include "common/bcd.h"
#include "common/text.h"
#include "schema/tables.h"
#include "testing/rc.h"

// A Firm record (unique indexes IDX_ID 0, IDX_REV 1 and F_Name_U 2 on name), empty elsewhere.
inline Firm_rec firm(uint32_t id, uint32_t rev, const char* name) {
    Firm_rec r;
    Firm_desc.rec_clear(&r);
    r.id = id;
    r.rev = rev;
    text_ncopy(r.name, name, sizeof r.name);
    return r;
}

// A Bond record with id and rev, empty elsewhere.
inline Bond_rec bond(uint32_t id, uint32_t rev) {
    Bond_rec r;
    Bond_desc.rec_clear(&r);
    r.id = id;
    r.rev = rev;
    return r;
}

// A Quote record with id (rev the same), issue and firm names and, when given, the price as text;
// empty elsewhere.
inline Quote_rec quote(uint32_t id, const char* issue, const char* firm,
                       const char* price = nullptr) {
    Quote_rec r;
    Quote_desc.rec_clear(&r);
    r.id = id;
    r.rev = id;
    text_ncopy(r.issue_name, issue, sizeof r.issue_name);
    text_ncopy(r.firm_name, firm, sizeof r.firm_name);
    if (price != nullptr) {
        EXPECT_RC_OK(bcd_from_text(r.price, bcd_make_prec(16, 5), price));
    }
    return r;
}
