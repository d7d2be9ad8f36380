#include "client/crypto/verba_medium.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <vector>

#include "client/crypto/verba_detail.h"
#include "platform/crypto/kit_format.h"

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

// Copies a folder with its subfolders over `to` (created when missing), skipping "." and "..".
crypto_result copy_folder(const std::string& from, const std::string& to) {
    if (to.find_first_of("*?") != std::string::npos) return VERBA_COPY_WILDCARD;
    std::error_code ec;
    if (from.empty() || !fs::is_directory(from, ec)) return VERBA_BAD_PATH_NAME;
    fs::create_directory(to, ec);
    std::vector<std::string> names;
    for (const fs::directory_entry& e : fs::directory_iterator(from, ec))
        names.push_back(e.path().filename());
    if (ec) return VERBA_BAD_PATH_NAME;
    std::sort(names.begin(), names.end());  // the same copy order on every file system
    for (const std::string& name : names) {
        std::string source = from + "/" + name;
        std::string target = to + "/" + name;
        if (source.size() >= kMaxPath || target.size() >= kMaxPath) return VERBA_BAD_PATH_NAME;
        if (fs::is_directory(source, ec)) {
            crypto_result rc = copy_folder(source, target);
            if (rc != CRYPTO_OK) return rc;
        } else if (!fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec)) {
            return VERBA_BAD_PATH_NAME;
        }
    }
    return CRYPTO_OK;
}

// Moves a folder over `to`, replacing it; copies when it cannot be renamed there.
crypto_result move_folder(const std::string& from, const std::string& to) {
    std::error_code ec;
    fs::remove_all(to, ec);
    if (!fs::exists(from, ec))
        return fs::create_directory(to, ec) ? CRYPTO_OK : VERBA_BAD_PATH_NAME;
    fs::rename(from, to, ec);
    if (!ec) return CRYPTO_OK;
    crypto_result rc = copy_folder(from, to);
    if (rc == CRYPTO_OK) fs::remove_all(from, ec);
    return rc;
}

crypto_result write_key_file(const std::string& path, const uint8_t* data, size_t size,
                             mode_t mode) {
    return kitfmt::key_file_write(path, {data, size}, mode) ? CRYPTO_OK : VERBA_SHORT_WRITE;
}

// The key buffers of a generation, wiped when done.
struct KeyBuffers {
    uint8_t secret[kit::kKeyBufferSizeHashOid] = {};
    uint8_t open[kit::kKeyBufferSizeHashOid] = {};
    ~KeyBuffers() { gost::cleanse(secret, sizeof secret); }
};

// Writes the generated keys into HD1 of the medium.
crypto_result write_keys(const std::string& hd1, const std::string& id, int mode, bool marker,
                         const KeyBuffers& keys, uint32_t size) {
    crypto_result rc = CRYPTO_OK;
    if ((mode & 2) != 0)
        rc = write_key_file(hd1 + kitfmt::open_key_file_name(id), keys.open, size, 0644);
    if (rc == CRYPTO_OK && (mode & 1) != 0)
        rc = write_key_file(hd1 + kitfmt::secret_key_file_name(id), keys.secret, size, 0600);
    const uint8_t p = 'p';
    if (rc == CRYPTO_OK && marker) rc = write_key_file(hd1 + id.substr(0, 4) + ".hsg", &p, 1, 0644);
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
    for (uint16_t kind : kinds) {
        uint16_t rc = gen(folder.c_str(), kind, id.c_str(), keys.secret, keys.open, size,
                          oid ? hash_oid : nullptr);
        if (rc == 0) rc = install(keys.secret, size);
        if (rc != 0) return verba_rc(rc);
    }
    const std::string root = folder.back() == '/' ? folder : folder + "/";
    crypto_result rc = copy_folder(root + "DB1", root + "DB2");
    if (rc == CRYPTO_OK) rc = move_folder(root + id.substr(4, 6), root + "HD1");
    // The secret key's folders are their owner's alone before the key is written into them.
    for (const char* hd : {"HD1", "HD2"})
        if (rc == CRYPTO_OK && !kitfmt::secret_folder_make(root + hd)) rc = VERBA_BAD_PATH_NAME;
    if (rc == CRYPTO_OK) rc = write_keys(root + "HD1/", id, mode, marker, keys, size);
    if (rc == CRYPTO_OK) rc = copy_folder(root + "HD1", root + "HD2");
    return rc;
}
