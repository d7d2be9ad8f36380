// Owning pointers for the OpenSSL objects the CMS code holds: a BIO and a CMS structure, each
// freed with its own function.
#pragma once

#include <openssl/bio.h>
#include <openssl/cms.h>

#include <memory>

namespace gost {

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

struct CmsFree {
    void operator()(CMS_ContentInfo* c) const { CMS_ContentInfo_free(c); }
};
using Cms = std::unique_ptr<CMS_ContentInfo, CmsFree>;

}  // namespace gost
