#include "client/crypto/verba_medium.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string_view>
#include <utility>
#include <vector>

#include "client/crypto/verba_detail.h"
#include "platform/crypto/kit_format.h"
#include "platform/os/file_replace.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxPath = 260;       // a joined path with its terminator
constexpr size_t kLongestName = 16;    // "/HD2/" and the longest key file name
constexpr uint16_t kDrvSlots = 16;     // GetDrvInfo's 512-byte buffer
constexpr size_t kEncryptIdSize = 10;  // an encryption key's id in a GetDrvInfo slot

std::string& medium_folder(int index) {
    static std::string folders[2];
    return folders[index];
}

// The folder of a drive text ("A:", "b:\", ...); empty for another drive or one without folder.
std::string folder_of(const char* drive) {
    if (drive == nullptr || drive[0] == '\0' || drive[1] != ':') return {};
    if (drive[2] != '\0' && !((drive[2] == '\\' || drive[2] == '/') && drive[3] == '\0')) return {};
    char letter = static_cast<char>(toupper(static_cast<unsigned char>(drive[0])));
    if (letter != 'A' && letter != 'B') return {};
    return medium_folder(letter - 'A');
}

// A generation's changes to a medium, made so that a failure at any point leaves the medium as it
// was: every new file is first written whole and synced into a staging folder of the medium, and
// renamed into place only once all of them are written. The open key file that GenKeys replaces
// in DB1 is copied there first; when the generation fails, the copy is put back and the folders
// the generation made are removed.
struct Staging {
    std::string dir;                                         // the staging folder
    std::vector<std::pair<std::string, std::string>> moves;  // staged file, its target
    std::vector<std::string> made;                           // folders made, outermost first
    std::string replaced;  // the file GenKeys replaces, once the staging folder holds its state
    bool kept = false;     // it existed: <dir>/kept is its copy
};

// The result of a folder that cannot be made: a full disk, else a bad path.
crypto_result folder_failure() {
    return errno == ENOSPC || errno == EDQUOT ? VERBA_SHORT_WRITE : VERBA_BAD_PATH_NAME;
}

// A file's content and permission bits; false when it cannot be read (errno ENOENT when missing).
bool read_whole(const std::string& path, std::string* bytes, mode_t* mode) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return false;
    std::ifstream in(path, std::ios::binary);
    bytes->assign(std::istreambuf_iterator<char>(in), {});
    *mode = st.st_mode & 07777;
    return in && !in.bad();
}

// Writes a file, whole and synced, into the staging folder under `name`.
bool staging_file(Staging* s, const std::string& name, std::string_view data, mode_t mode) {
    return kitfmt::key_file_write(
        s->dir + "/" + name, {reinterpret_cast<const uint8_t*>(data.data()), data.size()}, mode);
}

// Makes the staging folder in the medium's folder `root` and keeps a copy of the file GenKeys
// will replace; notes which of the folders GenKeys makes are still missing.
crypto_result staging_begin(Staging* s, const std::string& root, const std::string& replaced,
                            std::initializer_list<std::string> made_by_kit) {
    std::error_code ec;
    for (const std::string& folder : made_by_kit)
        if (!fs::exists(folder, ec)) s->made.push_back(folder);
    std::string dir = root + ".keys-XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) return folder_failure();
    s->dir = dir;
    std::string bytes;
    mode_t mode = 0;
    if (read_whole(replaced, &bytes, &mode)) {
        s->kept = staging_file(s, "kept", bytes, mode);
        if (!s->kept) return VERBA_SHORT_WRITE;
    } else if (errno != ENOENT) {
        return VERBA_BAD_PATH_NAME;
    }
    s->replaced = replaced;
    return CRYPTO_OK;
}

// Makes a folder when it is missing, as a folder of secret keys (mode 0700 whatever it had) when
// `secret`.
crypto_result staging_folder(Staging* s, const std::string& path, bool secret) {
    std::error_code ec;
    const bool existed = fs::is_directory(path, ec);
    const bool ok =
        secret ? kitfmt::secret_folder_make(path) : existed || mkdir(path.c_str(), 0777) == 0;
    if (!ok) return folder_failure();
    if (!existed) s->made.push_back(path);
    return CRYPTO_OK;
}

// Writes a new file for the target, whole and synced, into the staging folder.
crypto_result staging_write(Staging* s, const std::string& target, std::string_view data,
                            mode_t mode) {
    std::string name = std::to_string(s->moves.size());
    if (!staging_file(s, name, data, mode)) return VERBA_SHORT_WRITE;
    s->moves.emplace_back(s->dir + "/" + name, target);
    return CRYPTO_OK;
}

// Stages a copy of every file of a folder and its subfolders over the same names under `to`,
// making the missing folders; "." and ".." are skipped.
crypto_result staging_copy_folder(Staging* s, const std::string& from, const std::string& to) {
    if (to.find_first_of("*?") != std::string::npos) return VERBA_COPY_WILDCARD;
    std::error_code ec;
    if (from.empty() || !fs::is_directory(from, ec)) return VERBA_BAD_PATH_NAME;
    crypto_result rc = staging_folder(s, to, false);
    if (rc != CRYPTO_OK) return rc;
    std::vector<std::string> names;
    for (const fs::directory_entry& e : fs::directory_iterator(from, ec))
        names.push_back(e.path().filename());
    if (ec) return VERBA_BAD_PATH_NAME;
    std::sort(names.begin(), names.end());  // the same copy order on every file system
    for (size_t i = 0; rc == CRYPTO_OK && i < names.size(); ++i) {
        std::string source = from + "/" + names[i];
        std::string target = to + "/" + names[i];
        if (source.size() >= kMaxPath || target.size() >= kMaxPath) return VERBA_BAD_PATH_NAME;
        if (fs::is_directory(source, ec)) {
            rc = staging_copy_folder(s, source, target);
            continue;
        }
        std::string bytes;
        mode_t mode = 0;
        rc = read_whole(source, &bytes, &mode) ? staging_write(s, target, bytes, mode)
                                               : VERBA_BAD_PATH_NAME;
        gost::cleanse(bytes.data(), bytes.size());
    }
    return rc;
}

// Renames the staged files into place, then the working folder over HD1 (the old HD1 goes into
// the staging folder and is removed with it).
crypto_result staging_commit(Staging* s, const std::string& work, const std::string& hd1) {
    for (const auto& [staged, target] : s->moves) {
        if (rename(staged.c_str(), target.c_str()) != 0) return VERBA_SHORT_WRITE;
        os_sync_folder_of(target.c_str());
    }
    std::error_code ec;
    const std::string old_hd1 = s->dir + "/HD1";
    const bool replaced = fs::exists(hd1, ec);
    if (replaced && rename(hd1.c_str(), old_hd1.c_str()) != 0) return VERBA_BAD_PATH_NAME;
    if (rename(work.c_str(), hd1.c_str()) != 0) {
        if (replaced) (void)rename(old_hd1.c_str(), hd1.c_str());
        return VERBA_BAD_PATH_NAME;
    }
    os_sync_folder_of(hd1.c_str());
    return CRYPTO_OK;
}

// Removes the staging folder; with `undo` (nothing renamed into place yet) first puts back the
// file GenKeys replaced and removes the folders the generation made.
void staging_end(Staging* s, bool undo) {
    std::error_code ec;
    if (undo) {
        if (s->kept)
            (void)rename((s->dir + "/kept").c_str(), s->replaced.c_str());
        else if (!s->replaced.empty())
            (void)unlink(s->replaced.c_str());
        for (auto it = s->made.rbegin(); it != s->made.rend(); ++it)
            fs::remove_all(*it, ec);
    }
    if (!s->dir.empty()) fs::remove_all(s->dir, ec);
}

// The key buffers of a generation, wiped when done.
struct KeyBuffers {
    uint8_t secret[kit::kKeyBufferSizeHashOid] = {};
    uint8_t open[kit::kKeyBufferSizeHashOid] = {};
    ~KeyBuffers() { gost::cleanse(secret, sizeof secret); }
};

// Stages the generated keys' files into a folder of the medium (ending in "/").
crypto_result stage_keys(Staging* s, const std::string& to, const std::string& id, int mode,
                         bool marker, const KeyBuffers& keys, uint32_t size) {
    const auto bytes = [size](const uint8_t* key) {
        return std::string_view(reinterpret_cast<const char*>(key), size);
    };
    crypto_result rc = CRYPTO_OK;
    if ((mode & 2) != 0)
        rc = staging_write(s, to + kitfmt::open_key_file_name(id), bytes(keys.open), 0644);
    if (rc == CRYPTO_OK && (mode & 1) != 0)
        rc = staging_write(s, to + kitfmt::secret_key_file_name(id), bytes(keys.secret), 0600);
    if (rc == CRYPTO_OK && marker) rc = staging_write(s, to + id.substr(0, 4) + ".hsg", "p", 0644);
    return rc;
}

}  // namespace

bool verba_set_medium_folder(char drive, const std::string& folder) {
    char letter = static_cast<char>(toupper(static_cast<unsigned char>(drive)));
    if (letter != 'A' && letter != 'B') return false;
    medium_folder(letter - 'A') = folder;
    return true;
}

crypto_result verba_load_key(const char* drive, const char* second) {
    auto* init = verba_entry<kit::InitKey_t>(E_InitKey);
    if (init == nullptr) return KIT_NOT_AVAILABLE;
    std::string folder = folder_of(drive == nullptr || drive[0] == '\0' ? "A:\\" : drive);
    if (folder.empty()) return KIT_NOT_DRIVE_AB;
    return verba_rc(init(folder.c_str(), second));
}

crypto_result verba_unload_key(bool empty_id) {
    auto* reset = verba_entry<kit::ResetKeyEx_t>(E_ResetKeyEx);
    auto* current = verba_entry<kit::GetCurrID_t>(E_GetCurrID);
    if (reset == nullptr || (!empty_id && current == nullptr)) return KIT_NOT_AVAILABLE;
    char id[13] = {};
    if (!empty_id) {
        uint16_t rc = current(id, 'S');
        if (rc != 0) return verba_rc(rc);
    }
    return verba_rc(reset(id, 1));
}

crypto_result verba_key_loaded(const char* key_id, char kind) {
    auto* info = verba_entry<kit::GetDrvInfo_t>(E_GetDrvInfo);
    if (info == nullptr) return KIT_NOT_AVAILABLE;
    size_t offset = kind == 'S' ? kit::kDrvSlotKeyIdOffset : 0;
    size_t size = kind == 'S' ? kitfmt::kKeyIdSize : kEncryptIdSize;
    if (key_id == nullptr || strnlen(key_id, size) < size) return KIT_KEY_NOT_LOADED;
    uint8_t slots[kDrvSlots * kit::kDrvSlotSize] = {};
    uint16_t count = kDrvSlots;
    uint16_t rc = info(slots, &count);
    if (rc != 0) return verba_rc(rc);
    for (uint16_t i = std::min(count, kDrvSlots); i-- > 0;) {
        if (memcmp(slots + i * kit::kDrvSlotSize + offset, key_id, size) == 0) return CRYPTO_OK;
    }
    return KIT_KEY_NOT_LOADED;
}

crypto_result verba_find_key_file(const char* key_id, std::string* path) {
    const std::string& key_path = verba_kit_state().key_path;
    if (key_path.empty() || (verba_kit_state().flags & VERBA_SIGN_OPEN) == 0)
        return KIT_NOT_AVAILABLE;
    if (key_id == nullptr || !kitfmt::key_id_valid(key_id)) return KIT_KEY_NOT_LOADED;
    std::string id = key_id;
    std::string name = kitfmt::secret_key_file_name(id);
    for (const std::string& candidate :
         {key_path + name, key_path + id.substr(4, 6) + "/" + name}) {
        if (access(candidate.c_str(), R_OK) == 0) {
            *path = candidate;
            return CRYPTO_OK;
        }
    }
    return VERBA_NO_KEY_FILE;
}

crypto_result verba_generate_keys(const char* drive, int mode, const char* key_id,
                                  const char* hash_oid, bool marker) {
    std::string folder = folder_of(drive);
    if (folder.empty()) return KIT_NOT_DRIVE_AB;
    auto* gen = verba_entry<kit::GenKeys_t>(E_GenKeys);
    auto* install = verba_entry<kit::verba_key_set_t>(E_verba_key_set);
    if (gen == nullptr || install == nullptr) return KIT_NOT_AVAILABLE;
    if (key_id == nullptr || !kitfmt::key_id_valid(key_id)) return KIT_KEY_NOT_LOADED;
    if (mode < 1 || mode > 3) return KIT_ERROR_BASE + kit::kBadArgument;
    if (folder.size() + kLongestName >= kMaxPath) return VERBA_BAD_PATH_NAME;
    if (folder.find_first_of("*?") != std::string::npos) return VERBA_COPY_WILDCARD;
    const std::string id = key_id;
    const bool oid = hash_oid != nullptr && hash_oid[0] != '\0';
    const uint32_t size = oid ? kit::kKeyBufferSizeHashOid : kit::kKeyBufferSize;
    KeyBuffers keys;
    std::vector<uint16_t> kinds;
    if (mode == 1) kinds = {kit::kGenKindExchange};
    if (mode == 2) kinds = {kit::kGenKindSignature};
    if (mode == 3) kinds = {kit::kGenKindSignature, kit::kGenKindSecond};
    const std::string root = folder.back() == '/' ? folder : folder + "/";
    const std::string work = root + id.substr(4, 6);  // the key's working folder, HD1 to be
    Staging staging;
    crypto_result rc = staging_begin(&staging, root, root + "DB1/" + kitfmt::open_key_file_name(id),
                                     {root + "DB1", work});
    for (size_t i = 0; rc == CRYPTO_OK && i < kinds.size(); ++i) {
        uint16_t n = gen(folder.c_str(), kinds[i], id.c_str(), keys.secret, keys.open, size,
                         oid ? hash_oid : nullptr);
        // GenKeys' file error is a file or folder of the medium it could not write.
        rc = n == kit::kFile ? VERBA_SHORT_WRITE : verba_rc(n);
        if (rc == CRYPTO_OK) rc = verba_rc(install(keys.secret, size));
    }
    if (rc == CRYPTO_OK) rc = staging_copy_folder(&staging, root + "DB1", root + "DB2");
    // The secret keys' folders are their owner's alone before the keys go into them.
    if (rc == CRYPTO_OK) rc = staging_folder(&staging, work, true);
    if (rc == CRYPTO_OK) rc = staging_folder(&staging, root + "HD2", true);
    // HD2 gets a copy of HD1 as it will be: the working folder with the key files.
    if (rc == CRYPTO_OK) rc = staging_copy_folder(&staging, work, root + "HD2");
    for (const std::string& to : {work + "/", root + "HD2/"})
        if (rc == CRYPTO_OK) rc = stage_keys(&staging, to, id, mode, marker, keys, size);
    const bool written = rc == CRYPTO_OK;
    if (written) rc = staging_commit(&staging, work, root + "HD1");
    staging_end(&staging, !written);
    return rc;
}
