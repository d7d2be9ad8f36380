/*
 * Turns the text of a publication into a list of changes checked against the schema.
 * upstream_parse takes off a leading group word and cuts the text at each ';' outside quotes;
 * parse_change then splits a piece into words and looks up the operation, table, row id and
 * columns. Nothing is applied here, and values stay as texts whose form is not checked. The first
 * error ends the parse with a message, and the output may by then hold the changes read before it.
 */
#include "tools/upstream/upstream_change.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "schema/tables.h"

namespace {

// Splits a change into words: blanks separate; a double-quoted stretch (after '=') keeps its
// blanks and loses its quotes. False for an unclosed quote.
bool split_words(const std::string& text, std::vector<std::string>* words) {
    std::string word;
    // in_word is kept apart from word because a word can be empty yet present: a lone "" counts as
    // one.
    bool in_word = false, quoted = false;
    for (char c : text) {
        if (quoted) {
            if (c == '"')
                quoted = false;
            else
                word += c;
        } else if (c == '"') {
            quoted = true;
            in_word = true;
        } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            if (in_word) words->push_back(word);
            word.clear();
            in_word = false;
        } else {
            word += c;
            in_word = true;
        }
    }
    if (in_word) words->push_back(word);
    return !quoted;
}

// A row id: a whole number from 1 to 0x7FFFFFFF.
bool read_id(const std::string& text, uint32_t* id) {
    // strtoul alone would accept a sign or leading blanks and wrap -1 to a huge number, so digits
    // are required first.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    // A successful strtoul leaves errno as it was, so an old error must be cleared to tell
    // overflow apart.
    errno = 0;
    const unsigned long value = strtoul(text.c_str(), nullptr, 10);
    if (errno != 0 || value < 1 || value > 0x7FFFFFFF) return false;
    *id = static_cast<uint32_t>(value);
    return true;
}

const field_desc* find_column(const table_desc* desc, const std::string& name) {
    for (const field_desc* f = desc->fields; f->name != nullptr; ++f) {
        if (name == f->name) return f;
    }
    return nullptr;
}

core_result parse_change(const std::string& text, upstream_change* change, std::string* error) {
    std::vector<std::string> words;
    if (!split_words(text, &words)) {
        *error = "unclosed quote in '" + text + "'";
        return ERR_INVALID_PARAM;
    }
    if (words.empty()) {
        *error = "empty change";
        return ERR_INVALID_PARAM;
    }
    struct Op {
        const char* word;
        upstream_op op;
        bool has_id, has_values;
    };
    static const Op ops[] = {
        {"add", upstream_op::add, false, true},    {"update", upstream_op::update, true, true},
        {"delete", upstream_op::del, true, false}, {"remove", upstream_op::remove, true, false},
        {"skip", upstream_op::skip, false, false},
    };
    const Op* op = nullptr;
    for (const Op& o : ops) {
        if (words[0] == o.word) op = &o;
    }
    if (op == nullptr) {
        *error = "unknown change '" + words[0] + "' (add, update, delete, remove or skip)";
        return ERR_INVALID_PARAM;
    }
    change->op = op->op;
    // The size test comes first and shields words[1]; the lookup stores its result in the change
    // as it is tested.
    if (words.size() < 2 || (change->desc = upstream_find_table(words[1].c_str())) == nullptr) {
        *error =
            words.size() < 2 ? words[0] + ": table missing" : "unknown table '" + words[1] + "'";
        return ERR_INVALID_PARAM;
    }
    size_t next = 2;
    if (op->has_id) {
        if (words.size() < 3 || !read_id(words[2], &change->id)) {
            *error = words[0] + " " + words[1] + ": row id (1 to 2147483647) missing";
            return ERR_INVALID_PARAM;
        }
        next = 3;
    }
    for (; next < words.size(); ++next) {
        const std::string& w = words[next];
        // The first '=' divides, so the text may hold more: a=b=c sets a to b=c.
        const size_t eq = w.find('=');
        if (!op->has_values || eq == std::string::npos) {
            *error = "unexpected '" + w + "' in " + words[0];
            return ERR_INVALID_PARAM;
        }
        const std::string column = w.substr(0, eq);
        const field_desc* f = find_column(change->desc, column);
        if (f == nullptr || column == "id" || column == "rev") {
            *error = "no column '" + column + "' to set in " + words[1];
            return ERR_INVALID_PARAM;
        }
        change->values.emplace_back(f, w.substr(eq + 1));
    }
    // An add may come without values and gives a cleared row; an update without them is refused.
    if (change->op == upstream_op::update && change->values.empty()) {
        *error = "update " + words[1] + ": no COLUMN=VALUE";
        return ERR_INVALID_PARAM;
    }
    return CORE_OK;
}

}  // namespace

const table_desc* upstream_find_table(const char* name) {
    for (const table_list_entry* e = table_list; e->desc != nullptr; ++e) {
        if (strcmp(e->desc->name, name) == 0) return e->desc;
    }
    return nullptr;
}

core_result upstream_parse(const std::string& text, upstream_publication* out, std::string* error) {
    *out = upstream_publication{};
    std::string rest = text;
    const size_t start = rest.find_first_not_of(" \t");
    // The character after the word is checked too, so groups is not taken for group and is
    // reported later as an unknown change.
    if (start != std::string::npos && rest.compare(start, 5, "group") == 0 &&
        (rest.size() == start + 5 || rest[start + 5] == ' ' || rest[start + 5] == '\t')) {
        out->group = true;
        rest.erase(0, start + 5);
    }
    // Split on ';' outside quotes.
    std::vector<std::string> parts(1);
    bool quoted = false;
    for (char c : rest) {
        // The quote stays in the piece for split_words to remove. An unclosed one swallows the ';'
        // after it, and split_words then reports it.
        if (c == '"') quoted = !quoted;
        if (c == ';' && !quoted)
            parts.emplace_back();
        else
            parts.back() += c;
    }
    for (const std::string& part : parts) {
        // Blank pieces are passed over, so a trailing ';' is accepted.
        if (part.find_first_not_of(" \t\r\n") == std::string::npos) continue;
        upstream_change change;
        if (core_result rc = parse_change(part, &change, error); rc != CORE_OK) return rc;
        out->changes.push_back(std::move(change));
    }
    if (out->changes.empty()) {
        *error = "no change";
        return ERR_INVALID_PARAM;
    }
    return CORE_OK;
}
