/*
 * Converts GOST keys and signatures to and from the kit's fixed layouts and writes key files. Key
 * ids pass through key_id_field() wherever they are stored, compared or turned into file names, so
 * writers and readers agree on the padding. medium_write_key() joins the pieces: it builds the
 * text of the secret key and the open key record, and hands both to key_file_write(). Secret text
 * assembled here is wiped before the function that built it returns.
 */
#include "platform/crypto/kit_format.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/os/file_replace.h"

namespace kitfmt {
namespace {

// The result has exactly 12 characters: "AB" gets ten spaces, a longer id loses its tail. The
// substr() and memcpy() calls below rely on that length.
std::string key_id_field(std::string_view key_id) {
    std::string id(key_id.substr(0, kKeyIdSize));
    id.resize(kKeyIdSize, ' ');
    return id;
}

}  // namespace

gost::Bytes open_key_make(EVP_PKEY* key, std::string_view key_id, size_t size) {
    gost::Bytes der = gost::public_der(key);
    // 14 is the id (12) plus the length field (2), so a 304-byte record has room for 290 bytes of
    // DER and a 240-byte one for 226.
    if (der.empty() || size < 14 + der.size()) return {};
    gost::Bytes out(size, 0);
    std::string id = key_id_field(key_id);
    memcpy(out.data(), id.data(), kKeyIdSize);
    out[12] = static_cast<uint8_t>(der.size() & 0xFF);
    out[13] = static_cast<uint8_t>(der.size() >> 8);
    memcpy(out.data() + 14, der.data(), der.size());
    return out;
}

// Either output may be null when the caller doesn't need it, and neither is touched on failure.
// The id comes back with its padding.
bool open_key_read(std::span<const uint8_t> open_key, std::string* key_id, gost::PKey* key) {
    if (open_key.size() < 14) return false;
    size_t n = open_key[12] | (size_t{open_key[13]} << 8);
    // The length comes from the record itself, so it is checked against the real size before
    // subspan() uses it.
    if (n == 0 || 14 + n > open_key.size()) return false;
    gost::PKey k = gost::read_public_der(open_key.subspan(14, n));
    if (!k) return false;
    if (key_id != nullptr)
        key_id->assign(reinterpret_cast<const char*>(open_key.data()), kKeyIdSize);
    if (key != nullptr) *key = std::move(k);
    return true;
}

bool key_id_valid(std::string_view key_id) {
    if (key_id.size() != kKeyIdSize) return false;
    for (char c : key_id)
        if (!isalnum(static_cast<unsigned char>(c))) return false;
    return true;
}

// "1234ABCDEF01" gives "123401.lfx".
std::string secret_key_file_name(std::string_view key_id) {
    std::string id = key_id_field(key_id);
    return id.substr(0, 4) + id.substr(10, 2) + ".lfx";
}

// Keys with the same first 4 characters share this name, even where their .lfx names differ.
std::string open_key_file_name(std::string_view key_id) {
    return key_id_field(key_id).substr(0, 4) + ".pub";
}

bool key_file_write(const std::string& path, std::span<const uint8_t> data, mode_t mode) {
    OsFileReplacement file(path.c_str(), mode);
    // The replacement takes the old file's mode; the key's own is set before anything is written.
    if (file.stream() == nullptr || fchmod(fileno(file.stream()), mode) != 0) return false;
    if (!data.empty()) (void)fwrite(data.data(), 1, data.size(), file.stream());
    return file.commit();
}

bool secret_folder_make(const std::string& path) {
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st;
    // EEXIST may also mean a plain file, hence the S_ISDIR test. The chmod is needed since mkdir
    // leaves an existing folder's mode alone and applies the umask to a new one.
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && chmod(path.c_str(), 0700) == 0;
}

bool medium_write_key(const std::string& folder, std::string_view key_id, EVP_PKEY* key) {
    // An empty folder stays empty, so the files go to the current directory.
    std::string dir = folder.empty() || folder.back() == '/' ? folder : folder + "/";
    std::string secret = key_id_field(key_id) + "\n" + gost::write_private_pem(key);
    // The id and newline take 13 characters; no more than that means the PEM text came back empty.
    bool ok = secret.size() > kKeyIdSize + 1 &&
              key_file_write(dir + secret_key_file_name(key_id),
                             {reinterpret_cast<const uint8_t*>(secret.data()), secret.size()},
                             0600);
    // Wiped whether or not the write succeeded. If the open key fails after this, the result is
    // false but the secret key file stays.
    gost::cleanse(secret.data(), secret.size());
    gost::Bytes open = open_key_make(key, key_id, kOpenKeySize);
    return ok && !open.empty() && key_file_write(dir + open_key_file_name(key_id), open, 0644);
}

gost::Bytes secret_key_make(EVP_PKEY* key, std::string_view key_id, size_t size) {
    std::string text = key_id_field(key_id) + "\n" + gost::write_private_pem(key);
    gost::Bytes out;
    // Same 13-character test as in medium_write_key(). A text of exactly `size` bytes fits and
    // gets no padding.
    if (text.size() > kKeyIdSize + 1 && text.size() <= size) {
        out.assign(size, 0);
        memcpy(out.data(), text.data(), text.size());
    }
    gost::cleanse(text.data(), text.size());
    return out;
}

// Undoes secret_key_make(). Unlike in open_key_read(), both outputs must be non-null; they are set
// only once the key has been read.
bool secret_key_parse(std::string_view text, std::string* key_id, gost::PKey* key) {
    while (!text.empty() && text.back() == '\0')
        text.remove_suffix(1);
    if (text.size() <= kKeyIdSize || text[kKeyIdSize] != '\n') return false;
    gost::PKey k = gost::read_private_pem(text.substr(kKeyIdSize + 1));
    if (!k) return false;
    *key_id = std::string(text.substr(0, kKeyIdSize));
    *key = std::move(k);
    return true;
}

bool signature_make(EVP_PKEY* key, std::string_view key_id, const gost::Digest& digest,
                    uint8_t* signature98) {
    std::array<uint8_t, gost::kSignatureSize> raw;
    if (!gost::sign_digest(key, digest, raw)) return false;
    // Clears the whole 98 bytes so that the tail [76, 98) is zero, which signature_check() insists
    // on.
    memset(signature98, 0, kSignatureSize);
    memcpy(signature98, raw.data(), raw.size());
    memcpy(signature98 + kSignerIdOffset, key_id_field(key_id).data(), kKeyIdSize);
    return true;
}

bool signature_check(EVP_PKEY* key, std::string_view key_id, const gost::Digest& digest,
                     std::span<const uint8_t> sig) {
    // The size is tested first because the comparison and the loop read at fixed offsets. The id
    // is padded as in signature_make(), so a short id matches its own signature.
    if (sig.size() != kSignatureSize ||
        memcmp(sig.data() + kSignerIdOffset, key_id_field(key_id).data(), kKeyIdSize) != 0)
        return false;
    for (size_t i = kSignerIdOffset + kKeyIdSize; i < kSignatureSize; ++i)
        if (sig[i] != 0) return false;
    return gost::verify_digest(key, digest, sig.first(gost::kSignatureSize));
}

}  // namespace kitfmt
