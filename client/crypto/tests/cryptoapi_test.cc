#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "client/crypto/cryptoapi.h"
#include "testing/crypto_fixture.h"

namespace {

using std::string;
using Bytes = std::vector<uint8_t>;

const string kData = "body of a transaction message \x01\x02";

class CryptoApiProvider : public CryptoTest {
protected:
    void SetUp() override {
        CryptoTest::SetUp();
        work_ = keys_ + "/../work_" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        mkdir(work_.c_str(), 0755);
    }

    string cert(const string& name) const {
        return read_file(keys_ + "/stores/" + (name == "ca" ? "machine" : "user") + "/MY/" + name +
                         ".crt");
    }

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

    crypto_result verify(const string& der, const string& data, const Bytes& sig) {
        return CCryptoAPI().verify(der.data(), data.data(), static_cast<uint32_t>(data.size()),
                                   sig.data(), static_cast<uint32_t>(der.size()),
                                   static_cast<uint32_t>(sig.size()), PROV_GOST_2001_DH, true);
    }

    // openssl's exit code for checking a detached signature against the authority and its list.
    int openssl_verify(const string& data, const Bytes& sig) {
        write_file(work_ + "/data.bin", data.data(), data.size());
        write_file(work_ + "/sig.der", sig.data(), sig.size());
        string trust = read_file(keys_ + "/ca.pem") + read_file(keys_ + "/crl.pem");
        write_file(work_ + "/trust.pem", trust.data(), trust.size());
        return run_program({"openssl", "cms", "-verify", "-engine", "gost", "-binary", "-inform",
                            "DER", "-in", work_ + "/sig.der", "-content", work_ + "/data.bin",
                            "-CAfile", work_ + "/trust.pem", "-crl_check", "-out",
                            work_ + "/out.bin"},
                           work_ + "/openssl.log");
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
    for (size_t at : {size_t{0}, sig.size() / 2, sig.size() - 1}) {
        Bytes bad = sig;
        bad[at] ^= 0x01;
        EXPECT_EQ(PROVIDER_BAD_SIGNATURE, verify(der, kData, bad)) << at;
    }
    // Signed by the participant, claimed for another certificate.
    EXPECT_EQ(PROVIDER_BAD_SIGNATURE, verify(cert("revoked"), kData, sig));
}

TEST_F(CryptoApiProvider, WhoCanSign) {
    Bytes sig;
    // The authority's certificate is only in the local machine's store.
    EXPECT_EQ(CRYPTO_OK, sign(cert("ca"), kData, &sig));
    // An expired certificate signs nothing.
    EXPECT_EQ(PROVIDER_CANNOT_SIGN, sign(cert("expired"), kData, &sig));
    // A certificate in no "MY" store.
    capi_set_store_root(CERT_SYSTEM_STORE_LOCAL_MACHINE, work_);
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
    ASSERT_TRUE(CryptSignMessage(&para, 1, 1, blocks, sizes, nullptr, &len));
    Bytes expired_sig(len);
    ASSERT_TRUE(CryptSignMessage(&para, 1, 1, blocks, sizes, expired_sig.data(), &len));
    CertFreeCertificateContext(ctx);
    CertCloseStore(store, 0);
    EXPECT_EQ(PROVIDER_BAD_SIGNATURE, verify(der, kData, expired_sig));
    // Without the authority's revocation list nothing is trusted.
    capi_set_store_root(CERT_SYSTEM_STORE_CURRENT_USER, work_);
    Bytes sig;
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
    string pem = lfx.substr(lfx.find('\n') + 1);
    write_file(work_ + "/kit.key.pem", pem.data(), pem.size());
    ASSERT_EQ(0, run_program({"openssl", "dgst", "-engine", "gost", "-md_gost94", "-sign",
                              work_ + "/kit.key.pem", "-out", work_ + "/cli.sig",
                              work_ + "/data.bin"},
                             work_ + "/openssl.log"))
        << read_file(work_ + "/openssl.log");
    string cli = read_file(work_ + "/cli.sig");
    ASSERT_EQ(64u, cli.size());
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
    CertContextHolder holder;
    EXPECT_FALSE(holder.create(reinterpret_cast<const uint8_t*>("junk"), 4));
    string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ("System LastError: Function '::CertCreateCertificateContext' failed with error "
              "0x8009310b, 'ASN1 bad tag value met.'\n",
              out);
    EXPECT_EQ("Function 'f' failed with error 0x1234, '-no description-'",
              capi_failure_text("f", 0x1234));
}

}  // namespace
