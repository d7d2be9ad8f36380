// The field-list parser: fills a transaction message's body from a list of field names and a list
// of values given as texts, field by field in the scheme's order. Plain functions without state;
// failures are reported through the library's reporter (report.h).
//
// Both lists are comma-separated and go in step: the k-th value belongs to the k-th name. In the
// values a backslash takes the next character literally (a backslash before a comma puts the
// comma into the value); blanks and tabs before a value and around a name are skipped. A field's
// name counts only as a whole word of the names text (no letter, digit or '_' right before or
// after it; case-sensitive).
#pragma once

#include "client/vesk/vesk.h"
#include "common/msg.h"

// Appends the fields of def to msg's body by their type texts: a named field with its value, any
// other with its type's empty value. False after reporting a named field without value, a value
// its type refuses, or names that match no field (the body then holds the fields before the
// failure). Values left over after the last name are reported and do not fail the fill. Null
// texts count as empty.
bool vesk_fill_fields(const MsgDef& def, COREMSG* msg, const char* names, const char* values);
