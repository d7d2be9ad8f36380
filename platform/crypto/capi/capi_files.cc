// Certificates, revocation lists and private keys read from store folders, kept parsed while
// their file stays the same (same inode, size and modification time), so that signing and
// checking do not parse the stores' files again on every call.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <map>
#include <mutex>

#include "platform/crypto/capi/capi_internal.h"
#include "platform/crypto/openssl_owners.h"

namespace capi_detail {
namespace {

struct Stamp {
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    bool operator==(const Stamp& o) const {
        return ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec;
    }
};

bool stamp_of(const std::string& path, Stamp* s) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return false;
    *s = {st.st_ino, st.st_size, st.st_mtim};
    return true;
}

template <typename T, void (*Free)(T*), int (*UpRef)(T*)>
class FileCache {
public:
    ~FileCache() {
        for (auto& [path, entry] : entries_) Free(entry.object);
    }

    // A new reference to the file's object, parsed by `parse` when the file is new or changed;
    // null when the file is missing or cannot be parsed.
    template <typename Parse>
    T* get(const std::string& path, Parse parse) {
        Stamp stamp;
        if (!stamp_of(path, &stamp)) return nullptr;
        std::lock_guard lock(mu_);
        auto it = entries_.find(path);
        if (it != entries_.end() && it->second.stamp == stamp) {
            UpRef(it->second.object);
            return it->second.object;
        }
        std::string bytes;
        T* object = read_file(path, &bytes) ? parse(bytes) : nullptr;
        gost::cleanse(bytes.data(), bytes.size());
        if (it != entries_.end()) {
            Free(it->second.object);
            entries_.erase(it);
        }
        if (object == nullptr) return nullptr;
        entries_[path] = {stamp, object};
        UpRef(object);
        return object;
    }

private:
    struct Entry {
        Stamp stamp;
        T* object;
    };
    std::mutex mu_;
    std::map<std::string, Entry> entries_;
};

X509_CRL* parse_crl(const std::string& bytes) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
    X509_CRL* crl = d2i_X509_CRL(nullptr, &p, static_cast<long>(bytes.size()));
    if (crl == nullptr) {
        gost::Bio bio = gost::bio_over(bytes.data(), bytes.size());
        crl = bio ? PEM_read_bio_X509_CRL(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    }
    ERR_clear_error();
    return crl;
}

EVP_PKEY* parse_key(const std::string& pem) {
    return gost::read_private_pem(pem).release();
}

}  // namespace

X509* load_cert_file(const std::string& path) {
    static FileCache<X509, X509_free, X509_up_ref> cache;
    return cache.get(path, read_cert);
}

X509_CRL* load_crl_file(const std::string& path) {
    static FileCache<X509_CRL, X509_CRL_free, X509_CRL_up_ref> cache;
    return cache.get(path, parse_crl);
}

gost::PKey load_key_file(const std::string& path) {
    static FileCache<EVP_PKEY, EVP_PKEY_free, EVP_PKEY_up_ref> cache;
    return gost::PKey(cache.get(path, parse_key));
}

}  // namespace capi_detail
