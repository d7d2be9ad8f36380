// The rows of a recordset, shared by its clones and by the row sets made over it (recordset_object.cc
// and rowset.cc only). Rows are kept in the order they were added; each has a bookmark, a number
// given when it was added that grows with every row of the store and never names another row.
// A store is used by one thread at a time, like its recordsets.
#pragma once

#include <memory>
#include <vector>

#include "platform/com/recordset_object.h"

struct CRecordset::Row {
    explicit Row(size_t fields) : values(fields) {
        for (VARIANT& v : values) {
            VariantInit(&v);
            v.vt = VT_NULL;
        }
    }
    ~Row() {
        for (VARIANT& v : values) VariantClear(&v);
    }
    Row(const Row&) = delete;
    Row& operator=(const Row&) = delete;
    std::vector<VARIANT> values;
    uint32_t bookmark = 0;
    bool deleted = false;
};

struct CRecordset::Store {
    std::vector<FieldDef> fields;
    std::vector<std::shared_ptr<Row>> rows;
    uint64_t version = 0;         // changes with every row added, deleted or written
    uint32_t next_bookmark = 1;   // the bookmark of the next row added
};
