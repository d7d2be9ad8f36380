// Record builders shared by the tests of the modules above the schema.
#pragma once

#include "common/text.h"
#include "schema/tables.h"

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
