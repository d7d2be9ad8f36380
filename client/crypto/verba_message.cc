/*
 * Signs, checks, encrypts, decrypts and hashes by calling entries of the loaded kit, and turns
 * their 16-bit results into crypto_result through verba_rc. Checking, encrypting and decrypting
 * choose a path by the VERBA_NEW_ENTRIES flag: with it the open keys go straight into the call,
 * without it they are first added to the kit with verba_add_open_key and encryption keys are then
 * named by number. Encrypted or decrypted output is built in a local vector and swapped into the
 * caller's only after the kit reports success, so a failed call leaves *out untouched.
 */
#include "client/crypto/verba_message.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "client/crypto/verba_detail.h"

namespace {

constexpr size_t kPiece = 4096;  // the file check's hashing step
constexpr size_t kMaxSignatureFile = 4096;

// Accepts regular files only, so a folder, a device or a null path is refused before the kit sees
// it. stat follows symbolic links, so a link to a regular file passes.
bool readable_file(const char* path) {
    struct stat st;
    return path != nullptr && stat(path, &st) == 0 && S_ISREG(st.st_mode) &&
           access(path, R_OK) == 0;
}

// The 4-digit number at the start of an open key ("%4u"); false when there is none.
bool key_number(const void* open_key, uint16_t* number) {
    // The fifth byte stays zero and ends the text for sscanf, since the four bytes copied from the
    // key carry no terminator. A key starting "0123" gives 123, and "0000" is refused like text
    // with no number.
    char text[5] = {};
    memcpy(text, open_key, 4);
    unsigned n = 0;
    if (sscanf(text, "%4u", &n) != 1 || n == 0 || n > 0xFFFF) return false;
    *number = static_cast<uint16_t>(n);
    return true;
}

crypto_result check_file_by_hash(const char* file, const char* signature_file,
                                 const void* open_key) {
    std::ifstream data(file, std::ios::binary);
    std::ifstream sig_in(signature_file, std::ios::binary);
    if (!data || !sig_in) return KIT_NO_FILE;
    std::string sig((std::istreambuf_iterator<char>(sig_in)), std::istreambuf_iterator<char>());
    // An oversized signature file is reported as a bad signature, not as a file error, and before
    // any data is hashed.
    if (sig.size() > kMaxSignatureFile) return PROVIDER_BAD_SIGNATURE;
    CVerbaHashStream hash;
    char piece[kPiece];
    while (data) {
        data.read(piece, sizeof piece);
        // The last read is usually short, so gcount gives the length to hash, not the piece size.
        // A file of 5000 bytes is added as 4096 and then 904; one of exactly 4096 takes a second
        // read that adds 0 bytes.
        crypto_result rc = hash.add(piece, static_cast<uint32_t>(data.gcount()));
        if (rc != CRYPTO_OK) return rc;
    }
    // The loop ends on a read error as well as at the end of the file; only bad() tells them
    // apart, and a hash of part of the file must not be verified.
    if (data.bad()) return KIT_NO_FILE;
    return hash.verify_hash(open_key, reinterpret_cast<const uint8_t*>(sig.data()),
                            static_cast<uint32_t>(sig.size()));
}

crypto_result check_file_older(const char* file, const char* signature_file, const void* open_key) {
    auto* check = verba_entry<kit::CheckFileSeparate_t>(E_CheckFileSeparate);
    if (check == nullptr || !verba_can_add_open_key()) return KIT_NOT_AVAILABLE;
    uint16_t count = 0;
    kit::CheckResult* results = nullptr;
    // CheckFileSeparate has no parameter for the open key, so the signer's key has to be added to
    // the kit before the call.
    uint16_t rc = verba_add_open_key(open_key, 'S');
    if (rc == 0) rc = check(file, signature_file, &count, &results);
    if (rc != 0) return verba_rc(rc);
    // A zero return code alone does not mean the signature is good: the verdict is in the results,
    // which verba_take_results evaluates.
    return verba_take_results(count, results) ? CRYPTO_OK : PROVIDER_BAD_SIGNATURE;
}

// Older kits encrypt for one recipient.
crypto_result encrypt_older(const void* data, uint32_t length, const void* sender_key,
                            const void* const* recipients, uint16_t count,
                            std::vector<uint8_t>* out) {
    auto* encrypt = verba_entry<kit::EnCryptMem_t>(E_EnCryptMem);
    if (encrypt == nullptr || !verba_can_add_open_key()) return KIT_NOT_AVAILABLE;
    // The length limit keeps the 32-bit sum length + kOldEncryptGrowth below from wrapping round
    // to a block that is too small.
    if (sender_key == nullptr || recipients == nullptr || count != 1 || recipients[0] == nullptr ||
        length > UINT32_MAX - kit::kOldEncryptGrowth)
        return KIT_ERROR_BASE + kit::kBadArgument;
    const void* recipient_key = recipients[0];
    uint16_t rc = verba_add_open_key(recipient_key, 'E');
    if (rc == 0) rc = verba_add_open_key(sender_key, 'E');
    if (rc != 0) return verba_rc(rc);
    uint16_t sender = 0;
    // Only the first element is filled; the second stays 0 after the single recipient's number.
    uint16_t numbers[2] = {};
    if (!key_number(sender_key, &sender) || !key_number(recipient_key, &numbers[0]))
        return KIT_ERROR_BASE + kit::kBadArgument;
    std::vector<uint8_t> block(length + kit::kOldEncryptGrowth);
    // The sender's number is passed separately, so the key itself is passed from just after its
    // four leading digits.
    rc = encrypt(data, length, block.data(), sender, numbers,
                 static_cast<const uint8_t*>(sender_key) + 4);
    if (rc != 0) return verba_rc(rc);
    out->swap(block);
    return CRYPTO_OK;
}

// The kit finds the sender by number here, so the sender's open key is added first and its leading
// digits are then passed to DeCryptMem. The buffer starts as long as the encrypted block and is
// cut to the length the kit reports.
crypto_result decrypt_older(const void* data, uint32_t length, const void* sender_key,
                            std::vector<uint8_t>* out) {
    auto* decrypt = verba_entry<kit::DeCryptMem_t>(E_DeCryptMem);
    if (decrypt == nullptr || !verba_can_add_open_key()) return KIT_NOT_AVAILABLE;
    if ((data == nullptr && length > 0) || sender_key == nullptr)
        return KIT_ERROR_BASE + kit::kBadArgument;
    uint16_t rc = verba_add_open_key(sender_key, 'E');
    if (rc != 0) return verba_rc(rc);
    uint16_t sender = 0;
    if (!key_number(sender_key, &sender)) return KIT_ERROR_BASE + kit::kBadArgument;
    std::vector<uint8_t> plain(length);
    uint32_t plain_length = 0;
    rc = decrypt(data, length, plain.data(), sender, &plain_length);
    if (rc != 0) return verba_rc(rc);
    plain.resize(plain_length);
    out->swap(plain);
    return CRYPTO_OK;
}

}  // namespace

crypto_result verba_sign_file(const char* file, const char* key_id, uint8_t* signature98) {
    auto* sign = verba_entry<kit::SignFileSeparate_t>(E_SignFileSeparate);
    if ((verba_kit_state().flags & VERBA_SIGN_OPEN) == 0 || sign == nullptr)
        return KIT_NOT_AVAILABLE;
    if (!readable_file(file)) return KIT_NO_FILE;
    // With a null key_id the block stays all zeros, which is an empty id to the kit.
    char id[13] = {};
    if (key_id != nullptr) verba_key_id_block(id, key_id);
    return verba_rc(sign(file, id, signature98));
}

crypto_result verba_check_file(const char* file, const char* signature_file, const void* open_key) {
    uint32_t flags = verba_kit_state().flags;
    if ((flags & VERBA_LOADED) == 0 || open_key == nullptr) return KIT_NOT_AVAILABLE;
    if (!readable_file(file) || !readable_file(signature_file)) return KIT_NO_FILE;
    if ((flags & VERBA_NEW_ENTRIES) != 0) return check_file_by_hash(file, signature_file, open_key);
    return check_file_older(file, signature_file, open_key);
}

crypto_result verba_encrypt(const void* data, uint32_t length, const void* sender_key,
                            const void* const* recipients, uint16_t count,
                            std::vector<uint8_t>* out) {
    if ((verba_kit_state().flags & VERBA_NEW_ENTRIES) == 0)
        return encrypt_older(data, length, sender_key, recipients, count, out);
    auto* encrypt = verba_entry<kit::EnCryptMemEx_t>(E_EnCryptMemEx);
    if (encrypt == nullptr) return KIT_NOT_AVAILABLE;
    const auto* sender = static_cast<const uint8_t*>(sender_key);
    const auto* const* to = reinterpret_cast<const uint8_t* const*>(recipients);
    uint32_t size = length;
    // The first call has no output buffer and only obtains the block's size, which replaces the
    // data length in `size`.
    uint16_t rc = encrypt(data, &size, nullptr, sender, to, count, 0);
    if (rc != 0) return verba_rc(rc);
    std::vector<uint8_t> block(size);
    // `size` is input and output at once, so it must hold the data length again before the second
    // call.
    size = length;
    rc = encrypt(data, &size, block.data(), sender, to, count, 0);
    if (rc != 0) return verba_rc(rc);
    block.resize(size);
    out->swap(block);
    return CRYPTO_OK;
}

crypto_result verba_decrypt(const void* data, uint32_t length, const void* sender_key,
                            std::vector<uint8_t>* out) {
    if ((verba_kit_state().flags & VERBA_NEW_ENTRIES) == 0)
        return decrypt_older(data, length, sender_key, out);
    auto* decrypt = verba_entry<kit::DeCryptMemEx_t>(E_DeCryptMemEx);
    if (decrypt == nullptr) return KIT_NOT_AVAILABLE;
    std::vector<uint8_t> plain(length);
    // Goes in as the encrypted block's length and comes back as the length of the decrypted data,
    // to which the buffer is then cut.
    uint32_t size = length;
    uint16_t rc = decrypt(data, &size, plain.data(), static_cast<const uint8_t*>(sender_key));
    if (rc != 0) return verba_rc(rc);
    plain.resize(size);
    out->swap(plain);
    return CRYPTO_OK;
}

crypto_result verba_find_crypt_key(const char* key_path, const char* open_key_dir,
                                   const char* key_id) {
    auto* list_keys = verba_entry<kit::GetCryptKeysM_t>(E_GetCryptKeysM);
    auto* free_memory = verba_entry<kit::FreeMemory_t>(E_FreeMemory);
    if ((verba_kit_state().flags & VERBA_CRYPT_OPEN) == 0 || list_keys == nullptr ||
        free_memory == nullptr)
        return KIT_NOT_AVAILABLE;
    uint16_t count = 0;
    uint16_t* numbers = nullptr;
    uint32_t extra = 0;
    uint16_t rc = list_keys(key_path, open_key_dir, &count, &numbers, &extra);
    if (rc != 0) return verba_rc(rc);
    crypto_result found = KIT_KEY_NOT_LOADED;
    // Walks the list from its last number to its first. A null key_id skips the loop but still
    // reaches the release of the list below.
    for (uint16_t i = count; key_id != nullptr && numbers != nullptr && i-- > 0;) {
        char text[8];
        // Pads to at least four digits, so number 37 becomes "0037" and matches an id starting
        // "0037". A 16-bit number has at most five digits, which fits the buffer, and all digits
        // printed are compared.
        snprintf(text, sizeof text, "%.4u", numbers[i]);
        if (strncmp(text, key_id, strlen(text)) == 0) {
            found = CRYPTO_OK;
            break;
        }
    }
    // The kit allocated the list, so it goes back through the kit's own FreeMemory, whether or not
    // a match was found.
    if (numbers != nullptr) free_memory(numbers);
    return found;
}

crypto_result verba_hash_mem(const void* data, uint32_t length, uint8_t* digest32) {
    auto* hash = verba_entry<kit::HashMem_t>(E_HashMem);
    if (hash == nullptr) return KIT_NOT_AVAILABLE;
    return verba_rc(hash(data, length, digest32));
}
