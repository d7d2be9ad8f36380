// Certificate contexts, system stores as folders and chain building.
#include <dirent.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <iterator>
#include <mutex>

#include "platform/crypto/capi/capi_internal.h"
#include "platform/crypto/openssl_owners.h"

// Turns certificate files in store folders, or bytes from a caller, into reference-counted
// contexts, and verifies a certificate's chain with OpenSSL. A store handle holds either a folder
// path, whose .crt files are listed when enumeration starts, or contexts kept in memory. Contexts
// are built by make_context and live until their last reference is freed. A context read from a
// folder store carries the path of its key file, while one made from bytes has its key looked up
// in the "MY" folders when needed. Chain building reads the "ROOT" and "CA" folders afresh for a
// call and gathers the problems into one status word. The root folders, the folder listings and
// the parsed certificates are shared by the process, under a mutex each.
struct CertStoreImpl {
    std::string folder;
    std::vector<std::string> files;  // the enumeration's snapshot
    // Index of the entry to hand out next, in files for a folder store and in memory for a memory
    // store.
    size_t next = 0;
    bool in_memory = false;
    std::vector<PCCERT_CONTEXT> memory;  // a memory store's own references
};

namespace capi_detail {
namespace {

struct Roots {
    std::mutex mu;
    std::string user;
    std::string machine;
};

// Sets the defaults on first use. capi_set_store_root comes through here too, so a default cannot
// later overwrite a root it has set.
Roots& roots() {
    static Roots r;
    static std::once_flag once;
    std::call_once(once, [] {
        const char* home = getenv("HOME");
        // Without HOME the user root is relative to the working directory.
        r.user = std::string(home != nullptr ? home : ".") + "/.config/meridel/certstores";
        r.machine = "/etc/meridel/certstores";
    });
    return r;
}

// The public struct and its private part share one allocation. pub must stay the first member,
// because CertFreeCertificateContext casts the public pointer back to the block.
struct CtxBlock {
    CERT_CONTEXT pub;
    CertContextImpl impl;
};

}  // namespace

// Takes over the caller's reference to x509, which CertFreeCertificateContext releases. key_file
// may be empty; private_key_of then searches for the key.
PCCERT_CONTEXT make_context(X509* x509, std::string key_file) {
    auto* block = new CtxBlock;
    block->impl.x509 = x509;
    // The first call only measures. The second writes through p and advances it, hence a pointer
    // separate from der.data().
    int n = i2d_X509(x509, nullptr);
    block->impl.der.resize(n > 0 ? static_cast<size_t>(n) : 0);
    unsigned char* p = block->impl.der.data();
    if (n > 0) i2d_X509(x509, &p);
    block->impl.key_file = std::move(key_file);
    // pub points into impl.der, so der must not be resized or reassigned while the context lives.
    block->pub = {X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, block->impl.der.data(),
                  static_cast<DWORD>(block->impl.der.size()), &block->impl};
    return &block->pub;
}

X509* read_cert(const std::string& bytes) {
    // The engine must be there before a GOST key inside a certificate is first decoded.
    if (gost::engine() == nullptr) return nullptr;
    // DER is tried first, then PEM on the same bytes; the failed attempt leaves entries in
    // OpenSSL's error queue, which are cleared below even on success.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(bytes.size()));
    if (x == nullptr) {
        gost::Bio bio = gost::bio_over(bytes.data(), bytes.size());
        x = bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    }
    ERR_clear_error();
    return x;
}

std::string store_folder(DWORD location, const std::string& name) {
    Roots& r = roots();
    std::lock_guard lock(r.mu);
    // A location other than local machine means the current user. The path is built under the lock
    // because capi_set_store_root may be replacing the string; a store already open keeps the path
    // it was given.
    return (location == CERT_SYSTEM_STORE_LOCAL_MACHINE ? r.machine : r.user) + "/" + name;
}

bool read_file(const std::string& path, std::string* out) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    out->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    // Reaching the end of the file is normal and does not set bad(); a read error does.
    return !f.bad();
}

namespace {

std::vector<std::string> list_folder(const std::string& folder) {
    std::vector<std::string> names;
    DIR* d = opendir(folder.c_str());
    if (d == nullptr) return names;
    while (dirent* e = readdir(d)) names.emplace_back(e->d_name);
    closedir(d);
    // readdir gives no particular order; sorting makes enumeration, and the choice among several
    // matches, repeatable.
    std::sort(names.begin(), names.end());
    return names;
}

// A folder's names, listed again only when the folder changed (its modification time moves
// whenever an entry is added, removed or renamed).
std::vector<std::string> folder_names(const std::string& folder) {
    struct Listing {
        ino_t ino;
        timespec mtime;
        std::vector<std::string> names;
    };
    static std::mutex mu;
    static std::map<std::string, Listing> listings;
    struct stat st {};
    // The folder is examined before it is listed. If an entry is added in between, the listing is
    // stored under the older time and the next call lists again; the other order could keep a
    // stale listing. A missing folder counts as empty.
    if (stat(folder.c_str(), &st) != 0) return {};
    std::lock_guard lock(mu);
    auto it = listings.find(folder);
    // The inode is compared as well, so a different folder put at the same path is noticed even
    // when the times agree.
    if (it != listings.end() && it->second.ino == st.st_ino &&
        it->second.mtime.tv_sec == st.st_mtim.tv_sec &&
        it->second.mtime.tv_nsec == st.st_mtim.tv_nsec)
        return it->second.names;
    std::vector<std::string> names = list_folder(folder);
    listings[folder] = {st.st_ino, st.st_mtim, names};
    return names;
}

}  // namespace

// Returns full paths in name order. A name must be longer than the suffix, so a file called just
// ".crt" is left out and callers can cut four characters and still have a name.
std::vector<std::string> folder_files(const std::string& folder, const char* suffix) {
    std::vector<std::string> out;
    size_t n = strlen(suffix);
    for (const std::string& name : folder_names(folder))
        if (name.size() > n && name.compare(name.size() - n, n, suffix) == 0)
            out.push_back(folder + "/" + name);
    return out;
}

// Uses the key path stored in the context, if there is one, without searching. Otherwise it looks
// for the same certificate in "MY" of the current user, then of the local machine. Returns null
// when no match is found.
gost::PKey private_key_of(PCCERT_CONTEXT context) {
    std::string key_file = context->impl->key_file;
    for (DWORD location : {CERT_SYSTEM_STORE_CURRENT_USER, CERT_SYSTEM_STORE_LOCAL_MACHINE}) {
        // The inner break leaves only one folder's loop; this test stops the search before the
        // next location.
        if (!key_file.empty()) break;
        for (const std::string& path : folder_files(store_folder(location, "MY"), ".crt")) {
            X509* x = load_cert_file(path);
            bool same = x != nullptr && X509_cmp(x, context->impl->x509) == 0;
            X509_free(x);
            if (same) {
                // For example, "/etc/meridel/certstores/MY/a.crt" gives
                // "/etc/meridel/certstores/MY/a.key". The key file's existence is not checked
                // here.
                key_file = path.substr(0, path.size() - 4) + ".key";
                break;
            }
        }
    }
    return key_file.empty() ? nullptr : load_key_file(key_file);
}

}  // namespace capi_detail

using namespace capi_detail;

namespace {

// Certificates parsed from the same bytes are shared: callers create contexts from the same
// certificate again and again. A few dozen are kept.
struct ParsedCerts {
    std::mutex mu;
    std::map<std::string, X509*> certs;
    void clear() {
        for (auto& [bytes, cert] : certs) X509_free(cert);
        certs.clear();
    }
    ~ParsedCerts() { clear(); }
};

// Returns a reference the caller owns, or null for bytes that do not parse; failures are not
// cached.
X509* parse_der_cached(const uint8_t* der, DWORD length) {
    static ParsedCerts cache;
    std::map<std::string, X509*>& parsed = cache.certs;
    std::string key(reinterpret_cast<const char*>(der), length);
    std::lock_guard lock(cache.mu);
    auto it = parsed.find(key);
    if (it != parsed.end()) {
        // The map keeps its own reference, so the caller's needs another one.
        X509_up_ref(it->second);
        return it->second;
    }
    const unsigned char* p = der;
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(length));
    ERR_clear_error();
    if (x == nullptr) return nullptr;
    // The 33rd distinct certificate empties the whole map before it is stored. Contexts still
    // using the dropped certificates hold their own references and are unaffected.
    if (parsed.size() >= 32) cache.clear();
    X509_up_ref(x);
    parsed.emplace(std::move(key), x);
    return x;
}

}  // namespace

void capi_set_store_root(DWORD location, const std::string& folder) {
    Roots& r = roots();
    std::lock_guard lock(r.mu);
    (location == CERT_SYSTEM_STORE_LOCAL_MACHINE ? r.machine : r.user) = folder;
}

PCCERT_CONTEXT CertCreateCertificateContext(DWORD encoding, const uint8_t* encoded, DWORD length) {
    if ((encoding & X509_ASN_ENCODING) == 0 || encoded == nullptr || length == 0) {
        SetLastError(E_INVALIDARG);
        return nullptr;
    }
    if (gost::engine() == nullptr) {
        SetLastError(NTE_BAD_PROV_TYPE);
        return nullptr;
    }
    X509* x = parse_der_cached(encoded, length);
    if (x == nullptr) {
        SetLastError(CRYPT_E_ASN1_BADTAG);
        return nullptr;
    }
    // No key path is known for bare bytes, so private_key_of will search the "MY" stores.
    return make_context(x, {});
}

PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT context) {
    // The same pointer is returned with one more reference, so each duplicate needs its own free.
    if (context != nullptr) context->impl->refs.fetch_add(1);
    return context;
}

BOOL CertFreeCertificateContext(PCCERT_CONTEXT context) {
    // fetch_sub returns the count before the decrement, so 1 means this was the last reference and
    // exactly one thread does the deletion.
    if (context != nullptr && context->impl->refs.fetch_sub(1) == 1) {
        X509_free(context->impl->x509);
        delete reinterpret_cast<const CtxBlock*>(context);
    }
    return 1;
}

BOOL CertCompareCertificate(DWORD, PCCERT_CONTEXT a, PCCERT_CONTEXT b) {
    // Compares the encodings byte for byte; a null on either side compares as different.
    return a != nullptr && b != nullptr && a->impl->der == b->impl->der;
}

LONG CertVerifyTimeValidity(const time_t* when, PCCERT_CONTEXT context) {
    time_t now = when != nullptr ? *when : time(nullptr);
    // X509_cmp_time is positive when the certificate's time is later than the given one: a start
    // still ahead gives -1, and below, an end already past gives 1.
    if (X509_cmp_time(X509_get0_notBefore(context->impl->x509), &now) > 0) return -1;
    if (X509_cmp_time(X509_get0_notAfter(context->impl->x509), &now) < 0) return 1;
    return 0;
}

HCERTSTORE CertOpenSystemStoreA(HCRYPTPROV provider, const char* name) {
    return CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, provider, CERT_SYSTEM_STORE_CURRENT_USER,
                         name);
}

HCERTSTORE CertOpenStore(const char* store_provider, DWORD, HCRYPTPROV, DWORD flags,
                         const void* para) {
    // Provider constants are small numbers cast to pointers (2 and 9), so they may only be
    // compared, not read as strings.
    if (store_provider == CERT_STORE_PROV_MEMORY) {
        auto* store = new CertStoreImpl;
        store->in_memory = true;
        return store;
    }
    const char* name = static_cast<const char*>(para);
    // The name becomes a single folder name under the location's root, so one with a slash, or
    // "..", is refused.
    if (store_provider != CERT_STORE_PROV_SYSTEM_A || name == nullptr || *name == '\0' ||
        strchr(name, '/') != nullptr || strcmp(name, "..") == 0) {
        SetLastError(E_INVALIDARG);
        return nullptr;
    }
    DWORD location = (flags & CERT_SYSTEM_STORE_LOCAL_MACHINE) != 0
                         ? CERT_SYSTEM_STORE_LOCAL_MACHINE
                         : CERT_SYSTEM_STORE_CURRENT_USER;
    auto* store = new CertStoreImpl;
    // The folder need not exist: enumeration then finds nothing, and adding a certificate tries to
    // create it.
    store->folder = store_folder(location, name);
    return store;
}

BOOL CertCloseStore(HCERTSTORE store, DWORD) {
    if (store != nullptr)
        for (PCCERT_CONTEXT c : store->memory) CertFreeCertificateContext(c);
    delete store;
    return 1;
}

// The position is kept in the store, not in previous: null restarts, and a non-null context merely
// continues. Two enumerations of one handle therefore disturb each other.
PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE store, PCCERT_CONTEXT previous) {
    if (previous != nullptr) CertFreeCertificateContext(previous);
    if (store == nullptr) {
        SetLastError(E_INVALIDARG);
        return nullptr;
    }
    if (store->in_memory) {
        if (previous == nullptr) store->next = 0;
        if (store->next < store->memory.size())
            return CertDuplicateCertificateContext(store->memory[store->next++]);
        SetLastError(CRYPT_E_NOT_FOUND);
        return nullptr;
    }
    if (previous == nullptr) {
        // The listing is fixed here, so files added during the enumeration appear only after a
        // restart.
        store->files = folder_files(store->folder, ".crt");
        store->next = 0;
    }
    while (store->next < store->files.size()) {
        const std::string& path = store->files[store->next++];
        X509* x = load_cert_file(path);
        // A file that does not load is skipped rather than ending the enumeration.
        if (x != nullptr) return make_context(x, path.substr(0, path.size() - 4) + ".key");
    }
    SetLastError(CRYPT_E_NOT_FOUND);
    return nullptr;
}

// The disposition is not looked at. A memory store keeps an equal certificate it already has,
// while a folder store rewrites the file. No private key is written.
BOOL CertAddCertificateContextToStore(HCERTSTORE store, PCCERT_CONTEXT context, DWORD,
                                      PCCERT_CONTEXT* added) {
    if (store == nullptr || context == nullptr) {
        SetLastError(E_INVALIDARG);
        return 0;
    }
    if (store->in_memory) {
        bool present = std::any_of(store->memory.begin(), store->memory.end(), [&](auto c) {
            return CertCompareCertificate(X509_ASN_ENCODING, c, context);
        });
        if (!present) store->memory.push_back(CertDuplicateCertificateContext(context));
        if (added != nullptr) *added = CertDuplicateCertificateContext(context);
        return 1;
    }
    unsigned char digest[SHA_DIGEST_LENGTH];
    // The file name is the SHA-1 of the encoding in hex, 40 digits plus ".crt". Adding the same
    // certificate again thus hits the same file instead of making a second one.
    SHA1(context->impl->der.data(), context->impl->der.size(), digest);
    static const char kHex[] = "0123456789abcdef";
    std::string name;
    for (unsigned char c : digest) {
        name.push_back(kHex[c >> 4]);
        name.push_back(kHex[c & 15]);
    }
    // The result is ignored because the folder usually exists already; if it could not be made,
    // opening the file fails and is reported below. Only the last path level is created.
    mkdir(store->folder.c_str(), 0755);
    std::string path = store->folder + "/" + name + ".crt";
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(context->impl->der.data()),
            static_cast<std::streamsize>(context->impl->der.size()));
    // Closing flushes the buffer, so a write that fails only at that point is still seen by the
    // test that follows.
    f.close();
    if (!f) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return 0;
    }
    if (added != nullptr)
        *added = make_context(X509_dup(context->impl->x509), path.substr(0, path.size() - 4) + ".key");
    return 1;
}

namespace {

// pub stays first so that CertFreeCertificateChain can cast the public pointer back.
struct ChainBlock {
    CERT_CHAIN_CONTEXT pub;
};

DWORD trust_bit(int error) {
    switch (error) {
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_CERT_HAS_EXPIRED:
        return CERT_TRUST_IS_NOT_TIME_VALID;
    case X509_V_ERR_CERT_REVOKED:
        return CERT_TRUST_IS_REVOKED;
    case X509_V_ERR_UNABLE_TO_GET_CRL:
    case X509_V_ERR_CRL_NOT_YET_VALID:
    case X509_V_ERR_CRL_HAS_EXPIRED:
    case X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER:
        // A revocation list that is missing or out of date proves nothing about the certificate,
        // so the status is unknown, not revoked.
        return CERT_TRUST_REVOCATION_STATUS_UNKNOWN;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        return CERT_TRUST_IS_PARTIAL_CHAIN;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        return CERT_TRUST_IS_UNTRUSTED_ROOT;
    default:
        // Unlisted errors also land here, so a problem without its own bit still leaves the status
        // non-zero.
        return CERT_TRUST_IS_NOT_SIGNATURE_VALID;
    }
}

// Records every problem of the chain instead of stopping at the first.
int collect_errors(int ok, X509_STORE_CTX* ctx) {
    // OpenSSL also calls this for checks that pass. Bits add up: an expired certificate whose
    // revocation list is missing gives 0x01 | 0x40 = 0x41.
    if (ok == 0) {
        auto* status = static_cast<DWORD*>(X509_STORE_CTX_get_app_data(ctx));
        *status |= trust_bit(X509_STORE_CTX_get_error(ctx));
    }
    return 1;
}

// Loads one named store from both locations. With trust set, certificates become possible chain
// ends; otherwise they can only link a chain towards one. Revocation lists go to the trusted store
// in both cases.
void add_store_files(X509_STORE* trusted, STACK_OF(X509)* untrusted, const std::string& name,
                     bool trust) {
    for (DWORD location : {CERT_SYSTEM_STORE_CURRENT_USER, CERT_SYSTEM_STORE_LOCAL_MACHINE}) {
        std::string folder = store_folder(location, name);
        for (const std::string& path : folder_files(folder, ".crt")) {
            X509* x = load_cert_file(path);
            if (x == nullptr) continue;
            if (trust) {
                // The store takes its own reference, so ours is released; the untrusted stack
                // instead takes ours over and is freed with its contents by the caller.
                X509_STORE_add_cert(trusted, x);
                X509_free(x);
            } else {
                sk_X509_push(untrusted, x);
            }
        }
        for (const std::string& path : folder_files(folder, ".crl")) {
            X509_CRL* crl = load_crl_file(path);
            if (crl != nullptr) X509_STORE_add_crl(trusted, crl);
            X509_CRL_free(crl);
        }
    }
    ERR_clear_error();
}

}  // namespace

// Success means that the check ran, not that the certificate is good: callers must read
// dwErrorStatus. The result is freed with CertFreeCertificateChain.
BOOL CertGetCertificateChain(void*, PCCERT_CONTEXT context, const time_t* when,
                             HCERTSTORE additional, const void*, DWORD flags, void*,
                             PCCERT_CHAIN_CONTEXT* chain) {
    if (context == nullptr || chain == nullptr || gost::engine() == nullptr) {
        SetLastError(E_INVALIDARG);
        return 0;
    }
    X509_STORE* trusted = X509_STORE_new();
    STACK_OF(X509)* untrusted = sk_X509_new_null();
    add_store_files(trusted, untrusted, "ROOT", true);
    add_store_files(trusted, untrusted, "CA", false);
    if (additional != nullptr) {
        for (const std::string& path : folder_files(additional->folder, ".crt")) {
            X509* x = load_cert_file(path);
            if (x != nullptr) sk_X509_push(untrusted, x);
        }
    }
    DWORD status = CERT_TRUST_NO_ERROR;
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    bool ran = ctx != nullptr && X509_STORE_CTX_init(ctx, trusted, context->impl->x509, untrusted) == 1;
    if (ran) {
        // These settings must follow X509_STORE_CTX_init, which sets the context up anew. status
        // has to outlive the verification, as the callback writes to it.
        X509_STORE_CTX_set_app_data(ctx, &status);
        X509_STORE_CTX_set_verify_cb(ctx, collect_errors);
        if (when != nullptr) X509_STORE_CTX_set_time(ctx, 0, *when);
        if ((flags & CERT_CHAIN_REVOCATION_CHECK_CHAIN) != 0)
            X509_STORE_CTX_set_flags(ctx, X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
        // The callback lets verification go on past errors it is told about, so a failing result
        // here marks a check that could not be completed.
        if (X509_verify_cert(ctx) <= 0) status |= CERT_TRUST_IS_PARTIAL_CHAIN;
    }
    // The context borrows the store and the stack, so it is freed before them.
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(trusted);
    sk_X509_pop_free(untrusted, X509_free);
    ERR_clear_error();
    if (!ran) {
        SetLastError(NTE_FAIL);
        return 0;
    }
    auto* block = new ChainBlock{{sizeof(CERT_CHAIN_CONTEXT), {status, 0}}};
    *chain = &block->pub;
    return 1;
}

void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT chain) {
    delete reinterpret_cast<const ChainBlock*>(chain);
}
