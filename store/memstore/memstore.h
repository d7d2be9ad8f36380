// The in-memory relational store: a backend of the table layer (store/tbl.h) that keeps its
// database in process memory, with the contract of a real database: tables made by tbl_create
// with every index of their descriptor, unique indexes enforced (a duplicate is a database
// error), rows reached only inside the transaction, which a rollback undoes. The database lives
// until the process ends (tbl_cleanup only disconnects). One thread at a time, as the table layer.
#pragma once

#include <cstdint>
#include <vector>

#include "store/tbl.h"

// The backend's calls, for tbl_install.
const tbl_services* memstore_services();

// TEST ONLY: drops every table and ends an open transaction. No handle may be open.
void memstore_reset_for_test();
// TEST ONLY: copies of the rows of the named table in the order of its first index; empty when
// there is no such table. Reads outside the transaction rules.
std::vector<std::vector<uint8_t>> memstore_rows_for_test(const char* table);
