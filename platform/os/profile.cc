/*
 * Reads and edits INI files as lists of lines. Each call loads the file afresh, splits it into
 * lines that keep their own line ends, and scans from the top for the section and key; no content
 * is kept between calls. Reads treat a file that cannot be read like one without the key and fall
 * back to the default or to an empty result. A write changes only the lines concerned, joins the
 * list again and passes the whole text to os_file_replace, so other comments, order and spacing
 * survive. Writers in this process take turns through g_write_lock, while reads take no lock.
 */
#include "platform/os/profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/file_replace.h"
#include "platform/os/names.h"

// File form (read as bytes; any line end "\n" or "\r\n"):
//   line    = section / entry / comment / other
//   section = blanks "[" name "]" anything        ; name without its surrounding blanks
//   entry   = blanks key blanks "=" blanks value blanks
//   value   = '"' text '"' / text                 ; one pair of double quotes is dropped on read
//   comment = blanks ";" anything
// Names compare ignoring ASCII case; the first section and the first key of a name count.

namespace {

using os_detail::same_name;

// Only spaces and tabs count as blanks. The result points into the caller's text and is empty when
// there is nothing else in it.
std::string_view trim(std::string_view s) {
    const size_t begin = s.find_first_not_of(" \t");
    if (begin == std::string_view::npos) return {};
    const size_t end = s.find_last_not_of(" \t");
    return s.substr(begin, end - begin + 1);
}

// Text and end of all lines, joined in order, give back the file byte for byte;
// os_profile_write_string relies on this to leave other lines untouched.
struct Line {
    std::string text;  // without its line end
    std::string end;   // "\n", "\r\n" or "" for a last line without one
};

// An empty file gives an empty string and a failed open or read gives nullopt, a difference that
// os_profile_write_string depends on.
std::optional<std::string> read_file(const char* path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string content;
    char buf[8192];
    ssize_t n;
    // A read interrupted by a signal is repeated; the end of the file (0) or another error ends
    // the loop.
    while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) content.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    if (n < 0) return std::nullopt;
    return content;
}

// "a=1\r\nb=2" becomes {"a=1", "\r\n"} and {"b=2", ""}. A line end at the very end of the file
// does not produce an extra empty line.
std::vector<Line> split_lines(const std::string& content) {
    std::vector<Line> lines;
    size_t pos = 0;
    while (pos < content.size()) {
        const size_t nl = content.find('\n', pos);
        Line line;
        if (nl == std::string::npos) {
            line.text = content.substr(pos);
            pos = content.size();
        } else {
            line.text = content.substr(pos, nl - pos);
            line.end = "\n";
            pos = nl + 1;
        }
        // Only a '\r' directly before '\n' belongs to the line end; any other stays part of the
        // text.
        if (!line.end.empty() && !line.text.empty() && line.text.back() == '\r') {
            line.text.pop_back();
            line.end = "\r\n";
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

std::vector<Line> load(const char* path) {
    const std::optional<std::string> content = read_file(path);
    return content ? split_lines(*content) : std::vector<Line>{};
}

// The section name of a header line.
std::optional<std::string_view> header_name(std::string_view line) {
    line = trim(line);
    if (line.empty() || line[0] != '[') return std::nullopt;
    line.remove_prefix(1);
    // The closing bracket may be missing, since the text then runs to the end of the line: "[ Net
    // ] x" and "[Net" both name the section "Net".
    return trim(line.substr(0, line.find(']')));
}

// Blank lines count as comments too, so one test covers every line that carries no data.
bool is_comment(std::string_view line) {
    line = trim(line);
    return line.empty() || line[0] == ';';
}

// Both views point into the parsed line and are valid only while its text is unchanged.
struct Entry {
    std::string_view key;
    std::string_view value;
};

// Splits at the first '=', so "a = b=c" gives the key "a" and the value "b=c". Quotes are still on
// the value here; lookup() takes them off.
std::optional<Entry> entry_of(std::string_view line) {
    if (is_comment(line) || header_name(line)) return std::nullopt;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    return Entry{trim(line.substr(0, eq)), trim(line.substr(eq + 1))};
}

// Lines [first, last) of the body of the first section of that name; nullopt when it is missing.
struct Range {
    size_t header;
    size_t first;
    size_t last;
};
std::optional<Range> find_section(const std::vector<Line>& lines, std::string_view section) {
    for (size_t i = 0; i < lines.size(); ++i) {
        const auto name = header_name(lines[i].text);
        if (!name || !same_name(*name, section)) continue;
        size_t j = i + 1;
        // Any header ends the body, even one that repeats the same name. For the lines "[A]",
        // "x=1", "[B]", section A gives header 0, first 1 and last 2.
        while (j < lines.size() && !header_name(lines[j].text))
            ++j;
        return Range{i, i + 1, j};
    }
    return std::nullopt;
}

// The index of the first line of the range with that key.
std::optional<size_t> find_key(const std::vector<Line>& lines, Range range, std::string_view key) {
    for (size_t i = range.first; i < range.last; ++i) {
        const auto entry = entry_of(lines[i].text);
        if (entry && same_name(entry->key, key)) return i;
    }
    return std::nullopt;
}

// Gives nullopt for a missing file, section or key alike, so callers have one case for their
// default. A key that is present without a value gives an empty string instead. The result is a
// copy because the loaded lines end with this call.
std::optional<std::string> lookup(const char* section, const char* key, const char* path) {
    if (section == nullptr || key == nullptr || path == nullptr) return std::nullopt;
    const std::vector<Line> lines = load(path);
    const auto range = find_section(lines, section);
    if (!range) return std::nullopt;
    const auto at = find_key(lines, *range, key);
    if (!at) return std::nullopt;
    // Can be dereferenced without a check, as find_key returns only lines that parse as entries.
    std::string_view value = entry_of(lines[*at].text)->value;
    // A value written in double quotes (to keep its outer blanks) is read without them.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
    }
    return std::string(value);
}

// Returns the length without the final 0 byte and cuts what does not fit: "hello" into 4 bytes
// stores "hel" and returns 3.
uint32_t copy_out(std::string_view text, char* buf, uint32_t size) {
    if (buf == nullptr || size == 0) return 0;
    const size_t n = std::min<size_t>(text.size(), size - 1);
    memcpy(buf, text.data(), n);
    buf[n] = '\0';
    return static_cast<uint32_t>(n);
}

// A name or value that would change the file's line structure cannot be written.
bool writable_text(const char* text, const char* forbidden) {
    return text == nullptr || strpbrk(text, forbidden) == nullptr;
}

// Held over the whole read, change and replace, so that two threads cannot both start from the
// same old content and lose one of the changes. It does not reach other processes.
std::mutex g_write_lock;

}  // namespace

uint32_t os_profile_read_string(const char* section, const char* key, const char* defaults,
                                char* buf, uint32_t size, const char* path) {
    // A key with an empty value counts as found and gives an empty text, not the default.
    if (const auto value = lookup(section, key, path)) return copy_out(*value, buf, size);
    std::string_view fallback = defaults != nullptr ? defaults : "";
    // Trailing spaces are dropped from the default only. If it is all spaces, find_last_not_of
    // gives npos, and npos + 1 wraps to 0, leaving an empty text.
    fallback = fallback.substr(0, fallback.find_last_not_of(' ') + 1);
    return copy_out(fallback, buf, size);
}

// Reads an optional sign, then decimal or 0x digits up to the first other character: "12ab" gives
// 12, and "abc" gives 0 rather than the default. The default serves only for a missing or empty
// value.
uint32_t os_profile_read_int(const char* section, const char* key, int32_t defaults,
                             const char* path) {
    const auto value = lookup(section, key, path);
    if (!value || value->empty()) return static_cast<uint32_t>(defaults);
    const char* p = value->c_str();
    bool negative = false;
    if (*p == '-' || *p == '+') negative = *p++ == '-';
    unsigned base = 10;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        // "0x1F" is read as 1 * 16 + 15 = 31.
        base = 16;
        p += 2;
    }
    uint32_t result = 0;
    for (;; ++p) {
        unsigned digit;
        if (*p >= '0' && *p <= '9') {
            digit = static_cast<unsigned>(*p - '0');
        } else if (base == 16 && *p >= 'a' && *p <= 'f') {
            digit = static_cast<unsigned>(*p - 'a' + 10);
        } else if (base == 16 && *p >= 'A' && *p <= 'F') {
            digit = static_cast<unsigned>(*p - 'A' + 10);
        } else {
            break;
        }
        // Too many digits are no error; the result wraps modulo 2^32, so "4294967296" gives 0.
        result = result * base + digit;
    }
    // Negative numbers come back in two's complement: "-1" gives 4294967295, which a caller can
    // cast to int32_t.
    return negative ? 0u - result : result;
}

// Reports the first section name that occurs a second time, or an empty text when there is none.
// Repeats matter because find_section stops at the first match, so entries under a later header of
// that name are never read.
std::string os_profile_repeated_section(const char* path) {
    const std::vector<Line> lines = load(path);
    std::vector<std::string_view> seen;
    for (const Line& line : lines) {
        const auto name = header_name(line.text);
        if (!name) continue;
        if (std::any_of(seen.begin(), seen.end(),
                        [&](std::string_view other) { return same_name(other, *name); })) {
            return "section '" + std::string(*name) + "' in file '" + path +
                   "' is already present in file '" + path + "'";
        }
        seen.push_back(*name);
    }
    return "";
}

// Fills buf with the section's lines, each ended by a 0 byte, and one more 0 byte after the last.
// Comments and blank lines are left out, entries are rewritten as "key=value" without blanks
// around the '=', and quotes around a value stay.
uint32_t os_profile_read_section(const char* section, char* buf, uint32_t size, const char* path) {
    if (buf == nullptr || size == 0) return 0;
    // Two 0 bytes do not fit here, and size - 2 below would wrap around.
    if (size == 1) {
        buf[0] = '\0';
        return 0;
    }
    std::vector<Line> lines;
    std::optional<Range> range;
    if (section != nullptr && path != nullptr) {
        lines = load(path);
        range = find_section(lines, section);
    }
    uint32_t used = 0;  // room for the final 0 byte is kept
    bool cut = false;
    for (size_t i = range ? range->first : 0; range && i < range->last && !cut; ++i) {
        if (is_comment(lines[i].text)) continue;
        std::string text;
        if (const auto entry = entry_of(lines[i].text)) {
            text.append(entry->key).append("=").append(entry->value);
        } else {
            // A line without '=' is passed on as it stands, only trimmed.
            text = trim(lines[i].text);
        }
        // A line that does not fit is left out whole. With size 10, "a=1" takes 4 bytes; "bb=22"
        // would need 6 more, and 10 exceeds the 9 available, so the call stops there and returns
        // 8.
        if (used + text.size() + 1 > size - 1) {
            cut = true;
            break;
        }
        memcpy(buf + used, text.c_str(), text.size() + 1);
        used += static_cast<uint32_t>(text.size() + 1);
    }
    buf[used] = '\0';
    // When lines were left out, the result is size - 2 whatever was really stored; otherwise it is
    // the number of bytes used, without the final 0.
    return cut ? size - 2 : used;
}

// Does one of three things: a null key removes the whole section, a null value removes the key,
// and otherwise the key is set, with the section created if needed. Removing what is not there
// succeeds without touching the file.
bool os_profile_write_string(const char* section, const char* key, const char* value,
                             const char* path) {
    if (section == nullptr || path == nullptr || !writable_text(section, "\r\n]") ||
        !writable_text(key, "\r\n=") || !writable_text(value, "\r\n")) {
        errno = EINVAL;
        return false;
    }
    std::string_view name = trim(section);
    std::string_view key_name = key != nullptr ? trim(key) : std::string_view();
    // A key must read back as a key: not empty, not a section header, not a comment.
    if (name.empty() ||
        (key != nullptr && (key_name.empty() || key_name[0] == '[' || key_name[0] == ';'))) {
        errno = EINVAL;
        return false;
    }
    std::lock_guard<std::mutex> guard(g_write_lock);
    errno = 0;
    const std::optional<std::string> content = read_file(path);
    // Only a missing file counts as empty. After any other failure, going on would replace the
    // existing content with just the new entry.
    if (!content && errno != ENOENT) return false;
    std::vector<Line> lines = content ? split_lines(*content) : std::vector<Line>{};
    // New lines take the line end of the file's first line, so a "\r\n" file stays uniform.
    const std::string eol = lines.empty() || lines[0].end.empty() ? "\n" : lines[0].end;

    const auto range = find_section(lines, name);
    if (key == nullptr) {
        if (!range) return true;
        // Removes the header and everything up to the next header, including comments; a later
        // section of the same name stays.
        lines.erase(lines.begin() + static_cast<ptrdiff_t>(range->header),
                    lines.begin() + static_cast<ptrdiff_t>(range->last));
    } else if (value == nullptr) {
        if (!range) return true;
        const size_t before = lines.size();
        // Removes every line with that key, because a later duplicate would otherwise become the
        // value that is read. Going backwards keeps the indexes still to be visited valid after an
        // erase.
        for (size_t i = range->last; i-- > range->first;) {
            const auto entry = entry_of(lines[i].text);
            if (entry && same_name(entry->key, key_name)) {
                lines.erase(lines.begin() + static_cast<ptrdiff_t>(i));
            }
        }
        if (lines.size() == before) return true;
    } else if (range) {
        if (const auto found = find_key(lines, *range, key_name)) {
            Line& line = lines[*found];
            // Keeps the key's spelling from the file but not the blanks: setting "port" to 81
            // turns "  Port = 80" into "Port=81". The right side is built completely before the
            // assignment overwrites the text that the key points into.
            line.text = std::string(entry_of(line.text)->key) + "=" + value;
        } else {
            // After the section's last line that is neither blank nor a comment: blank separators
            // stay in place, and a comment block at the section's end, which speaks of what
            // follows it, stays before that.
            size_t at = range->last;
            // For "[A]", "x=1", "", "; about B", "[B]", at moves from 4 back to 2, so the new
            // entry follows "x=1".
            while (at > range->first &&
                   (trim(lines[at - 1].text).empty() || is_comment(lines[at - 1].text)))
                --at;
            // The file's last line may have no line end, and the new entry would otherwise be
            // joined to it.
            if (at > 0 && lines[at - 1].end.empty()) lines[at - 1].end = eol;
            lines.insert(lines.begin() + static_cast<ptrdiff_t>(at),
                         Line{std::string(key_name) + "=" + value, eol});
        }
    } else {
        if (!lines.empty()) {
            if (lines.back().end.empty()) lines.back().end = eol;
            // Sets the new section off by one blank line, unless the file already ends with one.
            if (!trim(lines.back().text).empty()) lines.push_back(Line{"", eol});
        }
        lines.push_back(Line{"[" + std::string(name) + "]", eol});
        lines.push_back(Line{std::string(key_name) + "=" + value, eol});
    }
    std::string out;
    for (const Line& line : lines)
        out.append(line.text).append(line.end);
    // The write succeeds or fails with the replacement, whose result is passed on unchanged.
    return os_file_replace(path, out);
}
