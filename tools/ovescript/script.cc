/*
 * Turns script text into checked steps. script_parse cuts the text into lines, split cuts a line
 * into words, and parse_step matches the first word against kShapes and fills the step through
 * parse_name, parse_target and parse_value. The sets objects and advised are updated line by line
 * as if the script were running, so each step is checked against what the lines before it created,
 * advised or released. The helpers return false with a message, to which script_parse adds the
 * line number.
 */
#include "tools/ovescript/script.h"

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <map>
#include <set>

namespace {

// quoted is kept because it changes the meaning: "True" in quotes is a text, without them a
// boolean. A quoted word may be empty; split makes no empty unquoted one.
struct Word {
    std::string text;
    bool quoted = false;
};

bool is_name(std::string_view word) {
    // The cast matters: isalpha and isalnum are undefined for negative values, which a plain char
    // can have for bytes of non-ASCII text.
    if (word.empty() || !isalpha(static_cast<unsigned char>(word[0]))) return false;
    for (char c : word)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
    return true;
}

// Reads the text after an opening quote at line[*at]; *at ends after the closing quote.
bool read_text(std::string_view line, size_t* at, std::string* out, std::string* error) {
    size_t i = *at + 1;
    while (i < line.size() && line[i] != '"') {
        const char c = line[i];
        if (c == '\\') {
            if (i + 1 >= line.size()) break;
            const char e = line[i + 1];
            switch (e) {
                case '"': *out += '"'; break;
                case '\\': *out += '\\'; break;
                case 'n': *out += '\n'; break;
                case 't': *out += '\t'; break;
                case '$': *out += '$'; break;
                default: *error = std::string("unknown escape \\") + e + " in a text"; return false;
            }
            i += 2;
        } else if (c == '$' && i + 1 < line.size() && line[i + 1] == '{') {
            // With "${AB}" starting at i = 4, end is 8 and the name is the 8 - 4 - 2 = 2
            // characters from 6. A $ without a { after it is an ordinary character.
            const size_t end = line.find('}', i + 2);
            if (end == std::string_view::npos) {
                *error = "${ without its } in a text";
                return false;
            }
            const std::string variable(line.substr(i + 2, end - i - 2));
            // An empty name counts as not set. A variable that is set but empty is accepted and
            // adds nothing.
            const char* value = variable.empty() ? nullptr : getenv(variable.c_str());
            if (!value) {
                *error = "the environment variable ${" + variable + "} is not set";
                return false;
            }
            *out += value;
            // Goes on after the brace, so the value is taken as it stands: quotes, backslashes or
            // ${ inside it have no special meaning.
            i = end + 1;
        } else {
            *out += c;
            ++i;
        }
    }
    if (i >= line.size()) {
        *error = "a text without its closing quote";
        return false;
    }
    *at = i + 1;
    return true;
}

// Splits a line into words at blanks; a "#" outside a text starts a comment.
bool split(std::string_view line, std::vector<Word>* words, std::string* error) {
    size_t i = 0;
    while (i < line.size()) {
        const char c = line[i];
        // Lines are cut at "\n" alone, so treating "\r" as a blank is what lets files with CRLF
        // line ends parse.
        if (c == ' ' || c == '\t' || c == '\r') {
            ++i;
        } else if (c == '#') {
            break;
        } else if (c == '"') {
            Word w{"", true};
            if (!read_text(line, &i, &w.text, error)) return false;
            // Without this test, "a"b would pass as two words.
            if (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r' && line[i] != '#') {
                *error = "a blank must follow a text";
                return false;
            }
            words->push_back(std::move(w));
        } else {
            // The character at i is not a blank, # or quote, so the word has at least one
            // character and the loop moves on. A word ends at # even without a blank: 1#x is the
            // word 1 and a comment.
            size_t end = i;
            while (end < line.size() && line[end] != ' ' && line[end] != '\t' && line[end] != '\r' &&
                   line[end] != '#' && line[end] != '"')
                ++end;
            words->push_back({std::string(line.substr(i, end - i)), false});
            i = end;
        }
    }
    return true;
}

// A VALUE, or with out_allowed an ARG.
bool parse_value(const Word& word, const std::set<std::string>& objects, bool out_allowed, ScriptValue* value,
                 std::string* error) {
    // Reading text[0] relies on unquoted words not being empty.
    if (!word.quoted && word.text[0] == '&') {
        const std::string label = word.text.substr(1);
        // The label must be a name, so a lone & is refused. Only get and call allow out arguments.
        if (!out_allowed || !is_name(label)) {
            *error = out_allowed ? "expected &LABEL, not " + word.text : "a put takes no out argument";
            return false;
        }
        value->kind = ScriptValue::out;
        value->text_value = label;
        return true;
    }
    // Tested before keywords, names and numbers, so quoting turns any of them into a text.
    if (word.quoted) {
        value->kind = ScriptValue::text;
        value->text_value = word.text;
        return true;
    }
    const std::string& w = word.text;
    static const std::map<std::string, ScriptValue::Kind> keywords = {
        {"True", ScriptValue::boolean}, {"False", ScriptValue::boolean},
        {"Empty", ScriptValue::empty}, {"Null", ScriptValue::null}};
    // Looked up before names, because each keyword also has the form of a name. Case counts: true
    // is taken for an object's name.
    if (auto k = keywords.find(w); k != keywords.end()) {
        value->kind = k->second;
        value->boolean_value = w == "True";
        return true;
    }
    if (is_name(w)) {
        // The object must be live at this line; one released further up is refused, which the
        // runner's lookup of object arguments depends on.
        if (!objects.count(w)) {
            *error = "no object named " + w;
            return false;
        }
        value->kind = ScriptValue::object;
        value->text_value = w;
        return true;
    }
    const char* begin = w.data();
    const char* end = w.data() + w.size();
    // A dot or an exponent makes the number a real: 5 is an integer, 5.0 and 1e3 are reals.
    if (w.find_first_of(".eE") == std::string::npos) {
        auto [p, ec] = std::from_chars(begin, end, value->integer_value);
        // The whole word must be used up, so 12x is refused. The range is 32 bits because the
        // runner passes integers as int32_t: 2147483648 is refused, while 2147483648.0 passes as a
        // real.
        if (ec == std::errc() && p == end && value->integer_value >= INT32_MIN && value->integer_value <= INT32_MAX) {
            value->kind = ScriptValue::integer;
            return true;
        }
    } else {
        auto [p, ec] = std::from_chars(begin, end, value->real_value);
        if (ec == std::errc() && p == end) {
            value->kind = ScriptValue::real;
            return true;
        }
    }
    *error = "not a value: " + w + " (a number, a \"text\", True, False, Empty, Null or an object's name)";
    return false;
}

// NAME "." MEMBER into step; the name must be a live object.
bool parse_target(const Word& word, const std::set<std::string>& objects, ScriptStep* step, std::string* error) {
    const size_t dot = word.text.find('.');
    // Splits at the first dot, and a name holds no dot, so a.b.c is refused. The test for a
    // missing dot must come first, since npos + 1 would wrap to 0.
    if (word.quoted || dot == std::string::npos || !is_name(word.text.substr(0, dot)) ||
        !is_name(word.text.substr(dot + 1))) {
        *error = "expected NAME.MEMBER, not " + (word.quoted ? "a text" : word.text);
        return false;
    }
    step->object = word.text.substr(0, dot);
    step->member = word.text.substr(dot + 1);
    if (!objects.count(step->object)) {
        *error = "no object named " + step->object;
        return false;
    }
    return true;
}

// With must_exist, as for advise and release, the name has to be live; without it, as for create,
// it has to be free. step->object is set in both cases before that is known, so the step is usable
// only on true.
bool parse_name(const Word& word, const std::set<std::string>& objects, bool must_exist, ScriptStep* step,
                std::string* error) {
    if (word.quoted || !is_name(word.text)) {
        *error = "expected a NAME, not " + (word.quoted ? "a text" : word.text);
        return false;
    }
    step->object = word.text;
    if (must_exist != (objects.count(word.text) > 0)) {
        *error = must_exist ? "no object named " + word.text : "an object named " + word.text + " exists already";
        return false;
    }
    return true;
}

struct Shape {
    const char* word;
    StepKind kind;
    // put's limit of 3 leaves room for exactly one value, which the runner relies on when it names
    // the put's argument.
    size_t min_words, max_words;  // the step's word included; max 0: no limit
    const char* usage;
};

constexpr Shape kShapes[] = {
    {"create", StepKind::create, 3, 3, "create NAME PROGID"},
    {"advise", StepKind::advise, 2, 0, "advise NAME [EVENT...]"},
    {"put", StepKind::put, 3, 3, "put NAME.MEMBER VALUE"},
    {"get", StepKind::get, 2, 0, "get NAME.MEMBER [ARG...]"},
    {"call", StepKind::call, 2, 0, "call NAME.MEMBER [ARG...]"},
    {"wait", StepKind::wait, 2, 3, "wait NAME.EVENT [SECONDS]"},
    {"release", StepKind::release, 2, 2, "release NAME"},
};

// One line's step; false with *error when it is bad. objects and advised follow the script.
bool parse_step(const std::vector<Word>& words, std::set<std::string>& objects, std::set<std::string>& advised,
                ScriptStep* step, std::string* error) {
    // words must not be empty; script_parse does not call this for blank or comment lines.
    const Shape* shape = nullptr;
    for (const Shape& s : kShapes)
        if (!words[0].quoted && words[0].text == s.word) shape = &s;
    if (!shape) {
        *error = "unknown step " + (words[0].quoted ? "\"" + words[0].text + "\"" : words[0].text) +
                 " (create, advise, put, get, call, wait or release)";
        return false;
    }
    // This check comes before the switch, where words[1], and words[2] for a create, are read
    // without testing the size.
    if (words.size() < shape->min_words || (shape->max_words && words.size() > shape->max_words)) {
        *error = std::string("usage: ") + shape->usage;
        return false;
    }
    step->kind = shape->kind;
    switch (shape->kind) {
        case StepKind::create:
            if (!parse_name(words[1], objects, false, step, error)) return false;
            // The ProgID is not held to the form of a name, because it usually contains dots;
            // whether it is registered shows only when the step runs.
            if (words[2].quoted) {
                *error = "a ProgID is a word, not a text";
                return false;
            }
            step->member = words[2].text;
            objects.insert(step->object);
            return true;
        case StepKind::advise:
            if (!parse_name(words[1], objects, true, step, error)) return false;
            // The runner keeps a single connection and sink for an object, so a second advise
            // would overwrite the first without disconnecting it.
            if (advised.count(step->object)) {
                *error = step->object + " is advised already";
                return false;
            }
            for (size_t i = 2; i < words.size(); ++i) {
                // Only the form is checked here. Whether the interface has such an event is known
                // once the object exists, so the runner tests that.
                if (words[i].quoted || !is_name(words[i].text)) {
                    *error = "expected an EVENT name, not " + (words[i].quoted ? "a text" : words[i].text);
                    return false;
                }
                step->events.push_back(words[i].text);
            }
            advised.insert(step->object);
            return true;
        case StepKind::put:
        case StepKind::get:
        case StepKind::call:
            if (!parse_target(words[1], objects, step, error)) return false;
            for (size_t i = 2; i < words.size(); ++i) {
                ScriptValue v;
                if (!parse_value(words[i], objects, shape->kind != StepKind::put, &v, error)) return false;
                step->values.push_back(std::move(v));
            }
            return true;
        case StepKind::wait:
            if (!parse_target(words[1], objects, step, error)) return false;
            // The runner takes arrivals from the object's sink, and there is none before an
            // advise.
            if (!advised.count(step->object)) {
                *error = "wait needs advise " + step->object + " first";
                return false;
            }
            // Without this word the step keeps its default time.
            if (words.size() == 3) {
                const std::string& s = words[2].text;
                int seconds = 0;
                auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), seconds);
                // Requiring p at the end refuses 1.5 and 10s, which would otherwise read as 1 and
                // 10.
                if (words[2].quoted || ec != std::errc() || p != s.data() + s.size() || seconds < 1 ||
                    seconds > 3600) {
                    *error = "SECONDS must be a whole number from 1 to 3600, not " + s;
                    return false;
                }
                step->seconds = seconds;
            }
            return true;
        case StepKind::release:
            if (!parse_name(words[1], objects, true, step, error)) return false;
            // Leaving both sets frees the name: a later create may use it again, and the new
            // object needs an advise of its own before a wait.
            objects.erase(step->object);
            advised.erase(step->object);
            return true;
    }
    return false;
}

}  // namespace

bool script_parse(std::string_view text, std::vector<ScriptStep>* steps, ScriptError* error) {
    std::set<std::string> objects, advised;
    int number = 0;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // A last line without a newline ends with the text. For "a\nb" the lines are [0,1) and
        // [2,3); start then becomes 4, past the size of 3, and the loop ends.
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        // Counts blank and comment lines too, so that the number agrees with the file as an editor
        // shows it.
        ++number;
        std::vector<Word> words;
        std::string message;
        ScriptStep step;
        step.line = number;
        // A line that splits into no words skips parse_step and, below, adds no step.
        if (!split(line, &words, &message) ||
            (!words.empty() && !parse_step(words, objects, advised, &step, &message))) {
            *error = {number, message};
            return false;
        }
        if (!words.empty()) steps->push_back(std::move(step));
    }
    return true;
}
