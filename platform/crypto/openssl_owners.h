// Owning pointers for the OpenSSL objects the CMS code holds: a BIO and a CMS structure, each
// freed with its own function; and the one way bytes of ours are read through a BIO.
#pragma once

#include <openssl/bio.h>
#include <openssl/cms.h>

#include <climits>
#include <cstddef>
#include <memory>

namespace gost {

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

// The most bytes OpenSSL takes as one length (an int).
inline constexpr size_t kMostBytes = INT_MAX;

// A read-only memory BIO over `size` bytes at `data`; null when they are more than kMostBytes,
// which BIO_new_mem_buf would cut or read as a C string instead.
inline Bio bio_over(const void* data, size_t size) {
    static const char kNothing = 0;
    if (size > kMostBytes) return nullptr;
    return Bio(BIO_new_mem_buf(size == 0 ? &kNothing : data, static_cast<int>(size)));
}

struct CmsFree {
    void operator()(CMS_ContentInfo* c) const { CMS_ContentInfo_free(c); }
};
using Cms = std::unique_ptr<CMS_ContentInfo, CmsFree>;

}  // namespace gost
