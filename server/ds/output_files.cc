/*
 * Checks at the start that the configured outputs can be written, by making the same kind of
 * temporary file a real save would use. The checks run in turn and stop at the first failure, so
 * the error names one setting.
 */
#include "server/ds/output_files.h"

#include <cerrno>
#include <cstring>

#include "common/ini.h"
#include "platform/os/file_replace.h"

namespace {

std::string setting(const char* section, const char* key) {
    char value[512] = "";
    (void)ini_get_string(value, sizeof value, section, key, "");
    return value;
}

// Whether a replacement of path can be made: its temporary file is created and dropped again.
bool can_replace(const std::string& path, const std::string& what, std::string* error) {
    OsFileReplacement probe(path.c_str());
    if (probe.stream() != nullptr) return true;
    *error = "cannot write the " + what + " '" + path + "': " + strerror(errno);
    return false;
}

}  // namespace

std::string ds_archive_path() {
    int flat_file = 0;
    (void)ini_get_int(&flat_file, "cache", "flat_file", 0);
    return flat_file != 0 ? setting("cache", "archive_name") : "";
}

bool ds_outputs_writable(std::string* error) {
    int flat_file = 0;
    (void)ini_get_int(&flat_file, "cache", "flat_file", 0);
    const std::string archive = ds_archive_path();
    // An empty path alone is ambiguous, since ds_archive_path also returns it without the
    // flat-file configuration; flat_file tells the two apart.
    if (flat_file != 0 && archive.empty()) {
        *error = "[cache] flat_file is set but [cache] archive_name is empty: the tables could "
                 "not be kept";
        return false;
    }
    if (!archive.empty() && !can_replace(archive, "archive ([cache] archive_name)", error))
        return false;
    const std::string save = setting("ds", "save_file");
    if (!save.empty() && !can_replace(save, "save file ([ds] save_file)", error)) return false;
    const std::string folder = setting("ds", "export_folder");
    // The file name only gives the probe a target inside the folder: "/data/out" is tested as
    // "/data/out/meridel-export". An unset folder passes.
    return folder.empty() ||
           can_replace(folder + "/meridel-export", "export folder ([ds] export_folder)", error);
}
