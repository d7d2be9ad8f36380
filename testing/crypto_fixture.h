// Shared setup of the signing tests (the crypto library's and the client library's): the test
// keys with the certificate stores pointed at them, a fresh kit state per test, and the depot of
// the keys' certificates that checks their packets. Needs TESTKEYS (the crypto-testkeys tool) and
// KITS_DIR (the folder of the kit variants) defined by the test program.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "client/crypto/verba.h"
#include "client/crypto/verify.h"
#include "platform/crypto/capi/capi.h"
#include "testing/test_keys.h"

// The test keys folder with the certificate stores pointed at it.
inline const std::string& test_keys() {
    const std::string& folder = test_keys_folder(TESTKEYS);
    if (!folder.empty()) {
        capi_set_store_root(CERT_SYSTEM_STORE_CURRENT_USER, folder + "/stores/user");
        capi_set_store_root(CERT_SYSTEM_STORE_LOCAL_MACHINE, folder + "/stores/machine");
    }
    return folder;
}

// Fresh kit state bound to a kit variant of the build ("full", "sign5", "sign4", ...).
inline void use_kit(const std::string& variant) {
    verba_kit_unload();
    verba_kit_set_folder(variant.empty() ? "" : std::string(KITS_DIR) + "/" + variant);
}

// The depot of every certificate of the test keys (the kit must be loadable: kit records are
// checked by the kit).
inline CertDepot test_depot(const std::string& keys) {
    CertDepot d;
    EXPECT_EQ(CRYPTO_OK, verba_kit_load());
    EXPECT_EQ(CRYPTO_OK, d.load_x509_file(keys + "/depot.cer", true));
    EXPECT_EQ(CRYPTO_OK, d.load_kit_file(keys + "/kitcerts.bin", true));
    return d;
}

class CryptoTest : public ::testing::Test {
protected:
    void SetUp() override {
        keys_ = test_keys();
        ASSERT_FALSE(keys_.empty()) << "crypto-testkeys failed";
        use_kit("full");
    }
    void TearDown() override { use_kit(""); }

    std::string keys_;
};
