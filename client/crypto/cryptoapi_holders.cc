// The CryptoAPI holders and failure reports, shared by both builds of the library.
#include <cstdio>

#include "client/crypto/cryptoapi.h"

std::string capi_failure_text(const char* function, DWORD code) {
    std::string text = capi_error_text(code);
    // A long system text is cut to fit the line, which stays terminated.
    char line[512];
    snprintf(line, sizeof line, "Function '%s' failed with error 0x%x, '%s'", function, code,
             text.empty() ? "-no description-" : text.c_str());
    return line;
}

void capi_report_failure(const char* function) {
    // Read before anything else, as later calls may overwrite the thread's last error.
    DWORD code = GetLastError();
    printf("System LastError: %s\n", code == 0 ? "" : capi_failure_text(function, code).c_str());
    fflush(stdout);
}

bool CertContextHolder::create(const uint8_t* encoded, size_t length) {
    if (!capi_length_fits(length)) return false;
    PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                    encoded, static_cast<DWORD>(length));
    if (c == nullptr) {
        capi_report_failure("::CertCreateCertificateContext");
        return false;
    }
    // Reached only with a new context, so a failed create leaves the old one in place.
    reset(c);
    return true;
}

// Takes ownership of the context. It must not be the one already held, which is freed first.
void CertContextHolder::reset(PCCERT_CONTEXT context) {
    if (ctx_ != nullptr) CertFreeCertificateContext(ctx_);
    ctx_ = context;
}

bool CertContextHolder::same_as(PCCERT_CONTEXT other) const {
    return CertCompareCertificate(X509_ASN_ENCODING, ctx_, other) != 0;
}

bool CertContextHolder::valid_now() const {
    // CertVerifyTimeValidity gives -1 before the validity period, 1 after it and 0 within it; the
    // null time means now. An empty holder counts as not valid.
    return ctx_ != nullptr && CertVerifyTimeValidity(nullptr, ctx_) == 0;
}

bool CertContextHolder::add_to(HCERTSTORE store) {
    // Replacing lets the same certificate be added twice without a failure.
    if (CertAddCertificateContextToStore(store, ctx_, CERT_STORE_ADD_REPLACE_EXISTING, nullptr))
        return true;
    capi_report_failure("::CertAddCertificateContextToStore");
    return false;
}

bool CryptProvHolder::acquire(const char* container, const char* provider_name, DWORD type,
                              DWORD flags) {
    // The old handle goes first, so after a failure the holder is empty rather than still on the
    // former provider.
    release();
    if (!CryptAcquireContextA(&prov_, container, provider_name, type, flags)) {
        prov_ = 0;
        capi_report_failure("::CryptAcquireContext");
        return false;
    }
    container_ = container != nullptr ? container : "";
    provider_name_ = provider_name != nullptr ? provider_name : "";
    type_ = type;
    flags_ = flags;
    return true;
}

bool CryptProvHolder::acquire_for(PCCERT_CONTEXT context) {
    release();
    DWORD spec = 0;
    BOOL free_it = 0;
    if (!CryptAcquireCertificatePrivateKey(context, 0, nullptr, &prov_, &spec, &free_it)) {
        prov_ = 0;
        capi_report_failure("::CryptAcquireCertificatePrivateKey");
        return false;
    }
    type_ = PROV_GOST_2001_DH;
    return true;
}

void CryptProvHolder::release() {
    if (prov_ != 0) CryptReleaseContext(prov_, 0);
    // Zero marks the holder as empty, so a second release, such as the destructor's after an
    // explicit one, does nothing.
    prov_ = 0;
}

// The name must not be null: it is copied into a string once the store is open.
bool CertStoreHolder::open_system(const char* name) {
    close();
    store_ = CertOpenSystemStoreA(0, name);
    if (store_ == nullptr) {
        capi_report_failure("::CertOpenSystemStore");
        return false;
    }
    name_ = name;
    return true;
}

bool CertStoreHolder::open(DWORD location, const char* name) {
    close();
    store_ = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, location, name);
    if (store_ == nullptr) {
        capi_report_failure("::CertOpenStore");
        return false;
    }
    name_ = name;
    return true;
}

bool CertStoreHolder::open_memory() {
    close();
    store_ = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    if (store_ == nullptr) {
        capi_report_failure("::CertOpenStore");
        return false;
    }
    name_.clear();
    return true;
}

void CertStoreHolder::close() {
    // With flag 0, contexts taken from the store stay usable after it is closed; capi_find_signer
    // relies on this.
    if (store_ != nullptr) CertCloseStore(store_, 0);
    store_ = nullptr;
}
