/*
 * Parses a filter text into a tree of comparisons, tests rows against it, and compares two values.
 * The parser descends from criteria (OR) through term (AND) to factor; each consumes text at the
 * shared pos_ and returns null on failure, which its callers pass up. Field names become indexes
 * during parsing, so matches needs row values in the order of the names given to parse. Two texts
 * compare without regard to case, other pairs as doubles where both convert.
 */
#include "platform/com/recordset_filter.h"

#include <cwctype>

namespace {

enum class Op { eq, ne, lt, gt, le, ge, like };

// Folds one UTF-16 unit by the C library's current locale. A character stored as a surrogate pair
// is folded as two separate units, not as one letter.
char16_t fold(char16_t c) {
    return static_cast<char16_t>(std::towlower(static_cast<wint_t>(c)));
}

bool ieq(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (fold(a[i]) != fold(b[i])) return false;
    return true;
}

// Orders by the first unit that differs after folding, else by length: "B" follows "a", and "ab"
// comes before "ABC".
int compare_text(std::u16string_view a, std::u16string_view b) {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        char16_t x = fold(a[i]), y = fold(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
}

bool like(std::u16string_view text, std::u16string_view pattern) {
    // Greedy match with backtracking over the last wildcard.
    size_t t = 0, p = 0, star = std::u16string_view::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == u'*' || pattern[p] == u'%')) {
            star = p++;
            mark = t;
        } else if (p < pattern.size() && fold(pattern[p]) == fold(text[t])) {
            ++p, ++t;
        } else if (star != std::u16string_view::npos) {
            // Lets the last wildcard take one more unit and retries what follows it. For "abcbd"
            // and "a*bd", the b at 1 matches but c is not d, so t goes back to 2, then to 3, where
            // "bd" fits.
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && (pattern[p] == u'*' || pattern[p] == u'%')) ++p;
    return p == pattern.size();
}

bool is_text(const VARIANT& v) {
    return v.vt == VT_BSTR;
}

}  // namespace

bool recordset_same_name(std::u16string_view a, std::u16string_view b) {
    return ieq(a, b);
}

// A compare node uses field, op and literal and has no children; all and any nodes use only
// children.
struct RecordsetCriteria::Node {
    enum class Kind { compare, all, any } kind;
    size_t field = 0;
    Op op = Op::eq;
    Variant literal;  // VT_NULL for NULL
    std::vector<std::shared_ptr<Node>> children;
};

// Null and empty come first and equal each other. Two texts compare as text, so "10" comes before
// "9"; the text "10" against the number 9 compares as doubles and comes after it. Values that do
// not both convert to a double are compared as text.
int recordset_compare(const VARIANT& a, const VARIANT& b) {
    bool an = a.vt == VT_NULL || a.vt == VT_EMPTY, bn = b.vt == VT_NULL || b.vt == VT_EMPTY;
    if (an || bn) return an == bn ? 0 : an ? -1 : 1;
    if (is_text(a) && is_text(b)) return compare_text(bstr_view(a.bstrVal), bstr_view(b.bstrVal));
    Variant x, y;
    if (SUCCEEDED(VariantChangeType(&x, &a, 0, VT_R8)) && SUCCEEDED(VariantChangeType(&y, &b, 0, VT_R8)))
        return x.dblVal < y.dblVal ? -1 : x.dblVal > y.dblVal ? 1 : 0;
    Variant s, t;
    VariantChangeType(&s, &a, 0, VT_BSTR);
    VariantChangeType(&t, &b, 0, VT_BSTR);
    return compare_text(bstr_view(s.bstrVal), bstr_view(t.bstrVal));
}

namespace {

class Parser {
  public:
    Parser(std::u16string_view text, const std::vector<std::u16string>& names) : text_(text), names_(names) {}

    // AND binds tighter because each side of OR is a whole term: a=1 OR b=2 AND c=3 becomes
    // any(a=1, all(b=2, c=3)).
    std::shared_ptr<RecordsetCriteria::Node> criteria() {
        auto left = term();
        while (left && keyword(u"OR")) {
            auto right = term();
            if (!right) return nullptr;
            left = join(RecordsetCriteria::Node::Kind::any, left, right);
        }
        return left;
    }
    bool at_end() {
        skip();
        return pos_ == text_.size();
    }
    std::string error;

  private:
    using Node = RecordsetCriteria::Node;

    static std::shared_ptr<Node> join(Node::Kind kind, std::shared_ptr<Node> a, std::shared_ptr<Node> b) {
        auto n = std::make_shared<Node>();
        n->kind = kind;
        n->children = {a, b};
        return n;
    }
    std::shared_ptr<Node> term() {
        auto left = factor();
        while (left && keyword(u"AND")) {
            auto right = factor();
            if (!right) return nullptr;
            left = join(Node::Kind::all, left, right);
        }
        return left;
    }
    std::shared_ptr<Node> factor() {
        skip();
        if (peek() == u'(') {
            ++pos_;
            auto inner = criteria();
            skip();
            // An error from inside survives this call, since fail keeps the first reason: "(x=1)"
            // with no field x reports the unknown field, not the parenthesis.
            if (!inner || peek() != u')') return fail("missing ')'");
            ++pos_;
            return inner;
        }
        auto n = std::make_shared<Node>();
        n->kind = Node::Kind::compare;
        std::u16string name = field_name();
        if (name.empty()) return fail("missing field name");
        size_t i = 0;
        while (i < names_.size() && !ieq(names_[i], name)) ++i;
        if (i == names_.size()) return fail("unknown field");
        n->field = i;
        if (!op(n->op)) return fail("missing operator");
        if (!literal(n->literal)) return fail("bad value");
        return n;
    }
    std::u16string field_name() {
        skip();
        std::u16string name;
        // Brackets admit names with spaces or other signs, such as [Unit Price]. Without them the
        // name stops at the first unit that is not a letter, digit or underscore.
        if (peek() == u'[') {
            size_t end = text_.find(u']', pos_);
            if (end == std::u16string_view::npos) return {};
            name = text_.substr(pos_ + 1, end - pos_ - 1);
            pos_ = end + 1;
            return name;
        }
        while (pos_ < text_.size() && (std::iswalnum(static_cast<wint_t>(text_[pos_])) || text_[pos_] == u'_'))
            name += text_[pos_++];
        return name;
    }
    bool op(Op& out) {
        skip();
        // Longer signs come first: were "<" tested before "<=", "a<=5" would take "<" and leave
        // "=5" as a bad value.
        static const struct {
            const char16_t* text;
            Op op;
        } ops[] = {{u"<=", Op::le}, {u">=", Op::ge}, {u"<>", Op::ne}, {u"=", Op::eq}, {u"<", Op::lt}, {u">", Op::gt}};
        for (const auto& o : ops) {
            std::u16string_view t(o.text);
            if (text_.substr(pos_, t.size()) == t) {
                pos_ += t.size();
                out = o.op;
                return true;
            }
        }
        if (keyword(u"LIKE")) {
            out = Op::like;
            return true;
        }
        return false;
    }
    bool literal(Variant& out) {
        skip();
        char16_t c = peek();
        if (c == u'\'') {
            std::u16string value;
            for (++pos_; pos_ < text_.size(); ++pos_) {
                if (text_[pos_] == u'\'') {
                    // A doubled quote stands for one, so 'it''s' gives it's; a single quote ends
                    // the value.
                    if (pos_ + 1 < text_.size() && text_[pos_ + 1] == u'\'') {
                        value += u'\'';
                        ++pos_;
                        continue;
                    }
                    ++pos_;
                    // The extra parentheses make this an object; without them the line would
                    // declare a function.
                    Variant v((std::u16string_view(value)));
                    out = std::move(v);
                    return true;
                }
                value += text_[pos_];
            }
            return false;
        }
        if (c == u'#') {
            size_t end = text_.find(u'#', pos_ + 1);
            if (end == std::u16string_view::npos) return false;
            Variant text_value(text_.substr(pos_ + 1, end - pos_ - 1));
            if (FAILED(VariantChangeType(&out, &text_value, 0, VT_DATE))) return false;
            pos_ = end + 1;
            return true;
        }
        if (keyword(u"NULL")) {
            out.vt = VT_NULL;
            return true;
        }
        size_t start = pos_;
        while (pos_ < text_.size() && (std::iswdigit(static_cast<wint_t>(text_[pos_])) || text_[pos_] == u'.' ||
                                       text_[pos_] == u'-' || text_[pos_] == u'+' || text_[pos_] == u'e' ||
                                       text_[pos_] == u'E'))
            ++pos_;
        if (pos_ == start) return false;
        Variant number(text_.substr(start, pos_ - start));
        return SUCCEEDED(VariantChangeType(&out, &number, 0, VT_R8));
    }
    bool keyword(std::u16string_view word) {
        skip();
        if (pos_ + word.size() > text_.size() || !ieq(text_.substr(pos_, word.size()), word)) return false;
        size_t after = pos_ + word.size();
        // The word must end here, so ORx is not taken as OR. On a mismatch only blanks have been
        // consumed, and the caller can try another reading at the same place.
        if (after < text_.size() && (std::iswalnum(static_cast<wint_t>(text_[after])) || text_[after] == u'_'))
            return false;
        pos_ = after;
        return true;
    }
    void skip() {
        while (pos_ < text_.size() && (text_[pos_] == u' ' || text_[pos_] == u'\t')) ++pos_;
    }
    char16_t peek() const { return pos_ < text_.size() ? text_[pos_] : 0; }
    std::shared_ptr<Node> fail(const char* why) {
        if (error.empty()) error = why;
        return nullptr;
    }

    std::u16string_view text_;
    const std::vector<std::u16string>& names_;
    size_t pos_ = 0;
};

bool evaluate(const RecordsetCriteria::Node& n, const std::vector<VARIANT>& values) {
    using Kind = RecordsetCriteria::Node::Kind;
    if (n.kind == Kind::all) {
        for (const auto& c : n.children)
            if (!evaluate(*c, values)) return false;
        return true;
    }
    if (n.kind == Kind::any) {
        for (const auto& c : n.children)
            if (evaluate(*c, values)) return true;
        return false;
    }
    const VARIANT& v = values[n.field];
    bool value_null = v.vt == VT_NULL || v.vt == VT_EMPTY;
    // Against NULL only = and <> can hold, as tests for null and not null; < or LIKE gives false.
    if (n.literal.vt == VT_NULL) return n.op == Op::eq ? value_null : n.op == Op::ne && !value_null;
    // A null value fails each comparison with a real literal, even <>: a row whose a is null does
    // not match a <> 5.
    if (value_null) return false;
    if (n.op == Op::like) {
        Variant text, pattern;
        if (FAILED(VariantChangeType(&text, &v, 0, VT_BSTR)) ||
            FAILED(VariantChangeType(&pattern, &n.literal, 0, VT_BSTR)))
            return false;
        return like(bstr_view(text.bstrVal), bstr_view(pattern.bstrVal));
    }
    int c;
    if (is_text(v) && is_text(n.literal)) {
        c = compare_text(bstr_view(v.bstrVal), bstr_view(n.literal.bstrVal));
    } else {
        Variant x, y;
        // A pair that cannot be turned into numbers does not match, whatever the operator: the
        // text "abc" fails both a > 5 and a <> 5.
        if (FAILED(VariantChangeType(&x, &v, 0, VT_R8)) || FAILED(VariantChangeType(&y, &n.literal, 0, VT_R8)))
            return false;
        c = x.dblVal < y.dblVal ? -1 : x.dblVal > y.dblVal ? 1 : 0;
    }
    switch (n.op) {
        case Op::eq: return c == 0;
        case Op::ne: return c != 0;
        case Op::lt: return c < 0;
        case Op::gt: return c > 0;
        case Op::le: return c <= 0;
        case Op::ge: return c >= 0;
        default: return false;
    }
}

}  // namespace

bool RecordsetCriteria::parse(std::u16string_view text, const std::vector<std::u16string>& names,
                              std::string* error) {
    Parser parser(text, names);
    auto root = parser.criteria();
    // A good tree with text left over, as in "a=1 b=2", is refused too. No reason was recorded in
    // that case, hence the general message.
    if (!root || !parser.at_end()) {
        if (error) *error = parser.error.empty() ? "unexpected text" : parser.error;
        return false;
    }
    // Set only on success, so a failed parse leaves the earlier criteria in force, or none, in
    // which case matches accepts each row.
    root_ = root;
    return true;
}

bool RecordsetCriteria::matches(const std::vector<VARIANT>& values) const {
    return !root_ || evaluate(*root_, values);
}
