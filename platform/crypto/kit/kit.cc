// The crypto kit stand-in: a shared library exporting the kit's entries (kit_entries.h) over the
// GOST engine. Keys come from key media that are folders (platform/crypto/kit_format.h): a
// medium's own folder and its "HD1" folder, where generated keys go. One build per variant:
// KIT_MAJOR and KIT_MINOR (version), KIT_FULL (full kit with the encryption entries),
// KIT_HAS_RNDM, KIT_HAS_SIGNMEM, KIT_HAS_ENUMALG and KIT_HAS_VERSION (variants missing an entry or
// the version resource).
// The entries lock the kit's state, so any thread may call them.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/crypto/gost.h"
#include "platform/crypto/kit/kit_entries.h"
#include "platform/crypto/kit_envelope.h"
#include "platform/crypto/kit_format.h"

// Gives an entry its plain C name and makes it visible, so that the binding can find it by name.
// The entries share one path: arguments are checked and data is hashed or open keys parsed first,
// then the state is locked, and a small helper (sign_digest, open_block, check_digest) does the
// work and picks the error number.
#define KIT_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using kit::CheckResult;

// A key with its id. In KitState::keys pkey is a secret key that signs and decrypts; in the two
// open key lists it holds what open_key_read took from an open key.
struct Key {
    std::string id;  // 12 characters
    gost::PKey pkey;
};

// What the entries share: whether each context is started and which keys are loaded. Helpers that
// take a KitState& or one of its lists expect the caller to hold mu already; since std::mutex is
// not recursive, locking it again in a helper would hang.
struct KitState {
    std::mutex mu;
    bool started = false;
    // Separate from started: CryptoInit sets it without loading keys, so encryption works on what
    // SignInit, InitKey or verba_key_set put in keys.
    bool crypt_started = false;
    // The order matters: the first key is the one find_key takes for a null or zeroed id and the
    // one GetCurrID reports.
    std::vector<Key> keys;             // keys of the started key path and of loaded media
    std::vector<Key> open_keys;        // open keys added for checking (older kits)
    std::vector<Key> crypt_open_keys;  // open keys added for encryption (older kits)

    // Frees every key with the lists' memory; the kit is then ended.
    void clear() {
        std::lock_guard lock(mu);
        // Swapping with an empty temporary destroys the keys and gives back the list's memory too,
        // where vector::clear() could keep the capacity. The object itself stays usable, so a
        // later SignDone still finds valid, empty lists.
        std::vector<Key>().swap(keys);
        std::vector<Key>().swap(open_keys);
        std::vector<Key>().swap(crypt_open_keys);
        started = crypt_started = false;
    }
};

// The state is never destroyed: a host may end without ending the kit, and its signing object,
// destroyed at exit after anything made later, still ends the kit then. Its keys hold the GOST
// engine and are freed at the process's end, or when the library is unloaded, by an exit handler
// registered once OpenSSL is set up (by loading the engine), so that it runs before any exit
// clean-up of OpenSSL's (exit handlers run in reverse order).
KitState& state() {
    // Raw storage has no destructor to run at exit, so the mutex and lists placed in it outlive
    // the exit handlers.
    alignas(KitState) static unsigned char storage[sizeof(KitState)];
    // The comma sets the order: the engine is loaded before the state exists and before the
    // handler below is registered. As function-local statics, both are made once even when several
    // threads make the first call.
    static KitState* const s = ((void)gost::engine(), new (storage) KitState);
    static const struct KeysFreedAtEnd {
        ~KeysFreedAtEnd() { s->clear(); }
    } keys_freed_at_end;
    return *s;
}

// Reads the whole file into *out. A file longer than limit gives false but leaves its text in
// *out, so a caller reading secrets has to wipe the buffer on failure too.
bool read_file(const std::string& path, std::string* out, size_t limit) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    out->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return !f.bad() && out->size() <= limit;
}

// Adds a key, replacing a loaded key of the same id.
void add_key(std::vector<Key>* keys, Key key) {
    for (Key& k : *keys) {
        if (k.id == key.id) {
            // Replacing in place keeps the key's position, so reloading the first key does not
            // change which key signs by default.
            k = std::move(key);
            return;
        }
    }
    keys->push_back(std::move(key));
}

// Adds every valid secret key file of the folder; the number added.
size_t load_folder(const std::string& dir, std::vector<Key>* keys) {
    // An empty folder name stands for the current directory; opendir would fail on an empty path.
    // The file names below are then relative as well, since dir + name adds nothing in front.
    DIR* d = opendir(dir.empty() ? "." : dir.c_str());
    if (d == nullptr) return 0;
    size_t added = 0;
    // readdir gives the files in no set order, so when a folder holds several keys, which one
    // comes first in the list depends on the file system.
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        // The name needs at least one character before the extension: "a.lfx" (5 characters) is
        // taken and ".lfx" (4) is skipped. The comparison is case-sensitive.
        if (name.size() < 5 || name.compare(name.size() - 4, 4, ".lfx") != 0) continue;
        std::string text;
        Key key;
        // A file that is too long, unreadable or not a valid secret key is passed over, and the
        // other files of the folder still load.
        if (read_file(dir + name, &text, 65536) &&
            kitfmt::secret_key_parse(text, &key.id, &key.pkey)) {
            add_key(keys, std::move(key));
            ++added;
        }
        // The text may hold a secret key, so it is wiped on each pass, whether or not it parsed.
        gost::cleanse(text.data(), text.size());
    }
    closedir(d);
    return added;
}

// Adds the keys of a medium (its folder and its HD1 folder); false when it holds none.
bool load_medium(const char* folder, std::vector<Key>* keys) {
    std::string dir = folder;
    // load_folder joins folder and file name without a separator, so the folder must end in one.
    // An empty name is left alone, because adding '/' would turn the current directory into the
    // root.
    if (!dir.empty() && dir.back() != '/' && dir.back() != '\\') dir += '/';
    // The medium's own folder is read before HD1, so a key in HD1 replaces one of the same id from
    // the own folder. A medium with keys in just one of the two folders is still accepted, as the
    // counts are added.
    size_t added = load_folder(dir, keys);
    return load_folder(dir + "HD1/", keys) + added > 0;
}

#if KIT_FULL
Key* key_by_id(std::vector<Key>& keys, std::string_view id) {
    for (Key& k : keys)
        if (k.id == id) return &k;
    return nullptr;
}
#endif

#if KIT_FULL && KIT_MAJOR < 5
// Finds a key by the number made from the first 4 digits of its id. Number 0 matches no key, since
// 0 ends the recipient lists of EnCryptMem. When several keys share a number the first in the list
// is taken.
Key* key_by_number(std::vector<Key>& keys, uint16_t number) {
    for (Key& k : keys)
        if (number != 0 && kitenv::key_number(k.id) == number) return &k;
    return nullptr;
}
#endif

// Looks at all 13 bytes, the 12 characters and the ending zero, so a caller's buffer must be that
// long even when the id is zeroed.
bool zero_id(const char* key_id13) {
    for (int i = 0; i < 13; ++i)
        if (key_id13[i] != 0) return false;
    return true;
}

// The key to sign with: the named one, or the first loaded one for a zeroed or null key id.
EVP_PKEY* find_key(KitState& s, const char* key_id13, std::string* id) {
    // With a null or zeroed id the first pass already matches, which gives the first loaded key;
    // with no keys loaded the loop does not run and the result is null. The id found is handed
    // back because the signature is made with the signer's id, which the caller may not have
    // named.
    for (Key& k : s.keys) {
        if (key_id13 == nullptr || zero_id(key_id13) ||
            strncmp(k.id.c_str(), key_id13, kitfmt::kKeyIdSize) == 0) {
            *id = k.id;
            return k.pkey.get();
        }
    }
    return nullptr;
}

// The last step of the signing entries, called with the state's lock held. The start is checked
// before the key, so a key installed by verba_key_set before SignInit gives kNotStarted and not a
// signature.
uint16_t sign_digest(KitState& s, const gost::Digest& digest, const char* key_id13, uint8_t* sig) {
    if (!s.started) return kit::kNotStarted;
    std::string id;
    EVP_PKEY* key = find_key(s, key_id13, &id);
    if (key == nullptr) return kit::kKeyNotLoaded;
    return kitfmt::signature_make(key, id, digest, sig) ? kit::kOk : kit::kCryptoFailure;
}

// One result entry per open key; an open key that cannot be read or does not belong to the
// signer fails its entry. Open keys are at least kOpenKeySizeV1 bytes long.
uint16_t check_digest(const gost::Digest& digest, const uint8_t* sig, uint32_t sig_length,
                      const std::vector<std::span<const uint8_t>>& open_keys, uint16_t* count,
                      CheckResult** results) {
    if (sig == nullptr || count == nullptr || results == nullptr || open_keys.empty())
        return kit::kBadArgument;
    // The list comes from calloc because the caller gives it back through FreeMemory, which calls
    // free. The zeroed memory also leaves the reserved bytes, and the id of a key that gave none,
    // as zeros.
    auto* list = static_cast<CheckResult*>(calloc(open_keys.size(), sizeof(CheckResult)));
    if (list == nullptr) return kit::kCryptoFailure;
    for (size_t i = 0; i < open_keys.size(); ++i) {
        std::string id;
        gost::PKey key;
        // A key that fails does not end the loop or change the return value: kOk means the list
        // was made, and the caller must look at each status to learn whether a signature holds.
        // With two keys of which the second does not match, the result is kOk, count 2 and
        // statuses 0 and 1.
        bool ok = kitfmt::open_key_read(open_keys[i], &id, &key) &&
                  kitfmt::signature_check(key.get(), id, digest, {sig, sig_length});
        // Copies at most the 12 bytes of the field, without an ending zero; a shorter or empty id
        // leaves the rest zero.
        memcpy(list[i].key_id, id.data(), std::min(id.size(), sizeof list[i].key_id));
        list[i].status = ok ? 0 : 1;
    }
    *count = static_cast<uint16_t>(open_keys.size());
    *results = list;
    return kit::kOk;
}

#if KIT_FULL
// Opens a block from the sender with the loaded keys (the state's lock held).
uint16_t open_block(KitState& s, const void* data, uint32_t length, EVP_PKEY* sender, void* out,
                    uint32_t* out_length) {
    if (!s.crypt_started) return kit::kNotStarted;
    size_t n = 0;
    // Lets kitenv::open ask for a secret key by recipient id. It reads the loaded keys without
    // locking, as the caller already holds the lock.
    auto find = [&s](std::string_view id) {
        Key* k = key_by_id(s.keys, id);
        return k != nullptr ? k->pkey.get() : nullptr;
    };
    switch (kitenv::open({static_cast<const uint8_t*>(data), length}, sender, find,
                         static_cast<uint8_t*>(out), &n)) {
        case kitenv::OpenResult::ok:
            *out_length = static_cast<uint32_t>(n);
            return kit::kOk;
        case kitenv::OpenResult::not_recipient:
            return kit::kNotRecipient;
        // An altered block falls out of the switch to kBadBlock below. *out_length is written on
        // success alone, so after an error it keeps the caller's value.
        case kitenv::OpenResult::altered:
            break;
    }
    return kit::kBadBlock;
}
#endif

bool digest_of(const void* data, uint32_t length, gost::Digest& d) {
    return gost::hash94({static_cast<const uint8_t*>(data), length}, d);
}

bool digest_of_file(const char* file, gost::Digest& d) {
    std::string text;
    // Files of up to 1 GiB (1u << 30 bytes) are taken, which also keeps the size within the 32
    // bits digest_of accepts.
    if (file == nullptr || !read_file(file, &text, 1u << 30)) return false;
    return digest_of(text.data(), static_cast<uint32_t>(text.size()), d);
}

}  // namespace

#if KIT_HAS_VERSION
// The major version goes in the upper 16 bits: 6.1 gives 6 << 16 | 1 = 0x00060001. The extern "C"
// in the macro matters here, since a plain const at namespace scope would stay internal to the
// library in C++.
KIT_EXPORT const uint32_t kit_file_version[2] = {KIT_MAJOR << 16 | KIT_MINOR, 0};
#endif

KIT_EXPORT uint16_t SignInit(const char* key_path, const char* /*open_key_dir*/) {
    if (key_path == nullptr) return kit::kBadArgument;
    KitState& s = state();
    std::lock_guard lock(s.mu);
    // The keys are gathered in a local list, so a medium without keys leaves the previous keys and
    // the started state as they were. On success the new list replaces the old one whole,
    // including keys added by InitKey or verba_key_set.
    std::vector<Key> keys;
    if (!load_medium(key_path, &keys)) return kit::kKeyMedium;
    s.keys = std::move(keys);
    s.started = true;
    return kit::kOk;
}

KIT_EXPORT uint16_t SignDone() {
    KitState& s = state();
    std::lock_guard lock(s.mu);
    // The encryption entries use these same lists, so after this call they find no key either,
    // until keys are loaded again.
    s.keys.clear();
    s.open_keys.clear();
    s.crypt_open_keys.clear();
    s.started = false;
    return kit::kOk;
}

#if KIT_FULL
// The encryption context uses the keys the signing context loaded.
KIT_EXPORT uint16_t CryptoInit(const char* key_path, const char* /*open_key_dir*/) {
    if (key_path == nullptr) return kit::kBadArgument;
    KitState& s = state();
    std::lock_guard lock(s.mu);
    s.crypt_started = true;
    return kit::kOk;
}
KIT_EXPORT uint16_t CryptoDone() {
    KitState& s = state();
    std::lock_guard lock(s.mu);
    s.crypt_started = false;
    return kit::kOk;
}
#endif

#if KIT_HAS_SIGNMEM
KIT_EXPORT uint16_t SignMemSeparate(const void* data, uint32_t length, uint32_t /*flags*/,
                                    const char* key_id13, uint8_t* signature98) {
    // A null pointer is allowed for an empty message (length 0), which has a digest like any
    // other.
    if ((data == nullptr && length > 0) || signature98 == nullptr) return kit::kBadArgument;
    gost::Digest d;
    // The hashing is done before the lock is taken, so a long message does not hold up other
    // callers.
    if (!digest_of(data, length, d)) return kit::kCryptoFailure;
    KitState& s = state();
    std::lock_guard lock(s.mu);
    return sign_digest(s, d, key_id13, signature98);
}
#endif

KIT_EXPORT uint16_t SignFileSeparate(const char* file, const char* key_id13, uint8_t* signature98) {
    if (signature98 == nullptr) return kit::kBadArgument;
    gost::Digest d;
    if (!digest_of_file(file, d)) return kit::kFile;
    KitState& s = state();
    std::lock_guard lock(s.mu);
    return sign_digest(s, d, key_id13, signature98);
}

#if KIT_FULL
KIT_EXPORT uint16_t GetMemSenderID(const void*, uint32_t, char*) {
    return kit::kNotSupported;
}
KIT_EXPORT uint16_t GetCryptKeysM(const char* /*key_path*/, const char* /*open_key_dir*/,
                                  uint16_t* count, uint16_t** list, void* /*extra*/) {
    if (count == nullptr || list == nullptr) return kit::kBadArgument;
    KitState& s = state();
    std::lock_guard lock(s.mu);
    if (!s.crypt_started) return kit::kNotStarted;
    // One element more than needed keeps the request above zero: calloc of zero elements may
    // return null, which would look like a failure when no key is loaded.
    auto* numbers = static_cast<uint16_t*>(calloc(s.keys.size() + 1, sizeof(uint16_t)));
    if (numbers == nullptr) return kit::kCryptoFailure;
    for (size_t i = 0; i < s.keys.size(); ++i)
        numbers[i] = kitenv::key_number(s.keys[i].id);
    *count = static_cast<uint16_t>(s.keys.size());
    *list = numbers;
    return kit::kOk;
}
#endif

KIT_EXPORT uint16_t FreeMemory(void* memory) {
    free(memory);
    return kit::kOk;
}

KIT_EXPORT uint16_t GetCurrID(char* key_id13, char kind) {
    if (key_id13 == nullptr) return kit::kBadArgument;
    KitState& s = state();
    std::lock_guard lock(s.mu);
    if ((kind != 'S' && kind != 'E') || s.keys.empty()) return kit::kKeyNotLoaded;
    // Copies 13 bytes, the 12 characters and the ending zero, so the caller's buffer must hold
    // them.
    memcpy(key_id13, s.keys.front().id.c_str(), kitfmt::kKeyIdSize + 1);
    return kit::kOk;
}

// *count is the number of slots the caller has room for on entry and the number filled on return.
// Further keys are left out without an error: with 3 keys loaded and *count 2, two slots are
// written and *count stays 2.
KIT_EXPORT uint16_t GetDrvInfo(uint8_t* slots, uint16_t* count) {
    if (slots == nullptr || count == nullptr) return kit::kBadArgument;
    KitState& s = state();
    std::lock_guard lock(s.mu);
    uint16_t n = 0;
    for (const Key& k : s.keys) {
        if (n == *count) break;
        uint8_t* slot = slots + n * kit::kDrvSlotSize;
        memset(slot, 0, kit::kDrvSlotSize);
        // Copies the first 10 characters and leaves byte 10 zero from the memset, which ends the
        // first name. The whole id then fills bytes 11 to 22 and the zero at 23 ends it.
        memcpy(slot, k.id.data(), kit::kDrvSlotKeyIdOffset - 1);
        memcpy(slot + kit::kDrvSlotKeyIdOffset, k.id.data(), kitfmt::kKeyIdSize);
        ++n;
    }
    *count = n;
    return kit::kOk;
}

// A zeroed key id unloads every key.
KIT_EXPORT uint16_t ResetKeyEx(const char* key_id13, int /*flag*/) {
    if (key_id13 == nullptr) return kit::kBadArgument;
    KitState& s = state();
    std::lock_guard lock(s.mu);
    if (zero_id(key_id13)) {
        s.keys.clear();
        return kit::kOk;
    }
    for (auto it = s.keys.begin(); it != s.keys.end(); ++it) {
        if (strncmp(it->id.c_str(), key_id13, kitfmt::kKeyIdSize) == 0) {
            // Erasing invalidates the iterator, so the loop is left at once. One match is enough,
            // because add_key keeps ids unique in this list.
            s.keys.erase(it);
            return kit::kOk;
        }
    }
    return kit::kKeyNotLoaded;
}

KIT_EXPORT uint16_t InitKey(const char* drive, const char* /*second*/) {
    if (drive == nullptr) return kit::kBadArgument;
    KitState& s = state();
    std::lock_guard lock(s.mu);
    if (!s.started) return kit::kNotStarted;
    // Adds to the loaded keys and does not replace the list as SignInit does, so the default
    // signing key stays first when one is loaded.
    return load_medium(drive, &s.keys) ? kit::kOk : kit::kKeyMedium;
}

// The kit keeps no log-in of its own: both are accepted.
KIT_EXPORT uint16_t SignLogIn(const char*) {
    return kit::kOk;
}
KIT_EXPORT uint16_t SignLogOut() {
    return kit::kOk;
}

KIT_EXPORT uint16_t HashMem(const void* data, uint32_t length, uint8_t* digest32) {
    if ((data == nullptr && length > 0) || digest32 == nullptr) return kit::kBadArgument;
    gost::Digest d;
    if (!digest_of(data, length, d)) return kit::kCryptoFailure;
    memcpy(digest32, d.data(), d.size());
    return kit::kOk;
}

KIT_EXPORT uint16_t HashFile(const char* file, uint8_t* digest32) {
    if (digest32 == nullptr) return kit::kBadArgument;
    gost::Digest d;
    if (!digest_of_file(file, d)) return kit::kFile;
    memcpy(digest32, d.data(), d.size());
    return kit::kOk;
}

#if KIT_HAS_RNDM
KIT_EXPORT uint16_t Rndm(void* buffer, uint32_t length) {
    if (buffer == nullptr && length > 0) return kit::kBadArgument;
    return gost::random_bytes(buffer, length) ? kit::kOk : kit::kCryptoFailure;
}
#endif

#if KIT_MAJOR >= 5
namespace {
// Turns the caller's array into spans for check_digest. No lengths are given, so each key must
// have at least kOpenKeySizeV1 readable bytes. Null entries are skipped and results then do not
// line up with the input: for {a, null, c} there are two results, the second for c. A null array
// gives no spans, which check_digest answers with kBadArgument.
std::vector<std::span<const uint8_t>> key_spans(const uint8_t* const* keys, uint16_t n) {
    std::vector<std::span<const uint8_t>> out;
    for (uint16_t i = 0; keys != nullptr && i < n; ++i)
        if (keys[i] != nullptr) out.emplace_back(keys[i], kitfmt::kOpenKeySizeV1);
    return out;
}

}  // namespace

// Works from its arguments alone and does not touch the kit's state, so it needs neither SignInit
// nor a loaded key.
KIT_EXPORT uint16_t CheckMemSeparateEx(const void* data, uint32_t length, const uint8_t* signature,
                                       uint32_t signature_length, const uint8_t* const* open_keys,
                                       uint16_t key_count, uint16_t* result_count,
                                       CheckResult** results) {
    if (data == nullptr && length > 0) return kit::kBadArgument;
    gost::Digest d;
    if (!digest_of(data, length, d)) return kit::kCryptoFailure;
    return check_digest(d, signature, signature_length, key_spans(open_keys, key_count),
                        result_count, results);
}

#if KIT_FULL
KIT_EXPORT uint16_t EnCryptMemEx(const void* data, uint32_t* length, void* out,
                                 const uint8_t* sender_key, const uint8_t* const* recipients,
                                 uint16_t recipient_count, uint32_t /*flags*/) {
    if (length == nullptr || (data == nullptr && *length > 0) || sender_key == nullptr ||
        recipients == nullptr || recipient_count == 0)
        return kit::kBadArgument;
    // A size of 0 from sealed_size means that no block can be made for this length and number of
    // recipients, and is turned down before any key is read.
    size_t size = kitenv::sealed_size(*length, recipient_count);
    if (size == 0) return kit::kBadArgument;
    std::string sender_id;
    // Owns the recipients' keys; parties holds raw pointers to them, so this vector must live
    // until seal returns.
    std::vector<Key> opens(recipient_count);
    std::vector<kitenv::Party> parties;
    if (!kitfmt::open_key_read({sender_key, kitfmt::kOpenKeySizeV1}, &sender_id, nullptr))
        return kit::kBadArgument;
    for (uint16_t i = 0; i < recipient_count; ++i) {
        if (recipients[i] == nullptr ||
            !kitfmt::open_key_read({recipients[i], kitfmt::kOpenKeySizeV1}, &opens[i].id,
                                   &opens[i].pkey))
            return kit::kBadArgument;
        parties.push_back({opens[i].id, opens[i].pkey.get()});
    }
    // The size query ends here, before the state is looked at, so it succeeds even without
    // CryptoInit. The sender's and recipients' open keys have been checked by then.
    if (out == nullptr) {
        *length = static_cast<uint32_t>(size);
        return kit::kOk;
    }
    KitState& s = state();
    std::lock_guard lock(s.mu);
    if (!s.crypt_started) return kit::kNotStarted;
    // The sender is given as an open key, but sealing needs the secret one, so the loaded key with
    // the same id is looked up.
    Key* sender = key_by_id(s.keys, sender_id);
    if (sender == nullptr) return kit::kKeyNotLoaded;
    if (!kitenv::seal({sender->id, sender->pkey.get()}, parties,
                      {static_cast<const uint8_t*>(data), *length}, static_cast<uint8_t*>(out)))
        return kit::kCryptoFailure;
    *length = static_cast<uint32_t>(size);
    return kit::kOk;
}

KIT_EXPORT uint16_t DeCryptMemEx(const void* data, uint32_t* length, void* out,
                                 const uint8_t* sender_key) {
    if (length == nullptr || ((data == nullptr || out == nullptr) && *length > 0) ||
        sender_key == nullptr)
        return kit::kBadArgument;
    Key sender;
    if (!kitfmt::open_key_read({sender_key, kitfmt::kOpenKeySizeV1}, &sender.id, &sender.pkey))
        return kit::kBadArgument;
    KitState& s = state();
    std::lock_guard lock(s.mu);
    // *length is passed by value as the block's length and by pointer for the result. It changes
    // only when the block opens.
    return open_block(s, data, *length, sender.pkey.get(), out, length);
}
#endif

namespace {
// What a HashHandle points to. The running hash lives here and not in KitState, so CreateHash and
// HashData take no lock, and calls on one handle have to be put in order by the caller.
struct KitHash {
    gost::Hash94 hash;
};
}  // namespace

KIT_EXPORT uint16_t CreateHash(kit::HashHandle* hash, const char* oid, uint32_t /*flags*/) {
    if (hash == nullptr || (oid != nullptr && strcmp(oid, kit::kHashOid) != 0))
        return kit::kBadArgument;
    *hash = new (std::nothrow) KitHash;
    return *hash != nullptr ? kit::kOk : kit::kCryptoFailure;
}

KIT_EXPORT uint16_t HashData(kit::HashHandle hash, const void* data, uint32_t length,
                             uint32_t /*flags*/) {
    if (hash == nullptr || (data == nullptr && length > 0)) return kit::kBadArgument;
    static_cast<KitHash*>(hash)->hash.add(data, length);
    return kit::kOk;
}

KIT_EXPORT uint16_t SignHash(kit::HashHandle hash, const char* key_id13, uint8_t* signature,
                             uint32_t* length, uint32_t /*flags*/) {
    if (hash == nullptr || signature == nullptr || length == nullptr ||
        *length < kitfmt::kSignatureSize)
        return kit::kBadArgument;
    gost::Digest d;
    // The hash is finished before the key is looked for, so an error such as kKeyNotLoaded comes
    // back with the handle's hash already finished.
    if (!static_cast<KitHash*>(hash)->hash.finish(d)) return kit::kCryptoFailure;
    KitState& s = state();
    std::lock_guard lock(s.mu);
    uint16_t rc = sign_digest(s, d, key_id13, signature);
    if (rc == kit::kOk) *length = kitfmt::kSignatureSize;
    return rc;
}

KIT_EXPORT uint16_t VerifySignature(kit::HashHandle hash, const uint8_t* signature, uint32_t length,
                                    const uint8_t* const* open_keys, uint16_t key_count,
                                    uint16_t* result_count, CheckResult** results,
                                    uint32_t /*flags*/) {
    if (hash == nullptr) return kit::kBadArgument;
    gost::Digest d;
    if (!static_cast<KitHash*>(hash)->hash.finish(d)) return kit::kCryptoFailure;
    return check_digest(d, signature, length, key_spans(open_keys, key_count), result_count,
                        results);
}

KIT_EXPORT uint16_t DestroyHash(kit::HashHandle hash) {
    delete static_cast<KitHash*>(hash);
    return kit::kOk;
}

#else  // older kits check against open keys added beforehand

namespace {
// Checks against every key added with AddOpenKey for 'S'. The keys are written back to their byte
// form because check_digest reads bytes, and the lock is held throughout. With no key added the
// list is empty and the answer is kBadArgument.
uint16_t check_with_added_keys(const gost::Digest& d, const uint8_t* sig, uint32_t sig_length,
                               uint16_t* count, CheckResult** results) {
    KitState& s = state();
    std::lock_guard lock(s.mu);
    std::vector<gost::Bytes> opens;
    for (const Key& k : s.open_keys)
        opens.push_back(kitfmt::open_key_make(k.pkey.get(), k.id, kitfmt::kOpenKeySize));
    // The spans point into the buffers of opens, which must stay unchanged until the check is
    // done.
    std::vector<std::span<const uint8_t>> spans(opens.begin(), opens.end());
    return check_digest(d, sig, sig_length, spans, count, results);
}
}  // namespace

KIT_EXPORT uint16_t CheckMemSeparate(const void* data, uint32_t length, uint32_t signature_length,
                                     uint16_t* result_count, CheckResult** results,
                                     const uint8_t* signature) {
    if (data == nullptr && length > 0) return kit::kBadArgument;
    gost::Digest d;
    if (!digest_of(data, length, d)) return kit::kCryptoFailure;
    return check_with_added_keys(d, signature, signature_length, result_count, results);
}

KIT_EXPORT uint16_t CheckFileSeparate(const char* file, const char* signature_file,
                                      uint16_t* result_count, CheckResult** results) {
    gost::Digest d;
    std::string sig;
    if (!digest_of_file(file, d) || signature_file == nullptr ||
        !read_file(signature_file, &sig, 4096))
        return kit::kFile;
    return check_with_added_keys(d, reinterpret_cast<const uint8_t*>(sig.data()),
                                 static_cast<uint32_t>(sig.size()), result_count, results);
}

KIT_EXPORT uint16_t AddOpenKey(const char* /*open_key_dir*/, const uint8_t* open_key,
                               const char* /*key_id13*/, char kind) {
    if (open_key == nullptr || (kind != 'S' && kind != 'E')) return kit::kBadArgument;
    Key key;
    if (!kitfmt::open_key_read({open_key, kitfmt::kOpenKeySizeV1}, &key.id, &key.pkey))
        return kit::kBadArgument;
    KitState& s = state();
    std::lock_guard lock(s.mu);
    std::vector<Key>& keys = kind == 'S' ? s.open_keys : s.crypt_open_keys;
    // An earlier key of the same id is kept behind the new one. A search by number then meets the
    // new key first, while a signature check gives a result for both.
    keys.insert(keys.begin(), std::move(key));  // the latest is used first
    return kit::kOk;
}

#if KIT_FULL
KIT_EXPORT uint16_t EnCryptMem(const void* data, uint32_t length, void* out, uint16_t sender,
                               const uint16_t* recipients, const uint8_t* /*sender_key*/) {
    if ((data == nullptr && length > 0) || out == nullptr || recipients == nullptr)
        return kit::kBadArgument;
    KitState& s = state();
    std::lock_guard lock(s.mu);
    if (!s.crypt_started) return kit::kNotStarted;
    Key* from = key_by_number(s.keys, sender);
    if (from == nullptr) return kit::kKeyNotLoaded;
    std::vector<kitenv::Party> parties;
    // The list has no count, so it must end in 0; without it the loop would read past the array.
    // One recipient without an added key stops the call before anything is written to out.
    for (const uint16_t* r = recipients; *r != 0; ++r) {
        Key* to = key_by_number(s.crypt_open_keys, *r);
        if (to == nullptr) return kit::kKeyNotLoaded;
        parties.push_back({to->id, to->pkey.get()});
    }
    if (kitenv::sealed_size(length, parties.size()) == 0) return kit::kBadArgument;
    // There is no argument for the size of out, so the caller must have made it long enough: 100
    // bytes for two recipients need 100 + 77 + 2 * 56 = 289.
    return kitenv::seal({from->id, from->pkey.get()}, parties,
                        {static_cast<const uint8_t*>(data), length}, static_cast<uint8_t*>(out))
               ? kit::kOk
               : kit::kCryptoFailure;
}

KIT_EXPORT uint16_t DeCryptMem(const void* data, uint32_t length, void* out, uint16_t sender,
                               uint32_t* out_length) {
    if (((data == nullptr || out == nullptr) && length > 0) || out_length == nullptr)
        return kit::kBadArgument;
    KitState& s = state();
    std::lock_guard lock(s.mu);
    // The sender is looked up before open_block checks the start, so an unknown number gives
    // kKeyNotLoaded even when CryptoInit has not been called.
    Key* from = key_by_number(s.crypt_open_keys, sender);
    if (from == nullptr) return kit::kKeyNotLoaded;
    return open_block(s, data, length, from->pkey.get(), out, out_length);
}
#endif
#endif

#if KIT_MAJOR >= 6
// The major version 6 entries the binding binds but never calls are not offered.
#define KIT_NOT_OFFERED(name)      \
    KIT_EXPORT uint16_t name() {   \
        return kit::kNotSupported; \
    }
// These names are still exported, so the binding's lookup finds them; a call reads no arguments
// and returns kNotSupported.
KIT_NOT_OFFERED(OpenKeyCompromise)
KIT_NOT_OFFERED(CheckOpenKeyBuff)
KIT_NOT_OFFERED(GetHash)
KIT_NOT_OFFERED(DuplicateHash)
KIT_NOT_OFFERED(SetHash)
#if KIT_HAS_ENUMALG
KIT_NOT_OFFERED(EnumAlg)
#endif
KIT_NOT_OFFERED(ComputeCommonSecret)
KIT_NOT_OFFERED(verba_key_gen)
KIT_NOT_OFFERED(verba_key_info)
KIT_NOT_OFFERED(verba_key_clear)

KIT_EXPORT uint16_t verba_key_set(const uint8_t* secret_key, uint32_t size) {
    if (secret_key == nullptr) return kit::kBadArgument;
    Key key;
    if (!kitfmt::secret_key_parse({reinterpret_cast<const char*>(secret_key), size}, &key.id,
                                  &key.pkey))
        return kit::kBadArgument;
    KitState& s = state();
    std::lock_guard lock(s.mu);
    // Does not need SignInit first, but a later SignInit replaces the whole list and drops this
    // key.
    add_key(&s.keys, std::move(key));
    return kit::kOk;
}

// GenKeys passes one size both to the functions that make the keys and to memcpy into the caller's
// buffers, so the sizes in the two headers must stay equal.
static_assert(kit::kKeyBufferSizeHashOid == kitfmt::kOpenKeySize);
static_assert(kit::kKeyBufferSize == kitfmt::kOpenKeySizeV1);

// Makes a key pair, fills both buffers and writes the open key to the medium. It does not touch
// the loaded keys or take the lock; the secret buffer can be given to verba_key_set to load the
// new key.
KIT_EXPORT uint16_t GenKeys(const char* medium, uint16_t kind, const char* key_id13,
                            uint8_t* secret_key, uint8_t* open_key, uint32_t size,
                            const char* hash_oid) {
    if (medium == nullptr || key_id13 == nullptr || secret_key == nullptr || open_key == nullptr)
        return kit::kBadArgument;
    // Reads up to 13 characters, one more than an id has, so an id that is too long is seen as 13
    // characters and refused, not cut to 12 and accepted.
    std::string id(key_id13, strnlen(key_id13, kitfmt::kKeyIdSize + 1));
    bool oid = hash_oid != nullptr && *hash_oid != '\0';
    if (!kitfmt::key_id_valid(id) || (oid && strcmp(hash_oid, kit::kHashOid) != 0) ||
        size != (oid ? kit::kKeyBufferSizeHashOid : kit::kKeyBufferSize) ||
        (kind != kit::kGenKindSignature && kind != kit::kGenKindExchange &&
         kind != kit::kGenKindSecond))
        return kit::kBadArgument;
    std::string dir = medium;
    if (!dir.empty() && dir.back() != '/') dir += '/';
    gost::PKey key = gost::generate_key();
    if (!key) return kit::kCryptoFailure;
    gost::Bytes secret = kitfmt::secret_key_make(key.get(), id, size);
    gost::Bytes open = kitfmt::open_key_make(key.get(), id, size);
    // Both forms must exist before either is copied, so a failure leaves the caller's buffers as
    // they were.
    bool ok = !secret.empty() && !open.empty();
    if (ok) {
        memcpy(secret_key, secret.data(), size);
        memcpy(open_key, open.data(), size);
    }
    // Wipes the local copy of the secret on success and on failure, which is why the check of ok
    // follows it. The caller's buffer still holds the secret and is the caller's to wipe.
    gost::cleanse(secret.data(), secret.size());
    if (!ok) return kit::kCryptoFailure;
    // The medium's open-key folder and the key's working folder.
    mkdir((dir + "DB1").c_str(), 0755);
    // The folder is named by 6 characters of the id from index 4: "123456789012" gives "567890".
    // From here on an error is kFile, and both buffers have been filled by then.
    if (!kitfmt::secret_folder_make(dir + id.substr(4, 6))) return kit::kFile;
    return kitfmt::key_file_write(dir + "DB1/" + kitfmt::open_key_file_name(id), open, 0644)
               ? kit::kOk
               : kit::kFile;
}
#endif
