// Signs and verifies of a 1 KB body per second through our stack (the signing object and packet
// verification, kit and certificate modes) against the same operations called straight on
// OpenSSL with the same keys: GOST R 34.11-94 + 34.10-2001 for the kit, detached CMS for
// certificates (the verify baseline also builds the chain with the revocation list). Each
// iteration times both; the counter ours/openssl is the baseline's time over ours.
#include <benchmark/benchmark.h>
#include <openssl/cms.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>

#include "client/crypto/cryptosystem.h"
#include "client/crypto/verba.h"
#include "client/crypto/verify.h"
#include "platform/crypto/gost.h"
#include "platform/crypto/kit_format.h"

// Runs each operation twice per iteration, once through CryptoSystem or the packet functions and
// once through a baseline helper, and keeps two running sums of seconds. The lazily built statics
// keys(), depot() and direct() hold the shared fixtures, each built on first use and kept for the
// rest of the process. open() and sign_once() drive our side, while the openssl_* helpers time
// themselves and return the elapsed seconds. A failed sign or verify on either side aborts the
// run, so no rate is reported from failing calls.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A file that cannot be opened gives an empty string, not an error, so the caller has to check
// what it parses from the result.
std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The test keys, made once by the crypto-testkeys tool, with the stores and the kit set up.
const std::string& keys() {
    static const std::string folder = [] {
        // mkdtemp rewrites the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/sign_bench_XXXXXX";
        std::string out = std::string(mkdtemp(tmpl)) + "/keys";
        char* argv[] = {const_cast<char*>(TESTKEYS), out.data(), nullptr};
        pid_t pid = 0;
        int status = 0;
        // The wait makes sure the tool has finished writing before any path is used; a nonzero
        // status covers both a failing exit code and death by a signal.
        if (posix_spawn(&pid, TESTKEYS, nullptr, nullptr, argv, environ) != 0 ||
            waitpid(pid, &status, 0) != pid || status != 0)
            abort();
        capi_set_store_root(CERT_SYSTEM_STORE_CURRENT_USER, out + "/stores/user");
        capi_set_store_root(CERT_SYSTEM_STORE_LOCAL_MACHINE, out + "/stores/machine");
        verba_kit_set_folder(std::string(KITS_DIR) + "/full");
        return out;
    }();
    return folder;
}

// Both sides sign and verify this same buffer, which keeps their times comparable.
const std::string kBody(1024, 'b');

struct Signed {
    CryptoSystem cs;
    std::string packet;
};

std::string sign_once(CryptoSystem& cs) {
    char out[8192];
    // Goes in as the capacity of the buffer, 8192, and comes back as the packet's length, which
    // sizes the returned string.
    int32_t len = sizeof out;
    if (cs.Sign(2053, "ROOT.check", kBody.data(), static_cast<int32_t>(kBody.size()), out, &len,
                nullptr, "2026/12/14 12:00:00") != CSERR_OK)
        abort();
    return std::string(out, static_cast<size_t>(len));
}

// The mode picks both the source and the second argument: a certificate file with null, or the kit
// folder with a key number.
void open(CryptoSystem& cs, bool certificate) {
    std::string source = keys() + (certificate ? "/participant.cer" : "/kit/participant");
    if (cs.Open(source.c_str(), certificate ? nullptr : "200001", nullptr, "FIRM01") != CSERR_OK)
        abort();
}

// Holds the certificate and the kit's certificates together, so one depot serves both modes of
// BM_Verify.
const CertDepot& depot() {
    static const CertDepot d = [] {
        CertDepot out;
        if (verba_kit_load() != CRYPTO_OK ||
            out.load_x509_file(keys() + "/depot.cer", true) != CRYPTO_OK ||
            out.load_kit_file(keys() + "/kitcerts.bin", true) != CRYPTO_OK)
            abort();
        return out;
    }();
    return d;
}

// The participant's keys and certificates, in memory for the OpenSSL baseline.
struct Direct {
    gost::PKey kit_key;
    gost::PKey cert_key;
    // Raw OpenSSL pointers, owned by the static in direct() and kept until the process ends;
    // callers must not free them.
    X509* cert = nullptr;
    X509_STORE* trust = nullptr;
};

const Direct& direct() {
    static const Direct d = [] {
        Direct out;
        std::string lfx = read_file(keys() + "/kit/participant/000101.lfx");
        std::string id;
        if (!kitfmt::secret_key_parse(lfx, &id, &out.kit_key)) abort();
        out.cert_key = gost::read_private_pem(read_file(keys() + "/participant.key.pem"));
        BIO* bio = BIO_new_file((keys() + "/participant.pem").c_str(), "r");
        out.cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        out.trust = X509_STORE_new();
        X509_STORE_load_file(out.trust, (keys() + "/ca.pem").c_str());
        X509_STORE_load_file(out.trust, (keys() + "/crl.pem").c_str());
        // CRL_CHECK alone looks only at the signer's certificate; CRL_CHECK_ALL extends this to
        // the whole chain and has no effect without the first flag.
        X509_STORE_set_flags(out.trust, X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
        if (!out.cert_key || out.cert == nullptr) abort();
        return out;
    }();
    return d;
}

double openssl_kit_sign(std::array<uint8_t, 64>* sig) {
    auto start = Clock::now();
    gost::Digest d;
    // Hashing is part of the measured time, since the body and not a ready digest is the input.
    if (!gost::hash94({reinterpret_cast<const uint8_t*>(kBody.data()), kBody.size()}, d) ||
        !gost::sign_digest(direct().kit_key.get(), d, *sig))
        abort();
    return seconds_since(start);
}

double openssl_kit_verify(const std::array<uint8_t, 64>& sig) {
    auto start = Clock::now();
    gost::Digest d;
    if (!gost::hash94({reinterpret_cast<const uint8_t*>(kBody.data()), kBody.size()}, d) ||
        !gost::verify_digest(direct().kit_key.get(), d, sig))
        abort();
    return seconds_since(start);
}

double openssl_cms_sign(std::string* der) {
    auto start = Clock::now();
    BIO* data = BIO_new_mem_buf(kBody.data(), static_cast<int>(kBody.size()));
    // CMS_DETACHED leaves the body out of the message, so verification must be given it again;
    // CMS_BINARY stops line-ending translation of the data.
    CMS_ContentInfo* cms = CMS_sign(direct().cert, direct().cert_key.get(), nullptr, data,
                                    CMS_DETACHED | CMS_BINARY);
    // Starting from null makes i2d allocate the buffer, which is why it is released with
    // OPENSSL_free after the copy.
    unsigned char* out = nullptr;
    int n = cms != nullptr ? i2d_CMS_ContentInfo(cms, &out) : -1;
    if (n <= 0) abort();
    der->assign(reinterpret_cast<char*>(out), static_cast<size_t>(n));
    OPENSSL_free(out);
    CMS_ContentInfo_free(cms);
    BIO_free(data);
    return seconds_since(start);
}

double openssl_cms_verify(const std::string& der) {
    auto start = Clock::now();
    // d2i moves this pointer past what it parsed, so it works on a copy.
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size()));
    BIO* data = BIO_new_mem_buf(kBody.data(), static_cast<int>(kBody.size()));
    // No certificates are passed because CMS_sign embedded the signer's; the body goes in
    // separately as the detached content.
    if (cms == nullptr || CMS_verify(cms, nullptr, direct().trust, data, nullptr, CMS_BINARY) != 1)
        abort();
    CMS_ContentInfo_free(cms);
    BIO_free(data);
    return seconds_since(start);
}

// For example, 1000 iterations with 0.5 s ours and 0.25 s baseline give 2000/s, 4000/s and a ratio
// of 0.5; above 1 means ours is faster.
void report(benchmark::State& state, double ours, double openssl) {
    state.counters["ours/s"] = static_cast<double>(state.iterations()) / ours;
    state.counters["openssl/s"] = static_cast<double>(state.iterations()) / openssl;
    state.counters["ours/openssl"] = openssl / ours;
}

void BM_Sign(benchmark::State& state) {
    bool certificate = state.range(0) != 0;
    CryptoSystem cs;
    open(cs, certificate);
    double ours = 0, openssl = 0;
    std::array<uint8_t, 64> sig;
    std::string der;
    for (auto _ : state) {
        auto start = Clock::now();
        benchmark::DoNotOptimize(sign_once(cs));
        double t = seconds_since(start);
        ours += t;
        openssl += certificate ? openssl_cms_sign(&der) : openssl_kit_sign(&sig);
        // Only our time goes to the library, so the baseline's share does not affect the reported
        // time per iteration.
        state.SetIterationTime(t);
    }
    report(state, ours, openssl);
}

void BM_Verify(benchmark::State& state) {
    bool certificate = state.range(0) != 0;
    const CertDepot& d = depot();
    CryptoSystem cs;
    open(cs, certificate);
    // Signed once before the loop, so the iterations measure verification alone against the same
    // packet.
    std::string packet = sign_once(cs);
    std::array<uint8_t, 64> sig;
    std::string der;
    if (certificate)
        openssl_cms_sign(&der);
    else
        openssl_kit_sign(&sig);
    double ours = 0, openssl = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        PacketBuf p;
        // Parsing is timed with verification, as the CMS baseline also decodes its DER each time;
        // the short circuit keeps packet_verify from seeing a packet that failed to parse.
        if (packet_parse(reinterpret_cast<const uint8_t*>(packet.data()), packet.size(), nullptr,
                         &p) != CRYPTO_OK ||
            packet_verify(&p, 0, d, nullptr) != CRYPTO_OK)
            abort();
        double t = seconds_since(start);
        ours += t;
        openssl += certificate ? openssl_cms_verify(der) : openssl_kit_verify(sig);
        state.SetIterationTime(t);
    }
    report(state, ours, openssl);
}

// Argument 0 runs kit mode and 1 certificate mode; UseManualTime is what makes the library take
// the values from SetIterationTime.
BENCHMARK(BM_Sign)->Arg(0)->Arg(1)->ArgName("certificate")->UseManualTime();
BENCHMARK(BM_Verify)->Arg(0)->Arg(1)->ArgName("certificate")->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
