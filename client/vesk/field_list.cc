/*
 * Splits a names text and a values text into lists and appends the fields of a message definition
 * to a message body in the definition's order. Matching starts from the definition: a field is
 * looked up in the raw names text, and the number of commas before the match is its index into the
 * split values. Names that no field claimed are looked for after that loop, when the whole body
 * has already been appended.
 */
#include "client/vesk/field_list.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "client/vesk/report.h"
#include "common/typed.h"

namespace {

// The unknown names are joined into at most this many characters.
constexpr size_t kUnknownNamesMax = 1023;

bool is_blank(char ch) {
    return ch == ' ' || ch == '\t';
}

bool is_word(char ch) {
    return std::isalnum(static_cast<unsigned char>(ch)) != 0 || ch == '_';
}

// The names text split at its commas, blanks and tabs around each name removed.
std::vector<std::string_view> split_names(std::string_view names) {
    std::vector<std::string_view> out;
    if (names.empty()) return out;
    size_t start = 0;
    while (true) {
        const size_t comma = names.find(',', start);
        std::string_view name =
            names.substr(start, comma == std::string_view::npos ? comma : comma - start);
        while (!name.empty() && is_blank(name.front()))
            name.remove_prefix(1);
        while (!name.empty() && is_blank(name.back()))
            name.remove_suffix(1);
        // Empty names are kept, because dropping one would shift the later names against their
        // values: "a,,b" gives three entries and b stays at index 2.
        out.push_back(name);
        if (comma == std::string_view::npos) return out;
        start = comma + 1;
    }
}

// The values text split at its commas that no backslash escapes; each value begins after the
// blanks and tabs before it and keeps its escapes.
std::vector<std::string_view> split_values(std::string_view values) {
    std::vector<std::string_view> out;
    if (values.empty()) return out;
    size_t i = 0;
    while (true) {
        while (i < values.size() && is_blank(values[i]))
            ++i;
        const size_t start = i;
        // A backslash carries the scan over the character after it, so in "x\,y,z" the value ends
        // at the second comma. When the text closes with a backslash, the step of two overshoots
        // the end, and the clamp below brings it back.
        while (i < values.size() && values[i] != ',')
            i += values[i] == '\\' ? 2 : 1;
        i = std::min(i, values.size());
        out.push_back(values.substr(start, i - start));
        if (i == values.size()) return out;
        ++i;  // the comma
    }
}

std::string unescape(std::string_view raw) {
    std::string out;
    for (size_t i = 0; i < raw.size(); ++i) {
        // The increment inside the condition steps over the backslash, so the next line copies the
        // escaped character even if it is a backslash itself.
        if (raw[i] == '\\' && ++i == raw.size()) break;  // a lone backslash at the end is dropped
        out += raw[i];
    }
    return out;
}

// The position in the names text (commas before it) of name as a whole word; -1 when absent.
long name_position(std::string_view names, std::string_view name) {
    if (name.empty()) return -1;
    // A hit inside a longer word is passed over and the search resumes one character on. For qty
    // in "max_qty,qty" the hit at 4 follows an underscore and is refused; the one at 8 follows a
    // comma and gives position 1.
    for (size_t at = names.find(name); at != std::string_view::npos;
         at = names.find(name, at + 1)) {
        const size_t end = at + name.size();
        if ((at == 0 || !is_word(names[at - 1])) && (end == names.size() || !is_word(names[end]))) {
            return static_cast<long>(
                std::count(names.begin(), names.begin() + static_cast<long>(at), ','));
        }
    }
    return -1;
}

}  // namespace

bool vesk_fill_fields(const MsgDef& def, COREMSG* msg, const char* names_text,
                      const char* values_text) {
    const std::string_view names_all = names_text != nullptr ? names_text : "";
    const std::string_view values_all = values_text != nullptr ? values_text : "";
    const std::vector<std::string_view> names = split_names(names_all);
    const std::vector<std::string_view> values = split_values(values_all);
    std::vector<bool> used(names.size(), false);

    for (uint32_t f = 0; f < def.fieldsCount; ++f) {
        const MsgFieldDef& field = def.fields[f];
        const long position = name_position(names_all, field.name);
        if (position < 0) {
            // Only memory can fail an empty value.
            if (const core_result rc = msg_compose_text(msg, field.type, nullptr); rc != CORE_OK) {
                char text[64];
                err_text(text, sizeof text, rc);
                vesk_report("%s", text);
                return false;
            }
            continue;
        }
        const size_t k = static_cast<size_t>(position);
        if (k < used.size()) used[k] = true;
        const std::string value = k < values.size() ? unescape(values[k]) : std::string();
        // The test comes after unescaping, so a missing value, an empty one and a lone backslash
        // all end here. A named field never falls back to its type's empty value.
        if (value.empty()) {
            vesk_report("Undefined value for field \"%s %s\" of message \"%s\"", field.name,
                        field.type, def.name);
            return false;
        }
        if (msg_compose_text(msg, field.type, value.c_str()) != CORE_OK) {
            vesk_report("Corrupt value: %s for field \"%s %s\" of message \"%s\"", value.c_str(),
                        field.name, field.type, def.name);
            return false;
        }
    }

    std::string unknown;
    for (size_t k = 0; k < names.size(); ++k) {
        // Empty entries, as left by a trailing comma, are tolerated. A repeated name is not: the
        // lookup stops at the first, so in "a,a" the second stays unclaimed and fails the fill.
        if (used[k] || names[k].empty()) continue;
        if (!unknown.empty()) unknown += ',';
        unknown += names[k];
    }
    if (!unknown.empty()) {
        unknown.resize(std::min(unknown.size(), kUnknownNamesMax));
        vesk_report("Unknown fields in message \"%s\": %s", def.name, unknown.c_str());
        return false;
    }
    if (values.size() > names.size()) {
        // The views point into values_all, so the rest is taken raw from the first surplus value
        // to the end, escapes and commas included.
        const std::string rest(values[names.size()].data(),
                               values_all.data() + values_all.size() - values[names.size()].data());
        vesk_report("Unusable last values in message \"%s\": %s", def.name, rest.c_str());
    }
    return true;
}
