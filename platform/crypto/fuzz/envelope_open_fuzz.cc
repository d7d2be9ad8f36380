// Opens arbitrary bytes as an envelope for a fixed recipient (a GOST R 34.10-2001 key made for
// this program, with its self-signed certificate; the committed corpus holds envelopes for it).
// No input may crash the process or the GOST engine, and an envelope that opens must open to the
// same message again.
#include <openssl/pem.h>

#include <cstdint>
#include <cstdlib>
#include <optional>

#include "platform/crypto/gost.h"
#include "platform/crypto/gost_envelope.h"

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Recipient& r = recipient();
    // A copy of exactly `size` bytes, so that reading past the end is caught.
    const gost::Bytes envelope(data, data + size);
    (void)gost::envelope_names(envelope, r.cert);
    std::optional<gost::Bytes> message = gost::envelope_open(envelope, r.cert, r.key.get());
    if (message) check(gost::envelope_open(envelope, r.cert, r.key.get()) == message);
    return 0;
}
