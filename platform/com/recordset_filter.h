// Criteria of the recordset's Filter and Find: comparisons of a field with a literal, joined by
// AND and OR (AND binds tighter), with parentheses.
//   criteria   = term { "OR" term }            term  = factor { "AND" factor }
//   factor     = "(" criteria ")" | field op literal
//   field      = name | "[" name "]"          op    = "=" | "<>" | "<" | ">" | "<=" | ">=" | "LIKE"
//   literal    = number | "'" text "'" ("''" is a quote) | "#" date "#" | "NULL"
// LIKE takes "*" or "%" for any run of characters. Texts compare without regard to case; a NULL
// field value satisfies only "= NULL" (and fails "<> NULL"). Keywords are case-insensitive.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/variant.h"

class RecordsetCriteria {
  public:
    struct Node;
    // Parses text against the field names; false with a reason in *error for bad criteria or an
    // unknown field. Field indexes refer to names' order.
    bool parse(std::u16string_view text, const std::vector<std::u16string>& names, std::string* error);
    // Whether a row's values (by field index) satisfy the criteria.
    bool matches(const std::vector<VARIANT>& values) const;
    bool empty() const { return root_ == nullptr; }

  private:
    std::shared_ptr<Node> root_;
};

// Whether two field names are the same (without regard to case).
bool recordset_same_name(std::u16string_view a, std::u16string_view b);

// Compares two values for sorting: texts without regard to case, numbers and dates by value,
// NULL first. Negative, 0 or positive.
int recordset_compare(const VARIANT& a, const VARIANT& b);
