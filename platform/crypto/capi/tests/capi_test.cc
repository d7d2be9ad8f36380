/*
 * Runs the CryptoAPI-style calls against real store folders: chain building, store and key lookup,
 * detached signatures and length limits. One fixture points the user's and the machine's store
 * roots at a folder of test keys, and the tests read certificates from there as contexts that they
 * must free. Some tests move the roots elsewhere to take a list or a key out of reach, and rely on
 * the next set-up to put them back. Refusals are mostly checked by the last error too, which has
 * to be read before another call replaces it.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/crypto/capi/capi.h"
#include "platform/crypto/gost.h"
#include "testing/sparse_bytes.h"
#include "testing/test_keys.h"

namespace {

using std::string;

class Stores : public ::testing::Test {
protected:
    void SetUp() override {
        keys_ = test_keys_folder(TESTKEYS);
        ASSERT_FALSE(keys_.empty()) << "crypto-testkeys failed";
        // Set again for each test, because the roots outlive a fixture and some tests leave them
        // pointing at other folders.
        capi_set_store_root(CERT_SYSTEM_STORE_CURRENT_USER, keys_ + "/stores/user");
        capi_set_store_root(CERT_SYSTEM_STORE_LOCAL_MACHINE, keys_ + "/stores/machine");
    }

    // Builds the context from the file's bytes and not through a store, so finding its private key
    // takes a search of the stores. Only "ca" is read from the machine's folder. The caller frees
    // the result.
    PCCERT_CONTEXT cert(const string& name) {
        string der = read_file(keys_ + "/stores/" + (name == "ca" ? "machine" : "user") + "/MY/" +
                               name + ".crt");
        return CertCreateCertificateContext(X509_ASN_ENCODING,
                                            reinterpret_cast<const uint8_t*>(der.data()),
                                            static_cast<DWORD>(der.size()));
    }

    DWORD chain_errors(const string& name, DWORD flags) {
        PCCERT_CONTEXT c = cert(name);
        PCCERT_CHAIN_CONTEXT chain = nullptr;
        EXPECT_TRUE(CertGetCertificateChain(nullptr, c, nullptr, nullptr, nullptr, flags, nullptr,
                                            &chain));
        // Without a chain every bit is set, so a failed call cannot pass for CERT_TRUST_NO_ERROR.
        DWORD errors = chain != nullptr ? chain->TrustStatus.dwErrorStatus : ~0u;
        CertFreeCertificateChain(chain);
        CertFreeCertificateContext(c);
        return errors;
    }

    string keys_;
};

TEST_F(Stores, ChainTrustStatus) {
    const DWORD revocation = CERT_CHAIN_REVOCATION_CHECK_CHAIN;
    // "revoked" stands here twice: its bit is expected when revocation is checked, and no error
    // when the flags leave that check out.
    struct Case {
        const char* cert;
        DWORD flags;
        DWORD errors;
    } cases[] = {
        {"participant", revocation, CERT_TRUST_NO_ERROR},
        {"ca", revocation, CERT_TRUST_NO_ERROR},
        {"revoked", revocation, CERT_TRUST_IS_REVOKED},
        {"revoked", 0, CERT_TRUST_NO_ERROR},
        {"expired", revocation, CERT_TRUST_IS_NOT_TIME_VALID},
        {"foreign", revocation, CERT_TRUST_IS_PARTIAL_CHAIN},
    };
    // An error case must show its bit (others may come with it); a good one shows none.
    for (const Case& c : cases) {
        DWORD errors = chain_errors(c.cert, c.flags);
        // For example, a status of 5 passes where bit 4 is expected, since 5 & 4 is 4, but fails
        // where 0 is expected.
        EXPECT_EQ(c.errors, c.errors == 0 ? errors : errors & c.errors) << c.cert << " " << c.flags;
    }
    // The authority's list missing: revocation cannot be told.
    string empty = keys_ + "/../empty_root";
    capi_set_store_root(CERT_SYSTEM_STORE_LOCAL_MACHINE, empty);
    // The CA folder is removed from a copy, so the shared test keys stay whole for the other
    // tests.
    string user = keys_ + "/../user_without_list";
    run_program({"cp", "-r", keys_ + "/stores/user", user}, "/dev/null");
    run_program({"rm", "-r", user + "/CA"}, "/dev/null");
    capi_set_store_root(CERT_SYSTEM_STORE_CURRENT_USER, user);
    EXPECT_EQ(CERT_TRUST_REVOCATION_STATUS_UNKNOWN,
              chain_errors("participant", revocation) & CERT_TRUST_REVOCATION_STATUS_UNKNOWN);
    // The same stores give no error once revocation is not asked about, so the unknown status
    // above comes from the missing list alone.
    EXPECT_EQ(CERT_TRUST_NO_ERROR, chain_errors("participant", 0));
}

TEST_F(Stores, ContextsStoresAndProviders) {
    PCCERT_CONTEXT p = cert("participant");
    ASSERT_NE(nullptr, p);
    // Time 0 is the start of 1970, before the certificate's validity, hence -1. A null time stands
    // for the present: 0 is within the validity and 1 is after it.
    time_t long_ago = 0;
    EXPECT_EQ(-1, CertVerifyTimeValidity(&long_ago, p));
    EXPECT_EQ(0, CertVerifyTimeValidity(nullptr, p));
    PCCERT_CONTEXT e = cert("expired");
    EXPECT_EQ(1, CertVerifyTimeValidity(nullptr, e));
    EXPECT_FALSE(CertCompareCertificate(X509_ASN_ENCODING, p, e));
    // The participant's certificate is found in the user's store with its private key.
    HCERTSTORE my = CertOpenSystemStoreA(0, "MY");
    ASSERT_NE(nullptr, my);
    PCCERT_CONTEXT found = nullptr;
    int count = 0;
    for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(my, c)) != nullptr;) {
        ++count;
        // The context must be duplicated to outlive the loop, since the next step of the
        // enumeration takes c back.
        if (found == nullptr && CertCompareCertificate(X509_ASN_ENCODING, c, p))
            found = CertDuplicateCertificateContext(c);
    }
    // Equals the number of certificates that these tests name in the user's MY folder:
    // participant, revoked, expired and foreign. Adding one to that folder changes this count.
    EXPECT_EQ(4, count);
    ASSERT_NE(nullptr, found);
    HCRYPTPROV prov = 0;
    DWORD spec = 0;
    BOOL free_it = 0;
    EXPECT_TRUE(CryptAcquireCertificatePrivateKey(p, 0, nullptr, &prov, &spec, &free_it));
    EXPECT_EQ(AT_SIGNATURE, spec);
    CryptReleaseContext(prov, 0);
    EXPECT_TRUE(CryptAcquireContextA(&prov, "participant", nullptr, PROV_GOST_2001_DH, 0));
    CryptReleaseContext(prov, 0);
    // The first row pairs a good container with a wrong type, so the type alone refuses it. The
    // second would lead back to the participant's real key as a path, and is refused for its
    // slash. The third is well formed but has no key file.
    struct Refusal {
        const char* container;
        DWORD type;
        DWORD error;
    } refusals[] = {
        {"participant", 1, NTE_BAD_PROV_TYPE},
        {"../MY/participant", PROV_GOST_2001_DH, NTE_BAD_KEYSET},
        {"nobody", PROV_GOST_2001_DH, NTE_BAD_KEYSET},
    };
    for (const Refusal& r : refusals) {
        EXPECT_FALSE(CryptAcquireContextA(&prov, r.container, nullptr, r.type, 0)) << r.container;
        EXPECT_EQ(r.error, GetLastError()) << r.container;
    }
    // The authority's certificate has no private key in the user's store.
    PCCERT_CONTEXT ca = cert("ca");
    // The authority's certificate comes from the machine's MY folder, so that root is moved away
    // to leave only the user's store to search.
    capi_set_store_root(CERT_SYSTEM_STORE_LOCAL_MACHINE, keys_ + "/../nothing");
    EXPECT_FALSE(CryptAcquireCertificatePrivateKey(ca, 0, nullptr, &prov, &spec, &free_it));
    EXPECT_EQ(NTE_NO_KEY, GetLastError());
    EXPECT_EQ(nullptr, CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, 0, ".."));
    EXPECT_EQ(nullptr, CertOpenSystemStoreA(0, "a/b"));
    for (PCCERT_CONTEXT c : {p, e, found, ca}) CertFreeCertificateContext(c);
    CertCloseStore(my, 0);
}

TEST_F(Stores, DetachedMessages) {
    PCCERT_CONTEXT p = cert("participant");
    const string data = "message";
    const uint8_t* blocks[] = {reinterpret_cast<const uint8_t*>(data.data())};
    DWORD sizes[] = {static_cast<DWORD>(data.size())};
    // The signer's own certificate is also listed as a message certificate; make_message skips it
    // there, as adding the signer has already included it.
    CRYPT_SIGN_MESSAGE_PARA para{sizeof para, X509_ASN_ENCODING, p, {szOID_CP_GOST_R3411}, 1, &p};
    DWORD len = 0;
    ASSERT_TRUE(CryptSignMessage(&para, 1, 1, blocks, sizes, nullptr, &len));
    std::vector<uint8_t> sig(len);
    DWORD short_len = len - 1;
    // This call uses up the message kept by the length query, even though it fails for one missing
    // byte. The next call therefore signs afresh, and its result must still fit in len bytes.
    EXPECT_FALSE(CryptSignMessage(&para, 1, 1, blocks, sizes, sig.data(), &short_len));
    EXPECT_EQ(len, short_len);
    ASSERT_TRUE(CryptSignMessage(&para, 1, 1, blocks, sizes, sig.data(), &len));
    CRYPT_VERIFY_MESSAGE_PARA vpara{sizeof vpara, X509_ASN_ENCODING, 0};
    PCCERT_CONTEXT signer = nullptr;
    ASSERT_TRUE(CryptVerifyDetachedMessageSignature(&vpara, 0, sig.data(), len, 1, blocks, sizes,
                                                    &signer));
    EXPECT_TRUE(CertCompareCertificate(X509_ASN_ENCODING, signer, p));
    CertFreeCertificateContext(signer);
    // The signature itself is good, but with one signer the only valid index is 0, so index 1 is
    // not found.
    EXPECT_FALSE(CryptVerifyDetachedMessageSignature(&vpara, 1, sig.data(), len, 1, blocks, sizes,
                                                     nullptr));
    EXPECT_EQ(CRYPT_E_NOT_FOUND, GetLastError());
    // A trailing byte after the message is not part of it.
    sig.push_back(0);
    // Parsing stops after len bytes, one short of the length given, and the call refuses before it
    // checks the signature.
    EXPECT_FALSE(CryptVerifyDetachedMessageSignature(&vpara, 0, sig.data(), len + 1, 1, blocks,
                                                     sizes, nullptr));
    // Well formed as an identifier but tied to no digest, so make_message fails before it looks
    // for the key.
    para.HashAlgorithm.pszObjId = "1.2.3.4";
    EXPECT_FALSE(CryptSignMessage(&para, 1, 1, blocks, sizes, nullptr, &len));
    CertFreeCertificateContext(p);
}

// OpenSSL's lengths are ints: data, an envelope's message or a key past 2 GiB - 1 bytes is
// refused, where it was read as a C string up to its first zero byte. The bytes lie over a sparse
// mapping of which only the start is ever read.
TEST_F(Stores, LengthsPastAnIntAreRefused) {
    PCCERT_CONTEXT p = cert("participant");
    const string key = read_file(keys_ + "/participant.key.pem");
    // This is 2147483653, which fits a DWORD but would turn negative as a 32-bit int.
    const DWORD past_int = 0x80000005;
    SparseBytes region(past_int);
    ASSERT_TRUE(region.mapped());
    const uint8_t* data = region.with("message", past_int).data();
    const uint8_t* blocks[] = {data, data};
    // The blocks are 1073741826 and 1073741827 bytes long. Each fits an int and only their sum
    // passes the limit, so this checks the total and not the single sizes.
    const DWORD sizes[] = {past_int / 2, past_int / 2 + 1};
    CRYPT_SIGN_MESSAGE_PARA sign{sizeof sign, X509_ASN_ENCODING, p, {szOID_CP_GOST_R3411}, 1, &p};
    DWORD len = 0;
    EXPECT_FALSE(CryptSignMessage(&sign, 1, 2, blocks, sizes, nullptr, &len));
    EXPECT_EQ(E_INVALIDARG, GetLastError());
    CRYPT_ENCRYPT_MESSAGE_PARA encrypt{sizeof encrypt, X509_ASN_ENCODING, 0, {szOID_CP_GOST_28147}};
    EXPECT_FALSE(CryptEncryptMessage(&encrypt, 1, &p, data, past_int, nullptr, &len));
    // The code differs from the signing case because CryptEncryptMessage does not check the length
    // itself: it reports the empty envelope that the sealing returns.
    EXPECT_EQ(NTE_FAIL, GetLastError());
    // The key must first read well at its true length, so that the refusal below can only come
    // from the length.
    ASSERT_TRUE(gost::read_private_pem(key));
    const std::span<const uint8_t> pem = region.with(key, past_int);
    EXPECT_FALSE(gost::read_private_pem({reinterpret_cast<const char*>(pem.data()), pem.size()}));
    CertFreeCertificateContext(p);
}

}  // namespace
