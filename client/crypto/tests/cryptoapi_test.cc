/*
 * Exercises the CryptoAPI provider: detached signatures of memory and files, envelopes for
 * recipients, and the certificate records and small parsers beside them. Tests sign or encrypt
 * with a certificate of the test stores, change the result or its surroundings, and compare the
 * exact result code; the openssl command line serves as the second party in both directions.
 * Structural changes go through der_parse, an edit of the node tree and der_encode, which writes
 * the altered bytes. Store roots are process-wide and set again by the fixture before each of its
 * tests, which lets a test point them elsewhere.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "client/crypto/cert_records.h"
#include "client/crypto/cryptoapi.h"
#include "client/crypto/cryptoapi_messages.h"
#include "client/crypto/verify.h"
#include "testing/crypto_fixture.h"
#include "testing/der_tree.h"
#include "testing/sparse_bytes.h"

namespace {

using std::string;
using Bytes = std::vector<uint8_t>;

const string kData = "body of a transaction message \x01\x02";

// Elements of a detached signature as der_parse reads it. ContentInfo, [0], SignedData: version,
// digest algorithms, content, [0] certificates, signer infos. SignerInfo: version, signer
// identifier, digest algorithm, [0] signed attributes, signature algorithm, signature value.
DerNode& signed_data(std::vector<DerNode>& t) {
    // The way down is ContentInfo, its second child [0], then SignedData. at() throws on a missing
    // child, so an unexpected structure ends the test instead of reading beyond a vector.
    return t.at(0).children.at(1).children.at(0);
}
DerNode& signer_info(std::vector<DerNode>& t) {
    // Counts on the certificate set being present at place 3 and on no revocation lists after it;
    // otherwise the signer infos would not be at place 4. Gives the first signer.
    return signed_data(t).children.at(4).children.at(0);
}
// A field of a certificate's to-be-signed part by its place in a version 1 certificate (serial,
// signature algorithm, issuer, validity, subject, key), past the version of later ones.
constexpr size_t kIssuer = 2, kSubject = 4;
DerNode& certificate_field(DerNode& certificate, size_t v1_place) {
    DerNode& tbs = certificate.children.at(0);
    // Tag 0xA0 is the explicit version, which a version 1 certificate leaves out. So the issuer is
    // child 2 there and child 3 in a version 3 certificate, with one constant for both.
    return tbs.children.at(tbs.children.at(0).tag == 0xA0 ? v1_place + 1 : v1_place);
}

// Gives each test a folder of its own beside the keys and wraps the provider, the openssl program
// and the making of certificates. Tests are free to redirect the certificate stores, since the
// base set-up points them at the common test stores again.
class CryptoApiProvider : public CryptoTest {
protected:
    void SetUp() override {
        // First, because it fills keys_, from which the work folder's path is made; the test's
        // name keeps the files of different tests apart.
        CryptoTest::SetUp();
        work_ = keys_ + "/../work_" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        mkdir(work_.c_str(), 0755);
    }

    // The DER bytes of a test certificate: the authority's is in the local machine's store, the
    // others in the current user's. A name that does not exist gives an empty string, not a
    // failure.
    string cert(const string& name) const {
        return read_file(keys_ + "/stores/" + (name == "ca" ? "machine" : "user") + "/MY/" + name +
                         ".crt");
    }

    // Signs in two calls: with no output buffer the provider reports the length needed, then it
    // fills a buffer of that size. The certificate's size goes in the key_length place, and a
    // failure of the first call leaves sig as it was.
    crypto_result sign(const string& der, const string& data, Bytes* sig) {
        CCryptoAPI capi;
        uint32_t len = 0;
        crypto_result rc = capi.sign(der.data(), data.data(), static_cast<uint32_t>(data.size()),
                                     nullptr, static_cast<uint32_t>(der.size()), &len, nullptr);
        if (rc != CRYPTO_OK) return rc;
        sig->resize(len);
        rc = capi.sign(der.data(), data.data(), static_cast<uint32_t>(data.size()), sig->data(),
                       static_cast<uint32_t>(der.size()), &len, nullptr);
        sig->resize(len);
        return rc;
    }

    // The closing true asks for the validity check, so the result covers the certificate's dates,
    // issuer and revocation as well as the signature value.
    crypto_result verify(const string& der, const string& data, const Bytes& sig) {
        return CCryptoAPI().verify(der.data(), data.data(), static_cast<uint32_t>(data.size()),
                                   sig.data(), static_cast<uint32_t>(der.size()),
                                   static_cast<uint32_t>(sig.size()), PROV_GOST_2001_DH, true);
    }

    // openssl's exit code for checking a detached signature against the authority and its list.
    int openssl_verify(const string& data, const Bytes& sig) {
        write_file(work_ + "/data.bin", data.data(), data.size());
        write_file(work_ + "/sig.der", sig.data(), sig.size());
        return openssl_verify_files(work_ + "/data.bin", work_ + "/sig.der");
    }

    int openssl_verify_files(const string& data, const string& sig) {
        // -CAfile reads certificates and revocation lists from one file, and -crl_check fails
        // without a list, so the authority's certificate and its list are joined.
        string trust = read_file(keys_ + "/ca.pem") + read_file(keys_ + "/crl.pem");
        write_file(work_ + "/trust.pem", trust.data(), trust.size());
        // Returns openssl's exit code, 0 when the signature holds. -content supplies the data that
        // a detached signature does not carry, and -binary keeps openssl from converting line ends
        // in it.
        return run_program({"openssl", "cms", "-verify", "-engine", "gost", "-binary", "-inform",
                            "DER", "-in", sig, "-content", data,
                            "-CAfile", work_ + "/trust.pem", "-crl_check", "-out",
                            work_ + "/out.bin"},
                           work_ + "/openssl.log");
    }

    // Runs an openssl command with the GOST engine, its output in the work folder's openssl.log;
    // true when it succeeded.
    bool openssl_tool(const string& command, std::vector<string> args) {
        // openssl wants the command name before its options, so the common arguments go in front
        // of the caller's. For cms the result is openssl cms -engine gost -binary and then the
        // test's options.
        args.insert(args.begin(), {"openssl", command, "-engine", "gost"});
        return run_program(args, work_ + "/openssl.log") == 0;
    }

    // Runs openssl's cms command on binary data.
    bool openssl(std::vector<string> args) {
        args.insert(args.begin(), "-binary");
        return openssl_tool("cms", std::move(args));
    }

    // A view, not a copy: the string has to outlive the span. bytes(cert("ca")) works as an
    // argument, where the temporary lives until the call returns, but not for a span kept in a
    // variable.
    static std::span<const uint8_t> bytes(const string& s) {
        return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
    }

    // A copy of the test stores in the work folder, the current user's pointed at it; its path.
    string copy_stores() {
        // Tests that add certificates work on a copy, so the shared key folder stays as made for
        // later tests. The local machine's store is not redirected; the authority's certificate
        // still comes from the original.
        const string stores = work_ + "/stores";
        EXPECT_EQ(0, run_program({"cp", "-r", keys_ + "/stores", stores}, work_ + "/openssl.log"));
        capi_set_store_root(CERT_SYSTEM_STORE_CURRENT_USER, stores + "/user");
        return stores;
    }

    // A new key of the kind as <path>.key and its certificate from the test authority as
    // <path>.crt (DER, version 1); false, with openssl's log as a failure, when openssl fails.
    bool issue(const string& kind, const string& path) {
        // Two steps joined by &&, so a failed request is not followed by signing. Every
        // certificate made here has serial number 70 and the same issuer; the subject name, which
        // carries the key kind, and the key tell them apart.
        const bool ok =
            openssl_tool("req", {"-new", "-newkey", kind, "-pkeyopt", "paramset:A", "-nodes",
                                 "-keyout", path + ".key", "-subj", "/CN=" + kind, "-out",
                                 path + ".csr"}) &&
            openssl_tool("x509", {"-req", "-in", path + ".csr", "-CA", keys_ + "/ca.pem", "-CAkey",
                                  keys_ + "/stores/machine/MY/ca.key", "-set_serial", "70",
                                  "-days", "2", "-md_gost94", "-outform", "DER", "-out",
                                  path + ".crt"});
        if (!ok) ADD_FAILURE() << read_file(work_ + "/openssl.log");
        return ok;
    }

    // One signer in the two forms the tests need: the certificate's DER for the provider, which
    // finds the key through the stores, and the certificate and key files for openssl's -signer
    // and -inkey.
    struct Signer {
        const char* kind;
        const char* hash_oid;  // null: GOST R 34.11-94
        string der, cert_file, key_file;
    };
    // A signer of every GOST key kind: the participant (GOST R 34.10-2001), and keys of the 2012
    // kinds with certificates of the test authority in a copy of the stores (copy_stores).
    std::vector<Signer> signers_of_every_kind() {
        std::vector<Signer> out = {{"gost2001", nullptr, cert("participant"),
                                    keys_ + "/participant.pem", keys_ + "/participant.key.pem"}};
        const string stores = copy_stores();
        // The identifiers are the digests of GOST R 34.11-2012 with 256 and 512 bits, each paired
        // with the key size it belongs to.
        const struct {
            const char* kind;
            const char* hash_oid;
        } kinds[] = {{"gost2012_256", "1.2.643.7.1.1.2.2"}, {"gost2012_512", "1.2.643.7.1.1.2.3"}};
        for (const auto& k : kinds) {
            const string path = stores + "/user/MY/" + k.kind;
            // A kind that cannot be issued is left out, so callers assert three signers before
            // they loop; otherwise a missing kind would go untested without a sign in their
            // results.
            if (issue(k.kind, path))
                out.push_back({k.kind, k.hash_oid, read_file(path + ".crt"), path + ".crt",
                               path + ".key"});
        }
        return out;
    }

    string work_;
};

TEST_F(CryptoApiProvider, SignAndVerifyRoundTrip) {
    string der = cert("participant");
    Bytes sig;
    ASSERT_EQ(CRYPTO_OK, sign(der, kData, &sig));
    EXPECT_EQ(CRYPTO_OK, verify(der, kData, sig));
    string changed = kData;
    changed[0] ^= 0x20;
    EXPECT_EQ(PROVIDER_BAD_SIGNATURE, verify(der, changed, sig));
    // The first byte is the outer tag, the last belongs to the signature value, and the middle one
    // lies somewhere within; a change in each is refused with the same code as changed data.
    for (size_t at : {size_t{0}, sig.size() / 2, sig.size() - 1}) {
        Bytes bad = sig;
        bad[at] ^= 0x01;
        EXPECT_EQ(PROVIDER_BAD_SIGNATURE, verify(der, kData, bad)) << at;
    }
    // Signed by the participant, claimed for another certificate.
    EXPECT_EQ(PROVIDER_BAD_SIGNATURE, verify(cert("revoked"), kData, sig));
}

// A signature goes out only into room for all of it; the length asked for stays otherwise.
TEST_F(CryptoApiProvider, SignatureRoomIsChecked) {
    const string der = cert("participant");
    Bytes sig;
    ASSERT_EQ(CRYPTO_OK, sign(der, kData, &sig));
    // Serves as the room for another signature because the length does not vary from one signing
    // to the next: the signature value and the signing time have fixed sizes.
    const uint32_t exact = static_cast<uint32_t>(sig.size());
    ::testing::internal::CaptureStdout();  // the refusals are reported there
    // Room 0 with a buffer given is a real request and not a question for the length, which is
    // asked with a null buffer. One byte short is refused in the same way.
    for (uint32_t room : {0u, exact - 1, exact}) {
        // A known fill shows that a refused call wrote nothing, not even the part that would have
        // fitted.
        Bytes out(exact, 0xaa);
        uint32_t len = room;
        crypto_result rc = CCryptoAPI().sign(der.data(), kData.data(),
                                             static_cast<uint32_t>(kData.size()), out.data(),
                                             static_cast<uint32_t>(der.size()), &len, nullptr);
        if (room == exact) {
            EXPECT_EQ(CRYPTO_OK, rc);
            EXPECT_EQ(exact, len);
            EXPECT_EQ(CRYPTO_OK, verify(der, kData, out));
        } else {
            EXPECT_EQ(PROVIDER_CANNOT_SIGN, rc) << room;
            EXPECT_EQ(room, len);
            EXPECT_EQ(Bytes(exact, 0xaa), out) << room;
        }
    }
    ::testing::internal::GetCapturedStdout();
}

TEST_F(CryptoApiProvider, WhoCanSign) {
    Bytes sig;
    // The authority's certificate is only in the local machine's store.
    EXPECT_EQ(CRYPTO_OK, sign(cert("ca"), kData, &sig));
    // An expired certificate signs nothing.
    EXPECT_EQ(PROVIDER_CANNOT_SIGN, sign(cert("expired"), kData, &sig));
    // A certificate in no "MY" store.
    capi_set_store_root(CERT_SYSTEM_STORE_LOCAL_MACHINE, work_);
    // The same certificate signed a moment ago; what changed is that the machine's store now
    // points at the work folder, which holds no certificates.
    EXPECT_EQ(PROVIDER_CANNOT_SIGN, sign(cert("ca"), kData, &sig));
    EXPECT_EQ(PROVIDER_CANNOT_SIGN, sign("not a certificate", kData, &sig));
}

TEST_F(CryptoApiProvider, RefusesUntrustedSigners) {
    Bytes revoked_sig, foreign_sig;
    ASSERT_EQ(CRYPTO_OK, sign(cert("revoked"), kData, &revoked_sig));
    ASSERT_EQ(CRYPTO_OK, sign(cert("foreign"), kData, &foreign_sig));
    EXPECT_EQ(PROVIDER_BAD_SIGNATURE, verify(cert("revoked"), kData, revoked_sig));
    EXPECT_EQ(PROVIDER_BAD_SIGNATURE, verify(cert("foreign"), kData, foreign_sig));
    EXPECT_NE(0, openssl_verify(kData, revoked_sig));  // openssl agrees
    // An expired certificate's signature, made below the provider's own time check.
    string der = cert("expired");
    // CertEnumCertificatesInStore frees the context passed in and returns the next, so the loop
    // leaks nothing. Leaving by break keeps the match alive, and it is freed after signing;
    // running off the end gives null, which the assertion catches.
    PCCERT_CONTEXT ctx = nullptr;
    HCERTSTORE store = CertOpenSystemStoreA(0, "MY");
    while ((ctx = CertEnumCertificatesInStore(store, ctx)) != nullptr)
        if (std::string_view(reinterpret_cast<const char*>(ctx->pbCertEncoded),
                             ctx->cbCertEncoded) == der)
            break;
    ASSERT_NE(nullptr, ctx);
    CRYPT_SIGN_MESSAGE_PARA para{sizeof para, X509_ASN_ENCODING, ctx, {nullptr}, 0, nullptr};
    const uint8_t* blocks[] = {reinterpret_cast<const uint8_t*>(kData.data())};
    DWORD sizes[] = {static_cast<DWORD>(kData.size())};
    DWORD len = 0;
    // With a null output the call reports the size; the one below fills a buffer of it. The first
    // 1 asks for a detached signature, the second counts the data blocks.
    ASSERT_TRUE(CryptSignMessage(&para, 1, 1, blocks, sizes, nullptr, &len));
    Bytes expired_sig(len);
    ASSERT_TRUE(CryptSignMessage(&para, 1, 1, blocks, sizes, expired_sig.data(), &len));
    CertFreeCertificateContext(ctx);
    CertCloseStore(store, 0);
    EXPECT_EQ(PROVIDER_BAD_SIGNATURE, verify(der, kData, expired_sig));
    // Without the authority's revocation list nothing is trusted.
    capi_set_store_root(CERT_SYSTEM_STORE_CURRENT_USER, work_);
    Bytes sig;
    // Signing still works, since the authority's certificate is in the machine's store, which was
    // not moved. What the check misses was reached through the user's store.
    ASSERT_EQ(CRYPTO_OK, sign(cert("ca"), kData, &sig));
    EXPECT_EQ(PROVIDER_BAD_SIGNATURE, verify(cert("ca"), kData, sig));
}

TEST_F(CryptoApiProvider, OpensslCommandLineBothWays) {
    // Ours, checked by openssl.
    Bytes sig;
    ASSERT_EQ(CRYPTO_OK, sign(cert("participant"), kData, &sig));
    EXPECT_EQ(0, openssl_verify(kData, sig)) << read_file(work_ + "/openssl.log");
    // openssl's, checked by ours.
    write_file(work_ + "/data.bin", kData.data(), kData.size());
    ASSERT_EQ(0, run_program({"openssl", "cms", "-sign", "-engine", "gost", "-binary", "-in",
                              work_ + "/data.bin", "-signer", keys_ + "/participant.pem", "-inkey",
                              keys_ + "/participant.key.pem", "-md", "md_gost94", "-outform",
                              "DER", "-out", work_ + "/cli.der"},
                             work_ + "/openssl.log"))
        << read_file(work_ + "/openssl.log");
    string cli = read_file(work_ + "/cli.der");
    Bytes cli_sig(cli.begin(), cli.end());
    EXPECT_EQ(CRYPTO_OK, verify(cert("participant"), kData, cli_sig));
    string changed = kData + "!";
    EXPECT_EQ(PROVIDER_BAD_SIGNATURE, verify(cert("participant"), changed, cli_sig));
}

TEST_F(CryptoApiProvider, KitSignaturesWithOpensslBothWays) {
    string medium = keys_ + "/kit/participant";
    // The kit is loaded and its signing medium opened before CVerba signs. The call passes a null
    // key: the signing key comes from the opened medium.
    ASSERT_EQ(CRYPTO_OK, verba_kit_load());
    ASSERT_EQ(CRYPTO_OK, verba_sign_init(medium.c_str(), ""));
    uint8_t sig[98];
    ASSERT_EQ(CRYPTO_OK, CVerba().sign(nullptr, kData.data(), static_cast<uint32_t>(kData.size()),
                                       sig, 0, nullptr, nullptr));
    // The kit signature's first 64 bytes are a plain GOST R 34.10-2001 signature.
    write_file(work_ + "/data.bin", kData.data(), kData.size());
    write_file(work_ + "/kit.sig", sig, 64);
    EXPECT_EQ(0, run_program({"openssl", "dgst", "-engine", "gost", "-md_gost94", "-verify",
                              keys_ + "/kit.pub.pem", "-signature", work_ + "/kit.sig",
                              work_ + "/data.bin"},
                             work_ + "/openssl.log"))
        << read_file(work_ + "/openssl.log");
    // openssl signs with the medium's key; the kit checks it.
    string lfx = read_file(medium + "/000101.lfx");
    // The key file has one line in front of its PEM text; openssl gets what follows the first line
    // end.
    string pem = lfx.substr(lfx.find('\n') + 1);
    write_file(work_ + "/kit.key.pem", pem.data(), pem.size());
    ASSERT_EQ(0, run_program({"openssl", "dgst", "-engine", "gost", "-md_gost94", "-sign",
                              work_ + "/kit.key.pem", "-out", work_ + "/cli.sig",
                              work_ + "/data.bin"},
                             work_ + "/openssl.log"))
        << read_file(work_ + "/openssl.log");
    string cli = read_file(work_ + "/cli.sig");
    ASSERT_EQ(64u, cli.size());
    // Builds a 98-byte signature in the form the kit takes: 64 bytes of value, then 12 characters
    // at places 64 to 75, and 22 zero bytes left by the initializer.
    uint8_t wrapped[98] = {};
    memcpy(wrapped, cli.data(), 64);
    memcpy(wrapped + 64, "000120000101", 12);
    string open = read_file(medium + "/0001.pub");
    EXPECT_EQ(CRYPTO_OK, CVerba().verify(open.data(), kData.data(),
                                         static_cast<uint32_t>(kData.size()), wrapped, 0, 98, 0,
                                         false));
}

TEST_F(CryptoApiProvider, FailuresAreReportedWithoutSecrets) {
    ::testing::internal::CaptureStdout();
    // Four bytes of text are not DER, so creating the context fails and a message is printed on
    // standard output. The comparison is exact, so changing the wording or the number format means
    // changing this test.
    CertContextHolder holder;
    EXPECT_FALSE(holder.create(reinterpret_cast<const uint8_t*>("junk"), 4));
    string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ("System LastError: Function '::CertCreateCertificateContext' failed with error "
              "0x8009310b, 'ASN1 bad tag value met.'\n",
              out);
    EXPECT_EQ("Function 'f' failed with error 0x1234, '-no description-'",
              capi_failure_text("f", 0x1234));
}

TEST_F(CryptoApiProvider, FileSignatureRoundTrip) {
    // More than one piece of the reader, with a changed byte in the last one.
    string data(150000, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    const string file = work_ + "/data.bin", sig = work_ + "/data.sig";
    write_file(file, data.data(), data.size());
    string der = cert("participant");
    ASSERT_EQ(CRYPTO_OK, cryptoapi_sign_file(bytes(der), file, sig));
    EXPECT_EQ(CRYPTO_OK, cryptoapi_verify_file(bytes(der), file, sig));
    EXPECT_TRUE(openssl_verify_files(file, sig) == 0) << read_file(work_ + "/openssl.log");
    data[140000] ^= 0x01;
    write_file(file, data.data(), data.size());
    EXPECT_EQ(PROVIDER_BAD_SIGNATURE, cryptoapi_verify_file(bytes(der), file, sig));
}

TEST_F(CryptoApiProvider, FileSignatureBadInputs) {
    const string file = work_ + "/data.bin", sig = work_ + "/data.sig";
    write_file(file, kData.data(), kData.size());
    const string participant = cert("participant"), expired = cert("expired");
    ASSERT_EQ(CRYPTO_OK, cryptoapi_sign_file(bytes(participant), file, sig));
    const string good = read_file(sig);
    const string cut = work_ + "/cut.sig", other = work_ + "/other.sig";
    write_file(cut, good.data(), good.size() - 1);
    // A sound signature of the same file by the authority: what has to refuse it is the comparison
    // of its signer with the participant's certificate.
    ASSERT_EQ(CRYPTO_OK, cryptoapi_sign_file(bytes(cert("ca")), file, other));
    struct Case {
        const char* name;
        bool sign;
        string cert, file, sig;
        crypto_result rc;
    } cases[] = {
        {"sign a missing file", true, participant, work_ + "/none", sig, KIT_NO_FILE},
        {"sign with no certificate", true, "junk", file, sig, PROVIDER_CANNOT_SIGN},
        {"sign with an expired certificate", true, expired, file, sig, PROVIDER_CANNOT_SIGN},
        {"sign into a missing folder", true, participant, file, work_ + "/no/x.sig", ENOENT},
        {"check a missing file", false, participant, work_ + "/none", sig, KIT_NO_FILE},
        {"check a missing signature", false, participant, file, work_ + "/none", KIT_NO_FILE},
        {"check a cut signature", false, participant, file, cut, PROVIDER_BAD_SIGNATURE},
        {"check another signer's", false, participant, file, other, PROVIDER_BAD_SIGNATURE},
    };
    // In the signing cases c.sig is the output path, and three of them name the good signature; a
    // failed signing must not empty or overwrite it.
    for (const Case& c : cases) {
        crypto_result rc = c.sign ? cryptoapi_sign_file(bytes(c.cert), c.file, c.sig)
                                  : cryptoapi_verify_file(bytes(c.cert), c.file, c.sig);
        EXPECT_EQ(c.rc, rc) << c.name;
        EXPECT_EQ(good, read_file(sig)) << c.name;  // the good signature stays as it was
    }
}

// A file signature of each kind of GOST key, changed where its signature value does not reach
// (the value's length, the encoding's lengths, the signer's identifier, unsigned attributes, the
// signer's certificate other than as its issuer signed it), is refused as altered; the
// certificate set is outside what a signature covers, so a certificate included twice still
// verifies.
TEST_F(CryptoApiProvider, AlteredFileSignaturesAreRefused) {
    const std::vector<Signer> signers = signers_of_every_kind();
    ASSERT_EQ(3u, signers.size());
    auto issuer = [](std::vector<DerNode>& t) -> DerNode& {
        return signer_info(t).children.at(1).children.at(0);
    };
    // Each change gets its own copy of the parsed signature, so no alteration carries over into
    // the next. The first and last entries are expected to verify: they show that neither encoding
    // the tree again nor an added certificate is by itself a reason for refusal.
    const struct {
        const char* name;
        std::function<void(std::vector<DerNode>&)> change;
        crypto_result rc;
    } alterations[] = {
        {"as made", [](std::vector<DerNode>&) {}, CRYPTO_OK},
        {"a byte added to the signature value",
         [&](std::vector<DerNode>& t) { signer_info(t).children.at(5).contents.push_back(0); },
         PROVIDER_BAD_SIGNATURE},
        {"the signature value's last byte taken away",
         [&](std::vector<DerNode>& t) { signer_info(t).children.at(5).contents.pop_back(); },
         PROVIDER_BAD_SIGNATURE},
        {"the issuer name's length in five bytes",
         [&](std::vector<DerNode>& t) { issuer(t).long_length = 4; }, PROVIDER_BAD_SIGNATURE},
        {"a name component's length in two bytes",
         [&](std::vector<DerNode>& t) { issuer(t).children.at(0).long_length = 1; },
         PROVIDER_BAD_SIGNATURE},
        {"the signature value's length in three bytes",
         [&](std::vector<DerNode>& t) { signer_info(t).children.at(5).long_length = 2; },
         PROVIDER_BAD_SIGNATURE},
        {"the certificate's length in five bytes",
         [&](std::vector<DerNode>& t) {
             // long_length is the number of length bytes after the first one, so 4 writes 0x84 and
             // four more bytes, five in all. The value is the same, but DER demands the shortest
             // form.
             signed_data(t).children.at(3).children.at(0).long_length = 4;
         },
         PROVIDER_BAD_SIGNATURE},
        {"the certificate again, its issuer name's length in five bytes",
         [&](std::vector<DerNode>& t) {
             DerNode& certs = signed_data(t).children.at(3);
             // The good certificate stays first and the copy behind it is altered, so a check that
             // stopped at the first match would let this one through.
             certs.children.push_back(certs.children.at(0));
             certificate_field(certs.children.back(), kIssuer).long_length = 4;
         },
         PROVIDER_BAD_SIGNATURE},
        // Not the certificate as its issuer signed it, though the signer's key is the same.
        {"the certificate's subject length in two bytes",
         [&](std::vector<DerNode>& t) {
             certificate_field(signed_data(t).children.at(3).children.at(0), kSubject)
                 .long_length = 1;
         },
         PROVIDER_BAD_SIGNATURE},
        {"the issuer name in capitals",
         [&](std::vector<DerNode>& t) {
             // The last leaf of the name is the value of its last component. Names in X.509 may
             // compare equal without regard to case, so this refusal needs a stricter comparison
             // than that.
             std::vector<DerNode*> leaves;
             der_leaves(issuer(t).children, &leaves);
             for (uint8_t& c : leaves.back()->contents)
                 c = static_cast<uint8_t>(toupper(c));
         },
         PROVIDER_BAD_SIGNATURE},
        {"an unsigned attribute added",
         [&](std::vector<DerNode>& t) {
             // signingTime, 1.2.840.113549.1.9.5
             DerNode when{
                 0x17, {'2', '6', '0', '1', '0', '1', '0', '0', '0', '0', '0', '0', 'Z'}, {}};
             // An attribute is a SEQUENCE of its identifier and a SET of values; here the value is
             // a UTCTime, 2026-01-01 00:00:00.
             DerNode attribute{0x30,
                               {},
                               {{0x06, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x05}, {}},
                                {0x31, {}, {when}}}};
             // 0xA1 is the context tag [1] of the unsigned attributes, which follow the signature
             // value as the last element of a signer info, so it is appended.
             signer_info(t).children.push_back({0xA1, {}, {attribute}});
         },
         PROVIDER_BAD_SIGNATURE},
        {"the certificate included twice",
         [&](std::vector<DerNode>& t) {
             DerNode& certs = signed_data(t).children.at(3);
             certs.children.push_back(certs.children.at(0));
         },
         CRYPTO_OK},
    };
    const string file = work_ + "/data.bin", sig = work_ + "/data.sig";
    write_file(file, kData.data(), kData.size());
    for (const Signer& k : signers) {
        SCOPED_TRACE(k.kind);
        const string& der = k.der;
        ASSERT_EQ(CRYPTO_OK, cryptoapi_sign_file(bytes(der), file, sig, k.hash_oid));
        const string made = read_file(sig);
        const std::optional<std::vector<DerNode>> tree = der_parse(bytes(made));
        ASSERT_TRUE(tree);
        // Encoding the untouched tree has to give the same bytes; otherwise a refusal below could
        // come from the round trip and not from the alteration.
        ASSERT_EQ(Bytes(made.begin(), made.end()), der_encode(*tree));
        for (const auto& a : alterations) {
            std::vector<DerNode> t = *tree;
            a.change(t);
            const Bytes altered = der_encode(t);
            write_file(sig, altered.data(), altered.size());
            EXPECT_EQ(a.rc, cryptoapi_verify_file(bytes(der), file, sig)) << a.name;
        }
    }
}

// An empty file is a file: its signature, ours or openssl's, verifies for every key kind, and
// verifies no other content, as no other content's signature verifies it. CCryptoAPI signs and
// checks data of length 0 alike.
TEST_F(CryptoApiProvider, SignaturesOfEmptyContentVerify) {
    const std::vector<Signer> signers = signers_of_every_kind();
    ASSERT_EQ(3u, signers.size());
    const string empty = work_ + "/empty.bin", one = work_ + "/one.bin";
    const string ours = work_ + "/ours.sig", theirs = work_ + "/theirs.sig";
    write_file(empty, "", 0);
    // The one byte written is the literal's closing NUL, giving a file of a single zero byte: the
    // nearest content to an empty one.
    write_file(one, "", 1);
    for (const Signer& s : signers) {
        SCOPED_TRACE(s.kind);
        ASSERT_EQ(CRYPTO_OK, cryptoapi_sign_file(bytes(s.der), empty, ours, s.hash_oid));
        EXPECT_EQ(0, openssl_verify_files(empty, ours)) << read_file(work_ + "/openssl.log");
        ASSERT_TRUE(openssl({"-sign", "-in", empty, "-signer", s.cert_file, "-inkey", s.key_file,
                             "-outform", "DER", "-out", theirs}))
            << read_file(work_ + "/openssl.log");
        for (const string& sig : {ours, theirs}) {
            EXPECT_EQ(CRYPTO_OK, cryptoapi_verify_file(bytes(s.der), empty, sig)) << sig;
            EXPECT_EQ(PROVIDER_BAD_SIGNATURE, cryptoapi_verify_file(bytes(s.der), one, sig)) << sig;
        }
        ASSERT_EQ(CRYPTO_OK, cryptoapi_sign_file(bytes(s.der), one, ours, s.hash_oid));
        EXPECT_EQ(PROVIDER_BAD_SIGNATURE, cryptoapi_verify_file(bytes(s.der), empty, ours));
    }
    const string der = cert("participant");
    Bytes sig;
    ASSERT_EQ(CRYPTO_OK, sign(der, "", &sig));
    EXPECT_EQ(CRYPTO_OK, verify(der, "", sig));
    // Length 0 with a null pointer, as a caller with an empty buffer may pass; the call above gave
    // a valid pointer to no bytes.
    EXPECT_EQ(CRYPTO_OK, CCryptoAPI().verify(der.data(), nullptr, 0, sig.data(),
                                             static_cast<uint32_t>(der.size()),
                                             static_cast<uint32_t>(sig.size()), PROV_GOST_2001_DH,
                                             true));
    EXPECT_EQ(PROVIDER_BAD_SIGNATURE, verify(der, string(1, '\0'), sig));
}

// A signed content-type attribute must name the content's type. openssl signs for another type
// (the attribute and the content's type both say it); the content's type and the SignedData's
// version are then made those of data again, where the signature value does not reach: every
// kind of key's signature is refused as altered, and one whose attribute says data verifies.
TEST_F(CryptoApiProvider, ContentTypeAttributeNamesTheContent) {
    const std::vector<Signer> signers = signers_of_every_kind();
    ASSERT_EQ(3u, signers.size());
    const string file = work_ + "/data.bin", sig = work_ + "/data.sig";
    write_file(file, kData.data(), kData.size());
    // The identifier 1.2.840.113549.1.7.1 as contents alone, without tag and length: a node of the
    // tree holds its tag apart and der_encode writes the length.
    const Bytes data_type = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};
    const struct {
        const char* type;
        crypto_result rc;
    } types[] = {
        {"1.2.840.113549.1.7.1", CRYPTO_OK},               // data
        {"1.2.840.113549.1.7.2", PROVIDER_BAD_SIGNATURE},  // signedData
        {"1.2.840.113549.1.7.3", PROVIDER_BAD_SIGNATURE},  // envelopedData
        {"1.2.643.100.1", PROVIDER_BAD_SIGNATURE},
    };
    for (const Signer& s : signers) {
        for (const auto& t : types) {
            SCOPED_TRACE(string(s.kind) + " " + t.type);
            ASSERT_TRUE(openssl({"-sign", "-in", file, "-signer", s.cert_file, "-inkey", s.key_file,
                                 "-econtent_type", t.type, "-outform", "DER", "-out", sig}))
                << read_file(work_ + "/openssl.log");
            const string made = read_file(sig);
            std::optional<std::vector<DerNode>> tree = der_parse(bytes(made));
            ASSERT_TRUE(tree);
            signed_data(*tree).children.at(0).contents = {1};  // the version for data
            // Child 2 is the encapsulated content, whose first child is the type. The attribute
            // among the signed ones stays as openssl wrote it, so for signedData it ends in 7.2
            // while the content now says 7.1. The data row goes through the same edits and has to
            // verify.
            signed_data(*tree).children.at(2).children.at(0).contents = data_type;
            const Bytes altered = der_encode(*tree);
            write_file(sig, altered.data(), altered.size());
            EXPECT_EQ(t.rc, cryptoapi_verify_file(bytes(s.der), file, sig));
        }
    }
}

// Our signatures' signed attributes are the content type, the message digest and the signing
// time, for every kind of key. Another signer's further signed attributes still verify, as
// openssl's S/MIME capabilities (which our signatures carried before) do, and so does a
// signature without signed attributes.
TEST_F(CryptoApiProvider, SignedAttributesAreThoseListed) {
    const std::vector<Signer> signers = signers_of_every_kind();
    ASSERT_EQ(3u, signers.size());
    const string file = work_ + "/data.bin", sig = work_ + "/data.sig";
    write_file(file, kData.data(), kData.size());
    // The attributes' identifiers, 1.2.840.113549.1.9.n, in DER.
    auto pkcs9 = [](char n) { return string("\x2A\x86\x48\x86\xF7\x0D\x01\x09") + n; };
    const string smime_capabilities = pkcs9(15);
    // Reads the signature file as it is at the time of the call. A file that does not parse gives
    // an empty set, which fails the comparison. It needs signed attributes at child 3 of the
    // signer info, so it is not called for the signature made with -noattr.
    auto attributes = [&] {
        const string made = read_file(sig);
        std::optional<std::vector<DerNode>> tree = der_parse(bytes(made));
        std::set<string> oids;
        if (tree)
            for (const DerNode& a : signer_info(*tree).children.at(3).children)
                oids.emplace(a.children.at(0).contents.begin(), a.children.at(0).contents.end());
        return oids;
    };
    for (const Signer& s : signers) {
        SCOPED_TRACE(s.kind);
        ASSERT_EQ(CRYPTO_OK, cryptoapi_sign_file(bytes(s.der), file, sig, s.hash_oid));
        EXPECT_EQ((std::set<string>{pkcs9(3), pkcs9(4), pkcs9(5)}), attributes());
        EXPECT_EQ(0, openssl_verify_files(file, sig)) << read_file(work_ + "/openssl.log");
        ASSERT_TRUE(openssl({"-sign", "-in", file, "-signer", s.cert_file, "-inkey", s.key_file,
                             "-outform", "DER", "-out", sig}))
            << read_file(work_ + "/openssl.log");
        EXPECT_EQ(1u, attributes().count(smime_capabilities));
        EXPECT_EQ(CRYPTO_OK, cryptoapi_verify_file(bytes(s.der), file, sig));
        // Without signed attributes the signature value is made over the content itself and there
        // is no message digest attribute to compare, so this takes another way through the check.
        ASSERT_TRUE(openssl({"-sign", "-noattr", "-in", file, "-signer", s.cert_file, "-inkey",
                             s.key_file, "-outform", "DER", "-out", sig}))
            << read_file(work_ + "/openssl.log");
        EXPECT_EQ(CRYPTO_OK, cryptoapi_verify_file(bytes(s.der), file, sig));
    }
}

// A certificate is taken as its issuer encoded and signed it: the test authority issues ones
// with a length written the long way in their subject or issuer name (openssl verifies them),
// and their signatures, ours carrying the certificate as issued and openssl's, verify.
TEST_F(CryptoApiProvider, CertificatesAsIssuedSignAndVerify) {
    const string my = copy_stores() + "/user/MY", log = work_ + "/openssl.log";
    ASSERT_TRUE(issue("gost2001", my + "/as_issued"));
    const string issued = read_file(my + "/as_issued.crt");
    const string file = work_ + "/data.bin", sig = work_ + "/data.sig";
    write_file(file, kData.data(), kData.size());
    const string trust = work_ + "/trust.pem";
    const string trusted = read_file(keys_ + "/ca.pem") + read_file(keys_ + "/crl.pem");
    write_file(trust, trusted.data(), trusted.size());
    // Each name is also the file name of the certificate in the store. A long_length of 1 puts
    // 0x81 before the length byte, 2 puts 0x82 before two of them.
    const struct {
        const char* name;
        std::function<void(DerNode&)> change;
    } forms[] = {
        {"subject_in_two_bytes", [](DerNode& c) { certificate_field(c, kSubject).long_length = 1; }},
        {"subject_component_in_three_bytes",
         [](DerNode& c) { certificate_field(c, kSubject).children.at(0).long_length = 2; }},
        {"issuer_in_two_bytes", [](DerNode& c) { certificate_field(c, kIssuer).long_length = 1; }},
    };
    for (const auto& f : forms) {
        SCOPED_TRACE(f.name);
        // The authority signs the changed to-be-signed part again.
        std::optional<std::vector<DerNode>> tree = der_parse(bytes(issued));
        ASSERT_TRUE(tree);
        DerNode& certificate = tree->at(0);
        f.change(certificate);
        // An issuer signs the encoding of this part alone, with the changed length in it, so it is
        // encoded apart from the rest of the certificate.
        const Bytes tbs = der_encode({certificate.children.at(0)});
        write_file(work_ + "/tbs.der", tbs.data(), tbs.size());
        ASSERT_TRUE(openssl_tool("dgst", {"-md_gost94", "-sign",
                                          keys_ + "/stores/machine/MY/ca.key", "-out",
                                          work_ + "/tbs.sig", work_ + "/tbs.der"}))
            << read_file(log);
        const string value = read_file(work_ + "/tbs.sig");
        // The signature is a BIT STRING, whose contents start with the number of unused bits; that
        // is 0 here, with openssl's signature bytes after it.
        certificate.children.at(2).contents.assign(1, 0);
        certificate.children.at(2).contents.insert(certificate.children.at(2).contents.end(),
                                                   value.begin(), value.end());
        const Bytes encoded = der_encode(*tree);
        const string der(encoded.begin(), encoded.end()), path = my + "/" + f.name;
        write_file(path + ".crt", der.data(), der.size());
        ASSERT_EQ(0, run_program({"cp", my + "/as_issued.key", path + ".key"}, log));
        // Shows first that openssl accepts the certificate with its long length, so a refusal by
        // the provider afterwards would be its own.
        ASSERT_TRUE(openssl_tool("verify", {"-CAfile", trust, "-crl_check", path + ".crt"}))
            << read_file(log);
        ASSERT_EQ(CRYPTO_OK, cryptoapi_sign_file(bytes(der), file, sig));
        // The certificate has to be found byte for byte in the signature; one encoded anew in the
        // shortest form would no longer match what the authority signed.
        EXPECT_NE(string::npos, read_file(sig).find(der));
        EXPECT_EQ(CRYPTO_OK, cryptoapi_verify_file(bytes(der), file, sig));
        EXPECT_EQ(0, openssl_verify_files(file, sig)) << read_file(log);
        ASSERT_TRUE(openssl({"-sign", "-in", file, "-signer", path + ".crt", "-inkey",
                             path + ".key", "-outform", "DER", "-out", sig}))
            << read_file(log);
        EXPECT_EQ(CRYPTO_OK, cryptoapi_verify_file(bytes(der), file, sig));
        // The certificate as first issued is another certificate.
        EXPECT_EQ(PROVIDER_BAD_SIGNATURE, cryptoapi_verify_file(bytes(issued), file, sig));
    }
}

TEST_F(CryptoApiProvider, EnvelopesForOneAndThreeRecipients) {
    const string message = "a message for its recipients \x01\x02";
    // Receiving does not depend on trust or on one store: foreign, whose signatures are refused,
    // and the authority from the machine's store are recipients like the participant.
    const string participant = cert("participant"), foreign = cert("foreign"), ca = cert("ca");
    const string outsider = cert("revoked");
    const std::vector<std::vector<string>> lists = {{participant}, {participant, foreign, ca}};
    for (const std::vector<string>& recipients : lists) {
        SCOPED_TRACE(recipients.size());
        std::vector<std::span<const uint8_t>> certs;
        for (const string& r : recipients) certs.push_back(bytes(r));
        Bytes envelope;
        ASSERT_EQ(CRYPTO_OK, cryptoapi_encrypt_message(certs, bytes(message), &envelope));
        EXPECT_EQ(string::npos, string(envelope.begin(), envelope.end()).find("for its"));
        for (const string& r : recipients) {
            Bytes opened;
            ASSERT_EQ(CRYPTO_OK, cryptoapi_decrypt_message(bytes(r), envelope, &opened));
            EXPECT_EQ(message, string(opened.begin(), opened.end()));
        }
        // The output must keep its old content on failure; the x tells that apart from being
        // emptied.
        Bytes untouched = {'x'};
        EXPECT_EQ(PROVIDER_BAD_SIGNATURE,
                  cryptoapi_decrypt_message(bytes(outsider), envelope, &untouched));
        EXPECT_EQ(Bytes{'x'}, untouched);
    }
}

TEST_F(CryptoApiProvider, EnvelopeBadInputs) {
    const string message(100, 'm');
    const string participant = cert("participant");
    Bytes envelope;
    ASSERT_EQ(CRYPTO_OK, cryptoapi_encrypt_message({bytes(participant)}, bytes(message), &envelope));
    const size_t n = envelope.size();
    // The content cipher's parameters: GOST 28147-89's OID, then a SEQUENCE of the IV (OCTET
    // STRING of 8 bytes) and the parameter set's OID. The engine reads them unchecked.
    const string cipher_oid = "\x06\x06\x2a\x85\x03\x02\x02\x15";
    const size_t oid = string(envelope.begin(), envelope.end()).find(cipher_oid);
    ASSERT_NE(string::npos, oid);
    // The identifier takes 8 bytes and the SEQUENCE's tag and length 2, which leads to the IV. Its
    // own tag, length and 8 bytes make 10, which leads to the parameter set's tag.
    const size_t iv = oid + cipher_oid.size() + 2, set = iv + 10;
    ASSERT_EQ(0x04, envelope[iv]);
    ASSERT_EQ(0x06, envelope[set]);
    // The byte after the tag is the length: if it is 7, the last byte is at set + 8.
    const size_t set_last = set + 1 + envelope[set + 1];
    struct Case {
        const char* name;
        size_t at;      // the byte changed, or
        size_t keep;    // the bytes kept
    } cases[] = {
        {"cut by one", SIZE_MAX, n - 1},      {"cut in half", SIZE_MAX, n / 2},
        {"empty", SIZE_MAX, 0},               {"first byte", 0, n},
        {"encrypted key", n / 3, n},          {"IV's tag", iv, n},
        {"IV's length", iv + 1, n},           {"parameter set's tag", set, n},
        {"parameter set's length", set + 1, n}, {"parameter set's last byte", set_last, n},
    };
    for (const Case& c : cases) {
        // Low bit, high bit and all bits: the IV's length of 8 becomes 9, 0x88, which announces a
        // long form, or 0xF7. The cut cases run alike three times, as they have no byte to flip.
        for (uint8_t flip : {0x01, 0x80, 0xff}) {
            Bytes bad(envelope.begin(), envelope.begin() + static_cast<long>(c.keep));
            if (c.at != SIZE_MAX) bad[c.at] ^= flip;
            Bytes opened = {'x'};
            EXPECT_EQ(PROVIDER_BAD_SIGNATURE,
                      cryptoapi_decrypt_message(bytes(participant), bad, &opened))
                << c.name << " ^ " << int{flip};
            EXPECT_EQ(Bytes{'x'}, opened) << c.name;
        }
    }
    Bytes more = envelope;
    more.push_back(0);
    Bytes opened;
    EXPECT_EQ(PROVIDER_BAD_SIGNATURE, cryptoapi_decrypt_message(bytes(participant), more, &opened));
    // The envelope keeps the message secret, not whole: a changed ciphertext opens changed.
    for (size_t at : {n - message.size(), n - 50, n - 1}) {
        Bytes altered = envelope;
        altered[at] ^= 0x01;
        ASSERT_EQ(CRYPTO_OK, cryptoapi_decrypt_message(bytes(participant), altered, &opened)) << at;
        EXPECT_NE(message, string(opened.begin(), opened.end())) << at;
    }
    // Certificates that cannot be used.
    EXPECT_EQ(PROVIDER_CANNOT_SIGN, cryptoapi_encrypt_message({bytes("junk")}, bytes(message), &more));
    EXPECT_EQ(PROVIDER_CANNOT_SIGN, cryptoapi_encrypt_message({}, bytes(message), &more));
    EXPECT_EQ(PROVIDER_CANNOT_SIGN, cryptoapi_decrypt_message(bytes("junk"), envelope, &opened));
    capi_set_store_root(CERT_SYSTEM_STORE_CURRENT_USER, work_);  // its key is not found
    EXPECT_EQ(PROVIDER_CANNOT_SIGN, cryptoapi_decrypt_message(bytes(participant), envelope, &opened));
}

// Each primitive element of the key transport in an envelope's recipient info made shorter,
// longer or empty (valid DER throughout), and a key agreement naming the holder before its key
// transport. The GOST engine ends the process on the lengths of the wrapped key, its MAC and the
// UKM, and on a key agreement: such envelopes are refused before it sees them. The ephemeral
// key's digest parameters and point are read loosely by the engine: those may also open.
TEST_F(CryptoApiProvider, CraftedKeyTransportsAreRefused) {
    const string message = "a message in a crafted envelope";
    const string participant = cert("participant");
    Bytes envelope;
    ASSERT_EQ(CRYPTO_OK, cryptoapi_encrypt_message({bytes(participant)}, bytes(message), &envelope));
    const std::optional<std::vector<DerNode>> tree = der_parse(envelope);
    ASSERT_TRUE(tree);
    // ContentInfo, [0], EnvelopedData: version, recipient infos, content.
    auto infos = [](std::vector<DerNode>& t) -> DerNode& {
        return t.at(0).children.at(1).children.at(0).children.at(1);
    };
    auto transport = [&](std::vector<DerNode>& t) -> DerNode& {
        // Child 3 of the key transport is an OCTET STRING that holds DER of its own. der_open
        // turns it into child nodes, and holds_der keeps a second call on the same tree from
        // opening it again.
        DerNode& encrypted_key = infos(t).children.at(0).children.at(3);
        EXPECT_TRUE(encrypted_key.holds_der || der_open(&encrypted_key));
        return encrypted_key;
    };
    // Judges both outcomes and returns which it was. Opening must give the true message, a refusal
    // must have the one expected code and leave the output alone; a wrong plain text is a failure
    // even where opening is permitted.
    auto opens = [&](const std::vector<DerNode>& t, const string& name) {
        Bytes opened = {'x'};
        crypto_result rc = cryptoapi_decrypt_message(bytes(participant), der_encode(t), &opened);
        if (rc == CRYPTO_OK) {
            EXPECT_EQ(message, string(opened.begin(), opened.end())) << name;
        } else {
            EXPECT_EQ(PROVIDER_BAD_SIGNATURE, rc) << name;
            EXPECT_EQ(Bytes{'x'}, opened) << name;
        }
        return rc == CRYPTO_OK;
    };
    std::vector<DerNode> copy = *tree;
    ASSERT_TRUE(opens(copy, "as made"));
    std::vector<DerNode*> leaves;
    // Collects the elements without children in the order of the encoding. That order is what ties
    // them to the rows of fields, and the size assertion catches a structure with more or fewer.
    der_leaves(transport(copy).children, &leaves);
    const struct {
        const char* name;
        bool may_open;
    } fields[] = {{"wrapped key", false},       {"MAC", false},
                  {"parameter set", false},     {"ephemeral key's algorithm", false},
                  {"ephemeral key's curve", false}, {"ephemeral key's digest", true},
                  {"ephemeral key's point", true},  {"UKM", false}};
    ASSERT_EQ(std::size(fields), leaves.size());
    for (size_t i = 0; i < leaves.size(); ++i) {
        for (const char* change : {"shorter", "longer", "empty"}) {
            std::vector<DerNode> t = *tree;
            // Collected anew from the fresh copy, because pointers into another tree would change
            // that tree and not t.
            std::vector<DerNode*> l;
            der_leaves(transport(t).children, &l);
            std::vector<uint8_t>& c = l[i]->contents;
            // The first letter picks the change: drop the last byte, add a 0x01, or leave no
            // contents. der_encode writes lengths to suit, so the encoding stays valid and the
            // field's size is what is unexpected.
            if (change[0] == 's') c.pop_back();
            if (change[0] == 'l') c.push_back(0x01);
            if (change[0] == 'e') c.clear();
            const string name = string(fields[i].name) + " " + change;
            if (opens(t, name)) {
                EXPECT_TRUE(fields[i].may_open) << name;
            }
        }
    }
    // A key agreement naming the holder (by the key transport's issuer and serial number, with
    // the ephemeral key as the originator's key) before the key transport.
    std::vector<DerNode> t = *tree;
    // kt refers into the vector that the insertion below shifts, so what is needed from it is
    // copied into agreement first.
    DerNode& kt = infos(t).children.at(0);
    const DerNode& ephemeral = transport(t).children.at(0).children.at(1).children.at(1);
    // 0xA1 marks a key agreement among recipient infos. Its children are version 3, the originator
    // in [0] with a public key in [1], an algorithm and the encrypted keys; the last two are
    // appended below.
    DerNode agreement{0xA1, {}, {{0x02, {3}, {}}, {0xA0, {}, {{0xA1, {}, ephemeral.children}}}}};
    agreement.children.push_back({0x30, {}, {{0x06, {0x2A, 0x85, 0x03, 0x02, 0x02, 0x13}, {}}}});
    // The 44 bytes of 0x01 stand where a wrapped key would be; the recipient is named by the same
    // issuer and serial number as in the key transport.
    agreement.children.push_back(
        {0x30, {}, {{0x30, {}, {kt.children.at(1), {0x04, Bytes(44, 1), {}}}}}});
    // In front, so that a reader going through the recipients in order meets the agreement first,
    // although a usable key transport follows.
    infos(t).children.insert(infos(t).children.begin(), agreement);
    EXPECT_FALSE(opens(t, "key agreement"));
}

// An envelope of earlier releases holds a DigestedData of the message (content type
// digestedData, made here by openssl and an envelope's content type changed): it opens to the
// message with its digest checked. The same bytes as content of type data are the message.
TEST_F(CryptoApiProvider, EnvelopesOfTheEarlierForm) {
    const string message = "a message enveloped by an earlier release";
    const string participant = cert("participant");
    write_file(work_ + "/message.txt", message.data(), message.size());
    ASSERT_TRUE(openssl({"-digest_create", "-md", "md_gost94", "-in", work_ + "/message.txt",
                         "-outform", "DER", "-out", work_ + "/digested.der"}))
        << read_file(work_ + "/openssl.log");
    const string digested = read_file(work_ + "/digested.der");
    string changed = digested;
    // Turns the e of earlier into a capital inside the DigestedData. The digest beside it stays
    // that of the original text, so the two no longer agree.
    changed[changed.find("earlier")] ^= 0x20;
    const string data_type("\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x07\x01", 11);
    const struct {
        const char* name;
        const string& content;
        bool earlier;
        crypto_result rc;
        string opened;
    } cases[] = {
        {"earlier form", digested, true, CRYPTO_OK, message},
        {"earlier form, message changed", changed, true, PROVIDER_BAD_SIGNATURE, "x"},
        {"a DigestedData as the message", digested, false, CRYPTO_OK, digested},
    };
    for (const auto& c : cases) {
        Bytes envelope;
        ASSERT_EQ(CRYPTO_OK,
                  cryptoapi_encrypt_message({bytes(participant)}, bytes(c.content), &envelope));
        if (c.earlier) {
            // The message is encrypted, so the first match is the type of the encrypted content;
            // the envelope's own type ends in 3 and does not match.
            const size_t type = string(envelope.begin(), envelope.end()).find(data_type);
            ASSERT_NE(string::npos, type) << c.name;
            // Type 7.1 becomes 7.5 by its last byte alone; the lengths and the ciphertext stay as
            // they are, so nothing else needs adjusting.
            envelope[type + data_type.size() - 1] = 0x05;  // pkcs7-digestData
        }
        Bytes opened = {'x'};
        EXPECT_EQ(c.rc, cryptoapi_decrypt_message(bytes(participant), envelope, &opened)) << c.name;
        EXPECT_EQ(c.opened, string(opened.begin(), opened.end())) << c.name;
    }
}

// The provider's lengths are 32-bit and OpenSSL's are ints: a longer message, envelope or
// certificate is refused, never cut to its low bits (4 GiB + 5 bytes of message once made an
// envelope of 5). The spans lie over a sparse mapping of which only the start is ever read.
TEST_F(CryptoApiProvider, LengthsPastTheLimitsAreRefused) {
    const string participant = cert("participant"), message = "short";
    const string file = work_ + "/file.txt", sig = work_ + "/file.sig";
    write_file(file, message.data(), message.size());
    ASSERT_EQ(CRYPTO_OK, cryptoapi_sign_file(bytes(participant), file, sig));
    Bytes made;
    ASSERT_EQ(CRYPTO_OK, cryptoapi_encrypt_message({bytes(participant)}, bytes(message), &made));
    const string envelope(made.begin(), made.end());
    // past32 has 5 in its low 32 bits, the size of "short", so a cast would yield a message that
    // works. past_int, 2147483653, fits 32 unsigned bits but is beyond the largest int,
    // 2147483647.
    const size_t past32 = (size_t{1} << 32) + 5, past_int = (size_t{1} << 31) + 5;
    SparseBytes region(past32 + envelope.size());
    ASSERT_TRUE(region.mapped());
    Bytes out = {'x'};
    using Call = std::function<crypto_result(std::span<const uint8_t>)>;
    const Call encrypt = [&](auto s) {
        return cryptoapi_encrypt_message({bytes(participant)}, s, &out);
    };
    const struct {
        const char* name;
        const string& head;
        size_t size;
        Call call;
        crypto_result rc;
    } cases[] = {
        {"message past 32 bits", message, past32, encrypt, PROVIDER_CANNOT_SIGN},
        {"message past an int", message, past_int, encrypt, PROVIDER_CANNOT_SIGN},
        {"recipient's certificate", participant, past32 + participant.size(),
         [&](auto s) { return cryptoapi_encrypt_message({s}, bytes(message), &out); },
         PROVIDER_CANNOT_SIGN},
        {"envelope", envelope, past32 + envelope.size(),
         [&](auto s) { return cryptoapi_decrypt_message(bytes(participant), s, &out); },
         PROVIDER_BAD_SIGNATURE},
        {"holder's certificate", participant, past32 + participant.size(),
         [&](auto s) { return cryptoapi_decrypt_message(s, made, &out); }, PROVIDER_CANNOT_SIGN},
        {"signer's certificate", participant, past32 + participant.size(),
         [&](auto s) { return cryptoapi_sign_file(s, file, work_ + "/other.sig"); },
         PROVIDER_CANNOT_SIGN},
        {"checker's certificate", participant, past32 + participant.size(),
         [&](auto s) { return cryptoapi_verify_file(s, file, sig); }, PROVIDER_BAD_SIGNATURE},
    };
    for (const auto& c : cases) {
        out = {'x'};
        EXPECT_EQ(c.rc, c.call(region.with(c.head, c.size))) << c.name;
        EXPECT_EQ(Bytes{'x'}, out) << c.name;
    }
    EXPECT_FALSE(std::filesystem::exists(work_ + "/other.sig"));
}

TEST_F(CryptoApiProvider, EnvelopesWithOpensslBothWays) {
    // 22 characters and two bytes that are not text; the explicit length 24 is needed since the
    // string would otherwise end at the NUL.
    const string message("enveloped for openssl \x00\xff", 24);
    const string pem = keys_ + "/participant.pem", key = keys_ + "/participant.key.pem";
    const string log = work_ + "/openssl.log";
    // Ours, opened by openssl's plain decryption.
    Bytes envelope;
    ASSERT_EQ(CRYPTO_OK,
              cryptoapi_encrypt_message({bytes(cert("participant"))}, bytes(message), &envelope));
    write_file(work_ + "/ours.der", envelope.data(), envelope.size());
    ASSERT_TRUE(openssl({"-decrypt", "-inform", "DER", "-in", work_ + "/ours.der", "-recip", pem,
                         "-inkey", key, "-out", work_ + "/ours.txt"}))
        << read_file(log);
    EXPECT_EQ(message, read_file(work_ + "/ours.txt"));
    // openssl's plain encryption of a file, opened by ours.
    write_file(work_ + "/message.txt", message.data(), message.size());
    ASSERT_TRUE(openssl({"-encrypt", "-gost89", "-in", work_ + "/message.txt", "-outform", "DER",
                         "-out", work_ + "/cli.der", pem}))
        << read_file(log);
    string cli = read_file(work_ + "/cli.der");
    Bytes opened;
    ASSERT_EQ(CRYPTO_OK, cryptoapi_decrypt_message(bytes(cert("participant")), bytes(cli), &opened));
    EXPECT_EQ(message, string(opened.begin(), opened.end()));
}

// The engine knows GOST 28147-89's Test set, and openssl opens an envelope under it; ours refuses
// it, saying why on standard output, and opens one under the CryptoPro set B.
TEST_F(CryptoApiProvider, EnvelopesUnderTheTestParameterSetAreRefused) {
    const string message = "a message under a parameter set";
    const string pem = keys_ + "/participant.pem", key = keys_ + "/participant.key.pem";
    const string log = work_ + "/openssl.log";
    write_file(work_ + "/message.txt", message.data(), message.size());
    // The names are what openssl takes, the bytes what the envelope must hold. The length 9 is
    // written out because the Test set's identifier ends in a zero byte.
    const struct {
        const char* set;
        string oid;  // its DER, 1.2.643.2.2.31.N
        bool opens;
    } sets[] = {
        {"id-Gost28147-89-CryptoPro-B-ParamSet", string("\x06\x07\x2A\x85\x03\x02\x02\x1F\x02", 9),
         true},
        {"id-Gost28147-89-TestParamSet", string("\x06\x07\x2A\x85\x03\x02\x02\x1F\x00", 9), false},
    };
    for (const auto& s : sets) {
        SCOPED_TRACE(s.set);
        const string der = work_ + "/" + s.set + ".der";
        // env sets the variable for this one openssl process; the test's own environment, in which
        // the provider runs, stays free of it. The openssl helper has no place for a variable, so
        // its options are repeated here.
        ASSERT_EQ(0, run_program({"env", string("CRYPT_PARAMS=") + s.set, "openssl", "cms",
                                  "-encrypt", "-engine", "gost", "-binary", "-gost89", "-in",
                                  work_ + "/message.txt", "-outform", "DER", "-out", der, pem},
                                 log))
            << read_file(log);
        const string envelope = read_file(der);
        // Makes sure that the variable took effect: an envelope under another set would leave the
        // refusal untested.
        ASSERT_NE(string::npos, envelope.find(s.oid));
        ASSERT_TRUE(openssl({"-decrypt", "-inform", "DER", "-in", der, "-recip", pem, "-inkey", key,
                             "-out", work_ + "/cli.txt"}))
            << read_file(log);
        EXPECT_EQ(message, read_file(work_ + "/cli.txt"));
        Bytes opened;
        ::testing::internal::CaptureStdout();
        crypto_result rc =
            cryptoapi_decrypt_message(bytes(cert("participant")), bytes(envelope), &opened);
        const string out = ::testing::internal::GetCapturedStdout();
        if (s.opens) {
            EXPECT_EQ(CRYPTO_OK, rc);
            EXPECT_EQ(message, string(opened.begin(), opened.end()));
            EXPECT_EQ("", out);
        } else {
            EXPECT_EQ(PROVIDER_BAD_SIGNATURE, rc);
            EXPECT_EQ("System LastError: Function '::CryptDecryptMessage' failed with error "
                      "0x80091002, 'Unknown cryptographic algorithm.'\n",
                      out);
        }
    }
}

TEST_F(CryptoApiProvider, CertificateRecordsWriteAndCompare) {
    CertificateBufX participant, revoked, again;
    ASSERT_EQ(CRYPTO_OK, participant.read_file(keys_ + "/participant.cer"));
    ASSERT_EQ(CRYPTO_OK, revoked.read_file(keys_ + "/revoked.cer"));
    const string path = work_ + "/written.cer";
    ASSERT_EQ(CRYPTO_OK, participant.write_file(path));
    ASSERT_EQ(CRYPTO_OK, again.read_file(path));
    EXPECT_TRUE(certificate_same(participant, again));
    EXPECT_FALSE(certificate_same(participant, revoked));
    // The first record of a depot file is written alone.
    CertificateBufX depot;
    ASSERT_EQ(CRYPTO_OK, depot.read_file(keys_ + "/depot.cer"));
    ASSERT_EQ(CRYPTO_OK, depot.write_file(work_ + "/first.cer"));
    EXPECT_EQ(depot.record_length(), read_file(work_ + "/first.cer").size());
    // Bad records and places change nothing.
    CertificateBufX truncated = participant;
    truncated.bytes.resize(truncated.bytes.size() - 1);
    CertificateBufX empty;
    struct Case {
        const char* name;
        const CertificateBufX& record;
        string path;
        crypto_result rc;
    } cases[] = {
        {"truncated record", truncated, path, DEPOT_BAD_RECORD},
        {"empty record", empty, path, DEPOT_BAD_RECORD},
        {"missing folder", revoked, work_ + "/no/such.cer", ENOENT},
    };
    for (const Case& c : cases) {
        // Two rows aim at the path that already holds the participant's record; a refused write
        // must not truncate it. In the third the record is sound and the folder is missing.
        EXPECT_EQ(c.rc, c.record.write_file(c.path)) << c.name;
        EXPECT_EQ(read_file(keys_ + "/participant.cer"), read_file(path)) << c.name;
    }
    // A missing file is reported as a bad length here, while loading a depot from a missing file
    // gives ENOENT.
    EXPECT_EQ(CERTFILE_BAD_LENGTH, again.read_file(work_ + "/none.cer"));
}

TEST_F(CryptoApiProvider, CertificateIssueErrors) {
    CertificateBufX participant, empty;
    ASSERT_EQ(CRYPTO_OK, participant.read_file(keys_ + "/participant.cer"));
    CertificateBufX fixed_only = participant;
    fixed_only.bytes.resize(CertificateBufX::kFixedSize);  // field 12 names bytes beyond it
    const string ca = cert("ca"), expired = cert("expired");
    // The codes tell whose part failed: 5002 goes with the record to be certified, 300 with the
    // issuer.
    struct Case {
        const char* name;
        const CertificateBufX* record;
        string issuer;
        crypto_result rc;
    } cases[] = {
        {"no record", nullptr, ca, 5002},
        {"empty record", &empty, ca, 5002},
        {"certificate beyond the record", &fixed_only, ca, 5002},
        {"issuer not a certificate", &participant, "junk", 300},
        {"expired issuer", &participant, expired, 300},
        {"the authority", &participant, ca, CRYPTO_OK},
    };
    ::testing::internal::CaptureStdout();  // the refusals are reported there
    for (const Case& c : cases) {
        // certificate_issue takes a writable record, so it works on a copy and one case cannot
        // affect the next. A null entry passes a null record; the empty copy made then is not
        // handed over.
        CertificateBufX record = c.record != nullptr ? *c.record : empty;
        EXPECT_EQ(c.rc, certificate_issue(c.record != nullptr ? &record : nullptr,
                                          reinterpret_cast<const uint8_t*>(c.issuer.data()),
                                          static_cast<uint32_t>(c.issuer.size())))
            << c.name;
    }
    ::testing::internal::GetCapturedStdout();
}

TEST(CryptoApiHashStream, NothingIsAvailable) {
    CCryptoAPIHashStream h;
    uint8_t sig[98] = {};
    uint32_t len = sizeof sig;
    EXPECT_EQ(KIT_NOT_AVAILABLE, h.add("data", 4));
    EXPECT_EQ(KIT_NOT_AVAILABLE, h.sign_hash(nullptr, sig, &len));
    EXPECT_EQ(KIT_NOT_AVAILABLE, h.verify_hash("key", sig, len));
    EXPECT_EQ(98u, len);
}

TEST(RecordParsers, Tables) {
    // 0 is the answer for a refused text as well as for zero. The whole text has to be digits of
    // the base: "12a" is not read as decimal 12, though it is 0x12a in hexadecimal.
    const struct {
        const char* text;
        uint32_t decimal, hex;
    } numbers[] = {
        {"", 0, 0},           {"0", 0, 0},         {"8000", 8000, 0x8000},
        {"ffFF", 0, 0xffff},  {"12a", 0, 0x12a},   {" 12", 0, 0},
        {"0x10", 0, 0},       {"-1", 0, 0},        {"99999999", 99999999, 0x99999999},
    };
    for (const auto& n : numbers) {
        EXPECT_EQ(n.decimal, cert_parse_decimal(n.text)) << n.text;
        EXPECT_EQ(n.hex, cert_parse_hex(n.text)) << n.text;
    }
    // The result is the date's digits as one number, 20260131 for 31 January 2026, and 0 for a
    // refusal. Seven or nine digits are refused, as are month 0 or 13 and day 0 or 32.
    const struct {
        const char* text;
        uint32_t date;
    } dates[] = {
        {"20260131", 20260131}, {"20261231", 20261231}, {"20261301", 0}, {"20260001", 0},
        {"20260100", 0},        {"20260132", 0},        {"2026013", 0},  {"202601311", 0},
        {"2026013a", 0},        {"", 0},
    };
    for (const auto& d : dates) EXPECT_EQ(d.date, cert_parse_date(d.text)) << d.text;
    // Everything becomes milliseconds: 3m is 3 * 60 * 1000 = 180000. Here a refusal is -1, as 0s
    // is a proper duration. Twelve digits pass and thirteen do not; units are lower case with no
    // space before them.
    const struct {
        const char* text;
        int64_t ms;
    } durations[] = {
        {"1500ms", 1500},     {"2s", 2000},   {"3m", 180000},  {"4h", 14400000},
        {"0s", 0},            {"999999999999ms", 999999999999}, {"1000000000000ms", -1},
        {"", -1},             {"ms", -1},     {"5", -1},       {"5d", -1},
        {"5 s", -1},          {"5S", -1},     {"5sm", -1},     {"-5s", -1},
    };
    for (const auto& d : durations) EXPECT_EQ(d.ms, cert_parse_duration(d.text)) << d.text;
}

// A record file cut short is refused where it is read; a depot keeps the records before the cut.
TEST_F(CryptoApiProvider, TruncatedRecordFilesAreRefused) {
    const string x509 = read_file(keys_ + "/depot.cer"), kit = read_file(keys_ + "/kitcerts.bin");
    // One kit record takes 522 bytes, so the case of 521 is a single byte short of it.
    const string one_kit = kit.substr(0, 522);
    struct Case {
        const char* name;
        string bytes;
        std::function<crypto_result(const string&)> read;
        crypto_result rc;
    } cases[] = {
        {"X.509 record cut short", read_file(keys_ + "/participant.cer").substr(0, 300),
         [](const string& f) { return CertificateBufX().read_file(f); }, DEPOT_BAD_RECORD},
        {"kit record of 521 bytes", one_kit.substr(0, 521),
         [](const string& f) { return CertificateBuf().read_file(f); }, CERTFILE_BAD_LENGTH},
        {"kit record of 458 bytes and version 2", one_kit.substr(0, 458),
         [](const string& f) { return CertificateBuf().read_file(f); }, CERTFILE_BAD_LENGTH},
        {"whole kit record", one_kit,
         [](const string& f) { return CertificateBuf().read_file(f); }, CRYPTO_OK},
    };
    for (const Case& c : cases) {
        const string f = work_ + "/record.bin";
        write_file(f, c.bytes.data(), c.bytes.size());
        EXPECT_EQ(c.rc, c.read(f)) << c.name;
    }
    // Depots: the last record cut short.
    write_file(work_ + "/depot.cer", x509.data(), x509.size() - 1);
    write_file(work_ + "/kit.bin", kit.data(), kit.size() - 1);
    ASSERT_EQ(CRYPTO_OK, verba_kit_load());
    CertDepot depot;
    EXPECT_EQ(DEPOT_BAD_RECORD, depot.load_x509_file(work_ + "/depot.cer", true));
    EXPECT_EQ(DEPOT_BAD_RECORD, depot.load_kit_file(work_ + "/kit.bin", true));
    EXPECT_NE(nullptr, depot.find_x509(100001));
    EXPECT_NE(nullptr, depot.find_kit(200001));
    EXPECT_EQ(nullptr, depot.find_kit(200003));  // the cut record
    EXPECT_EQ(static_cast<crypto_result>(ENOENT), depot.load_x509_file(work_ + "/none", true));
}

}  // namespace
