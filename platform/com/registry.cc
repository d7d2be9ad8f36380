/*
 * Stores a tree of keys, each with named text values, in one text file. Reading parses the whole
 * file into a Registry; serialize writes the form that parse accepts. A change goes through
 * com_registry_update, which holds a lock file while it reads the present content, lets the
 * caller's function alter it and replaces the file. Key paths are parted by backslashes, and a
 * key's ancestors exist whenever it does.
 */
#include "platform/com/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/os/file_replace.h"

namespace {

constexpr std::string_view kHeader = "MERIDEL-COM-REGISTRY 1";

// Escapes line breaks as well, since parse works line by line and a value must stay on one. The
// path C:\a is written as "C:\\a".
std::string quote(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"')
            out += '\\', out += c;
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out + '"';
}

// Reads a quoted text at the start of s; advances s past it.
bool unquote(std::string_view& s, std::string& out) {
    if (s.empty() || s.front() != '"') return false;
    out.clear();
    for (size_t i = 1; i < s.size(); ++i) {
        char c = s[i];
        if (c == '"') {
            s.remove_prefix(i + 1);
            return true;
        }
        // Only n has a meaning of its own after a backslash; another character stands for itself.
        // A backslash at the very end has nothing to escape and fails.
        if (c == '\\') {
            if (++i == s.size()) return false;
            c = s[i] == 'n' ? '\n' : s[i];
        }
        out += c;
    }
    return false;
}

std::string parent_of(std::string_view path) {
    size_t cut = path.rfind('\\');
    return cut == std::string_view::npos ? std::string() : std::string(path.substr(0, cut));
}

bool is_under(std::string_view key, std::string_view root) {
    // The root must end where the key ends or at a backslash: App\Sub is under App, Apple is not.
    // The size test first keeps key[root.size()] in range.
    if (key.size() < root.size() || !(key.size() == root.size() || key[root.size()] == '\\'))
        return false;
    for (size_t i = 0; i < root.size(); ++i)
        if (tolower(static_cast<unsigned char>(key[i])) != tolower(static_cast<unsigned char>(root[i])))
            return false;
    return true;
}

// Holds the lock file beside the registry for one read-change-write.
class RegistryLock {
  public:
    explicit RegistryLock(const std::string& path) {
        // Close-on-exec matters here: a program started meanwhile would inherit the descriptor and
        // keep the lock after this one is closed.
        fd_ = open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ >= 0) flock(fd_, LOCK_EX);
    }
    ~RegistryLock() {
        if (fd_ >= 0) close(fd_);
    }
    bool held() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

// For /a/b/c makes /a and /a/b. Results are ignored because existing folders fail too; a folder
// that is really lacking shows when the lock file cannot be opened.
void make_parent_folders(const std::string& path) {
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
        mkdir(path.substr(0, at).c_str(), 0755);
}

HRESULT read_file(const std::string& path, Registry& out) {
    std::ifstream in(path, std::ios::binary);
    // A missing file reads as an empty registry, so first use needs no set-up. A file that exists
    // but is empty fails in parse.
    if (!in) {
        out = Registry();
        return S_OK;
    }
    std::stringstream text;
    text << in.rdbuf();
    if (in.bad()) return REGDB_E_READREGDB;
    return Registry::parse(text.str(), out, nullptr) ? S_OK : REGDB_E_READREGDB;
}

}  // namespace

bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        int x = tolower(static_cast<unsigned char>(a[i])), y = tolower(static_cast<unsigned char>(b[i]));
        if (x != y) return x < y;
    }
    return a.size() < b.size();
}

void Registry::create_key(std::string_view path) {
    // Climbs towards the root and stops at the first key present, since that key's own ancestors
    // are there already.
    for (std::string p(path); !p.empty(); p = parent_of(p)) {
        if (keys_.count(p)) break;
        keys_.emplace(p, Values());
    }
}

void Registry::set(std::string_view path, std::string_view name, std::string_view value) {
    create_key(path);
    keys_.find(path)->second[std::string(name)] = std::string(value);
}

bool Registry::remove_tree(std::string_view path) {
    bool found = false;
    // The scan does not stop at the first key outside the tree: "App 2" sorts between "App" and
    // "App\Sub", because a blank comes before a backslash.
    for (auto it = keys_.lower_bound(path); it != keys_.end();) {
        if (is_under(it->first, path)) {
            it = keys_.erase(it);
            found = true;
        } else {
            ++it;
        }
    }
    return found;
}

bool Registry::has_key(std::string_view path) const {
    return keys_.find(path) != keys_.end();
}

// No result means that the key or the name is absent; a value that is present but empty comes back
// as an empty text.
std::optional<std::string> Registry::get(std::string_view path, std::string_view name) const {
    auto key = keys_.find(path);
    if (key == keys_.end()) return std::nullopt;
    auto value = key->second.find(name);
    if (value == key->second.end()) return std::nullopt;
    return value->second;
}

std::string Registry::serialize() const {
    std::string out(kHeader);
    out += '\n';
    for (const auto& [path, values] : keys_) {
        out += '[' + path + "]\n";
        for (const auto& [name, value] : values)
            out += (name.empty() ? std::string("@") : quote(name)) + '=' + quote(value) + '\n';
    }
    return out;
}

bool Registry::parse(std::string_view text, Registry& out, std::string* error) {
    auto fail = [&](size_t line, const char* why) {
        if (error) *error = "line " + std::to_string(line) + ": " + why;
        return false;
    };
    // Built apart and moved to out at the end, so a bad file leaves out as it was.
    Registry result;
    std::string current;
    size_t number = 0;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        ++number;
        if (number == 1) {
            if (line != kHeader) return fail(number, "not a registry file");
            continue;
        }
        if (line.empty()) continue;
        if (line.front() == '[') {
            if (line.size() < 3 || line.back() != ']') return fail(number, "bad key line");
            current = std::string(line.substr(1, line.size() - 2));
            result.create_key(current);
            continue;
        }
        if (current.empty()) return fail(number, "value outside a key");
        std::string name, value;
        if (line.front() == '@') {
            // The sign @ leaves the name empty, which marks the key's unnamed value. An empty name
            // in quotes is refused, so that value has one spelling.
            line.remove_prefix(1);
        } else if (!unquote(line, name) || name.empty()) {
            return fail(number, "bad value name");
        }
        if (line.empty() || line.front() != '=') return fail(number, "missing '='");
        line.remove_prefix(1);
        if (!unquote(line, value) || !line.empty()) return fail(number, "bad value");
        result.set(current, name, value);
    }
    if (number == 0) return fail(0, "empty file");
    out = std::move(result);
    return true;
}

// A variable that is set but empty counts as not set.
std::string com_registry_path() {
    if (const char* path = getenv("MERIDEL_COM_REGISTRY"); path && *path) return path;
    if (const char* config = getenv("XDG_CONFIG_HOME"); config && *config)
        return std::string(config) + "/meridel/com-registry";
    const char* home = getenv("HOME");
    return std::string(home && *home ? home : ".") + "/.config/meridel/com-registry";
}

HRESULT com_registry_read(Registry& out) {
    std::string path = com_registry_path();
    return read_file(path, out);
}

// The folders come first because the lock file lies in them, and the read comes after the lock so
// that another process's change is not lost. If change fails, the file stays as it was. change
// must not call this function again: the inner call would wait for the lock held by the outer one.
HRESULT com_registry_update(const std::function<HRESULT(Registry&)>& change) {
    std::string path = com_registry_path();
    make_parent_folders(path);
    RegistryLock lock(path);
    if (!lock.held()) return REGDB_E_WRITEREGDB;
    Registry registry;
    HRESULT h = read_file(path, registry);
    if (FAILED(h)) return h;
    h = change(registry);
    if (FAILED(h)) return h;
    return os_file_replace(path.c_str(), registry.serialize()) ? h : REGDB_E_WRITEREGDB;
}
