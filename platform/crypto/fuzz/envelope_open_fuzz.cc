// Opens arbitrary bytes as an envelope for a fixed recipient (a GOST R 34.10-2001 key made for
// this program, with its self-signed certificate; the committed corpus holds envelopes for it).
// No input may crash the process or the GOST engine, and an envelope that opens must open to the
// same message again. Byte flips cannot change a DER length consistently, so half of the
// mutations read the input as DER (an OCTET STRING holding DER, as the key transport inside a
// recipient info does, read as its elements too), make one primitive element shorter, longer or
// empty and encode the whole again.
#include <openssl/pem.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>

#include "platform/crypto/gost.h"
#include "platform/crypto/gost_envelope.h"
#include "testing/der_tree.h"

namespace {

constexpr char kCertificate[] = R"(-----BEGIN CERTIFICATE-----
MIIBnjCCAUugAwIBAgIUMUvJrMhphW4IOMd+8kNjqZ9xlRcwCgYGKoUDAgIDBQAw
IjEgMB4GA1UEAwwXZW52ZWxvcGUgZnV6eiByZWNpcGllbnQwIBcNMjYxMjE2MTc1
NzAzWhgPMjEyNjExMjIxNzU3MDNaMCIxIDAeBgNVBAMMF2VudmVsb3BlIGZ1enog
cmVjaXBpZW50MGMwHAYGKoUDAgITMBIGByqFAwICIwEGByqFAwICHgEDQwAEQGsC
NMq9+mf4hJmVSZxTf2gArtrakDFiklKyGgoEhSn2tpkAoWJuogTSqwHJtFq6mnAF
93iCU3pJB6L1sj3RrMijUzBRMB0GA1UdDgQWBBTlDYIDOM8nE/qOb4ZdcdXXrbmv
AzAfBgNVHSMEGDAWgBTlDYIDOM8nE/qOb4ZdcdXXrbmvAzAPBgNVHRMBAf8EBTAD
AQH/MAoGBiqFAwICAwUAA0EAm9JnUOGjzzGgIhj7USzb+4VciL3rDXmKtVjopNbp
XTLeElybgFG0OYip+OW0Aep4OmN94+3qp9gA7+5xt5t+sQ==
-----END CERTIFICATE-----
)";

constexpr char kKey[] = R"(-----BEGIN PRIVATE KEY-----
MEMCAQAwHAYGKoUDAgITMBIGByqFAwICIwEGByqFAwICHgEEIDJhPC16qY3y1Vdu
i8UZR12jrz1xKO9xdEXvFziF7rMG
-----END PRIVATE KEY-----
)";

void check(bool condition) {
    if (!condition) abort();
}

struct Recipient {
    X509* cert = nullptr;
    gost::PKey key;
};

const Recipient& recipient() {
    static const Recipient r = [] {
        Recipient made;
        check(gost::engine() != nullptr);
        BIO* bio = BIO_new_mem_buf(kCertificate, sizeof kCertificate - 1);
        made.cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        made.key = gost::read_private_pem(kKey);
        check(made.cert != nullptr && made.key != nullptr);
        return made;
    }();
    return r;
}

void open_strings(std::vector<DerNode>& nodes) {
    for (DerNode& n : nodes) {
        if (n.constructed() || (n.tag == V_ASN1_OCTET_STRING && der_open(&n)))
            open_strings(n.children);
    }
}

}  // namespace

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size,
                                          unsigned int seed) {
    std::minstd_rand random(seed);
    std::optional<std::vector<DerNode>> tree;
    if (random() % 2 == 0) tree = der_parse({data, size});
    std::vector<DerNode*> leaves;
    if (tree) {
        open_strings(*tree);
        der_leaves(*tree, &leaves);
    }
    if (leaves.empty()) return LLVMFuzzerMutate(data, size, max_size);
    std::vector<uint8_t>& contents = leaves[random() % leaves.size()]->contents;
    const size_t by = 1 + random() % 4;
    switch (random() % 3) {
        case 0:
            contents.resize(contents.size() - std::min(contents.size(), by));
            break;
        case 1:
            contents.insert(contents.end(), by, static_cast<uint8_t>(random()));
            break;
        default:
            contents.clear();
    }
    const std::vector<uint8_t> out = der_encode(*tree);
    if (out.size() > max_size) return LLVMFuzzerMutate(data, size, max_size);
    memcpy(data, out.data(), out.size());
    return out.size();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Recipient& r = recipient();
    // A copy of exactly `size` bytes, so that reading past the end is caught.
    const gost::Bytes envelope(data, data + size);
    (void)gost::envelope_names(envelope, r.cert);
    std::optional<gost::Bytes> message = gost::envelope_open(envelope, r.cert, r.key.get());
    if (message) check(gost::envelope_open(envelope, r.cert, r.key.get()) == message);
    return 0;
}
