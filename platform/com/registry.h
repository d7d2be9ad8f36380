// The class registry: a tree of keys (paths with '\' between names, compared without regard to
// case) holding named text values ("" names a key's default value), kept in one file whose path
// comes from the environment variable MERIDEL_COM_REGISTRY (default
// $XDG_CONFIG_HOME/meridel/com-registry, else ~/.config/meridel/com-registry).
//
// File format (text, UTF-8), keys in order, each followed by its values:
//   file   = header { key }           header = "MERIDEL-COM-REGISTRY 1" LF
//   key    = "[" path "]" LF { value }
//   value  = ( "@" | quoted ) "=" quoted LF      "@" is the default value
//   quoted = '"' { char | "\\" | "\"" | "\n" } '"'
// Writers replace the whole file (temporary file and rename) under a lock file beside it, so
// processes registering at once do not lose each other's entries.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/hresult.h"

struct CaseInsensitiveLess {
    bool operator()(std::string_view a, std::string_view b) const;
    using is_transparent = void;
};

class Registry {
  public:
    using Values = std::map<std::string, std::string, CaseInsensitiveLess>;

    // Creates the key and its parents.
    void create_key(std::string_view path);
    // Sets a value, creating the key.
    void set(std::string_view path, std::string_view name, std::string_view value);
    // Removes the key with everything under it; false when it did not exist.
    bool remove_tree(std::string_view path);
    bool has_key(std::string_view path) const;
    std::optional<std::string> get(std::string_view path, std::string_view name = "") const;
    const std::map<std::string, Values, CaseInsensitiveLess>& keys() const { return keys_; }

    std::string serialize() const;
    // Reads the file format; false with a reason in *error for a malformed text.
    static bool parse(std::string_view text, Registry& out, std::string* error);

  private:
    std::map<std::string, Values, CaseInsensitiveLess> keys_;
};

// Where the registry file is.
std::string com_registry_path();
// Reads the registry file (a missing file is an empty registry). REGDB_E_READREGDB when it cannot
// be read or is malformed.
HRESULT com_registry_read(Registry& out);
// Reads the registry, applies change and writes it back if change succeeded, all under the lock.
// REGDB_E_WRITEREGDB when the file cannot be written (it is then unchanged).
HRESULT com_registry_update(const std::function<HRESULT(Registry&)>& change);
