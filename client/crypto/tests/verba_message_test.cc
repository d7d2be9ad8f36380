/*
 * Checks kit encryption, decryption, file signing and hashing by acting out several parties in one
 * process. SetUp makes a fresh key and a separate medium per party, and start() switches roles by
 * reloading a kit variant on one party's medium, so it has to run before an operation that needs
 * that party's secret key. Open keys come from a shared map and may be used whoever is loaded.
 * Blocks go from the sender to recipients and back to plain bytes, are damaged to provoke errors,
 * and are finally taken apart and built by the openssl command line, which fixes the byte layout.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "client/crypto/verba_message.h"
#include "platform/crypto/kit/kit_entries.h"
#include "platform/crypto/kit_format.h"
#include "testing/crypto_fixture.h"
#include "testing/temp_dir.h"

namespace {

using std::string;
using Bytes = std::vector<uint8_t>;

// 30 bytes, deliberately not a multiple of the cipher's 8-byte block, so the size checks also show
// that encryption adds no padding.
const string kData = "a block to encrypt \x01\x02 and more";
// The sender, three recipients and an outsider, each with a medium of its own.
const char* const kIds[] = {"001120001101", "001220001201", "001320001301", "001420001401",
                            "001520001501"};
// These values index kIds, so the two lists must keep the same order.
enum { kSender, kFirst, kSecond, kThird, kOutsider };

string hex(const string& bytes) {
    string out;
    char two[3];
    // The unsigned type matters: where char is signed, byte 0x80 would widen to a negative int,
    // print as ffffff80 and be cut to "ff" by the three-byte buffer.
    for (unsigned char c : bytes) {
        snprintf(two, sizeof two, "%02x", c);
        out += two;
    }
    return out;
}

// Gives the tests one temporary folder with a medium and a PEM pair per party. The kit reads the
// media and openssl reads the PEM files, both made from the same key, which is what lets the two
// sides be compared.
class KitMessages : public CryptoTest {
  protected:
    void SetUp() override {
        CryptoTest::SetUp();
        for (const char* id : kIds) {
            gost::PKey key = gost::generate_key();
            ASSERT_TRUE(key);
            std::filesystem::create_directory(medium(id));
            ASSERT_TRUE(kitfmt::medium_write_key(medium(id), id, key.get()));
            string pem = gost::write_private_pem(key.get());
            tmp_.write(string(id) + ".key.pem", pem);
            tmp_.write(string(id) + ".pub.pem", gost::write_public_pem(key.get()));
            open_[id] = read_file(medium(id) + "/" + kitfmt::open_key_file_name(id));
        }
    }
    // One folder per id keeps the secret keys apart, so starting the kit on one medium leaves the
    // other parties' keys unloaded; the outsider and "not loaded" cases depend on this.
    string medium(const string& id) const { return tmp_.path("media-" + id); }
    const string& open(int who) { return open_[kIds[who]]; }
    // Loads the variant and starts it with the medium of one key.
    void start(const string& variant, int who) {
        // The order is fixed: choose the variant, load it, then start it on the medium. Tests call
        // this again in mid-test to change party, while blocks already made stay in their own
        // buffers.
        use_kit(variant);
        ASSERT_EQ(CRYPTO_OK, verba_kit_load());
        ASSERT_EQ(CRYPTO_OK, verba_sign_init(medium(kIds[who]).c_str(), tmp_.dir().c_str()));
    }
    // Returns the kit's code instead of asserting, so refusals can be tested too. An empty
    // recipient list is passed on as a count of zero.
    crypto_result encrypt(const string& data, int sender, std::vector<int> to, Bytes* out) {
        std::vector<const void*> keys;
        // The pointers lead into the strings held by open_, which outlive the call. Were open() to
        // return a copy, they would dangle before verba_encrypt ran.
        for (int who : to)
            keys.push_back(open(who).data());
        return verba_encrypt(data.data(), static_cast<uint32_t>(data.size()), open(sender).data(),
                             keys.data(), static_cast<uint16_t>(keys.size()), out);
    }
    // The recipient is not an argument: it is whichever party start() loaded last. The sender's
    // open key is passed because the block carries the sender's signature.
    crypto_result decrypt(const Bytes& block, int sender, Bytes* out) {
        return verba_decrypt(block.data(), static_cast<uint32_t>(block.size()), open(sender).data(),
                             out);
    }
    int openssl(const std::vector<string>& args) {
        std::vector<string> argv = {"openssl"};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_program(argv, tmp_.path("openssl.log"));
    }

    TempDir tmp_{"verba-messages"};
    std::map<string, string> open_;
};

TEST_F(KitMessages, EncryptThenDecryptForOneAndThreeRecipients) {
    // A marker value for output buffers: still finding it after an error proves the output was
    // left alone. On success the exact size check shows it was replaced, not appended to.
    const Bytes untouched = {'u'};
    struct Case {
        const char* variant;
        std::vector<int> recipients;
        crypto_result rc;
    } cases[] = {
        {"full", {kFirst}, CRYPTO_OK},
        {"full", {kFirst, kSecond, kThird}, CRYPTO_OK},
        {"full4", {kFirst}, CRYPTO_OK},  // the older kit's entries
        {"full4", {kFirst, kSecond, kThird}, KIT_ERROR_BASE + kit::kBadArgument},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(string(c.variant) + " " + std::to_string(c.recipients.size()));
        start(c.variant, kSender);
        Bytes block = untouched;
        ASSERT_EQ(c.rc, encrypt(kData, kSender, c.recipients, &block));
        if (c.rc != CRYPTO_OK) {
            EXPECT_EQ(untouched, block);
            continue;
        }
        // 133 bytes longer for one recipient, 56 more for each further one.
        EXPECT_EQ(kData.size() + 133 + 56 * (c.recipients.size() - 1), block.size());
        // Every recipient opens the same block with its own medium, so each of the 56-byte
        // recipient entries gets used, not just the first.
        for (int who : c.recipients) {
            start(c.variant, who);
            Bytes plain;
            ASSERT_EQ(CRYPTO_OK, decrypt(block, kSender, &plain));
            EXPECT_EQ(kData, string(plain.begin(), plain.end()));
        }
        // The block is intact and the sender's key is right, so the missing recipient entry is the
        // sole reason for the refusal.
        start(c.variant, kOutsider);
        Bytes plain = untouched;
        EXPECT_EQ(KIT_ERROR_BASE + kit::kNotRecipient, decrypt(block, kSender, &plain));
        EXPECT_EQ(untouched, plain);
    }
}

TEST_F(KitMessages, BadBlocksAndKeysAreRefused) {
    start("full", kSender);
    Bytes block;
    ASSERT_EQ(CRYPTO_OK, encrypt(kData, kSender, {kFirst}, &block));
    const Bytes untouched = {'u'};
    // The open key is passed as a bare pointer with no length, so the buffer has the 304 bytes of
    // a full open key file and is wrong in content, not in size.
    const string zeros(304, '\0');
    struct EncryptCase {
        const char* what;
        int sender;
        std::vector<int> to;
        crypto_result rc;
    } encrypt_cases[] = {
        {"no recipient", kSender, {}, KIT_ERROR_BASE + kit::kBadArgument},
        {"sender's key not loaded", kFirst, {kSecond}, KIT_ERROR_BASE + kit::kKeyNotLoaded},
    };
    for (const EncryptCase& c : encrypt_cases) {
        SCOPED_TRACE(c.what);
        Bytes out = untouched;
        EXPECT_EQ(c.rc, encrypt(kData, c.sender, c.to, &out));
        EXPECT_EQ(untouched, out);
    }
    const void* malformed[] = {zeros.data()};
    Bytes out = untouched;
    EXPECT_EQ(KIT_ERROR_BASE + kit::kBadArgument,
              verba_encrypt(kData.data(), 4, open(kSender).data(), malformed, 1, &out));
    EXPECT_EQ(untouched, out);

    // Become the recipient of the intact block, so that each refusal below comes from the damage
    // or the wrong sender key and not from a missing secret key.
    start("full", kFirst);
    struct DecryptCase {
        const char* what;
        size_t keep;  // bytes of the block kept
        // Offsets follow the layout: 5 header bytes, 8 of IV, then 56 per recipient, then data and
        // a 64-byte signature. So 13 + 20 + 1 = 34 is the second byte of the wrapped key, after
        // the 12-byte id and 8-byte UKM, and 13 + 56 + 2 = 71 is the third data byte.
        size_t flip;  // offset of a changed byte, or none
        int sender;
    } decrypt_cases[] = {
        {"cut by one byte", block.size() - 1, SIZE_MAX, kSender},
        {"cut to its overhead", 133, SIZE_MAX, kSender},
        {"cut to the header", 13, SIZE_MAX, kSender},
        {"empty", 0, SIZE_MAX, kSender},
        {"recipient count", block.size(), 3, kSender},
        {"IV", block.size(), 6, kSender},
        {"wrapped key", block.size(), 13 + 20 + 1, kSender},
        {"data", block.size(), 13 + 56 + 2, kSender},
        {"signature", block.size(), block.size() - 1, kSender},
        {"another sender's key", block.size(), SIZE_MAX, kSecond},
    };
    for (const DecryptCase& c : decrypt_cases) {
        SCOPED_TRACE(c.what);
        Bytes bad(block.begin(), block.begin() + static_cast<long>(c.keep));
        // XOR with a nonzero mask is sure to change the byte, whatever random value the block
        // holds there.
        if (c.flip != SIZE_MAX) bad[c.flip] ^= 0x10;
        Bytes plain = untouched;
        EXPECT_EQ(KIT_ERROR_BASE + kit::kBadBlock, decrypt(bad, c.sender, &plain));
        EXPECT_EQ(untouched, plain);
    }
    // A kit without the encryption entries.
    start("sign5", kSender);
    EXPECT_EQ(KIT_NOT_AVAILABLE, encrypt(kData, kSender, {kFirst}, &out));
    EXPECT_EQ(KIT_NOT_AVAILABLE, decrypt(block, kSender, &out));
}

TEST_F(KitMessages, SignThenCheckAFile) {
    string data(3 * 4096 + 100, 'd');  // several pieces of the hash stream and a rest
    // Makes the second 4096-byte stretch differ from the first and third; otherwise mixing them up
    // would leave the hash unchanged.
    data[5000] = 'x';
    string file = tmp_.write("data.bin", data);
    string changed = data;
    // Offset 8199 lies in the third stretch, so a check that hashed just the start of the file
    // would miss it. The length stays the same.
    changed[4096 * 2 + 7] ^= 1;
    string changed_file = tmp_.write("changed.bin", changed);
    for (const char* variant : {"full", "sign4"}) {  // hash stream, CheckFileSeparate
        SCOPED_TRACE(variant);
        start(variant, kSender);
        uint8_t sig[98];
        ASSERT_EQ(CRYPTO_OK, verba_sign_file(file.c_str(), nullptr, sig));
        string sig_file = tmp_.write("data.sig", string(reinterpret_cast<char*>(sig), 98));
        // One byte short of the 98 written by signing; the code expected is a bad signature, not a
        // file error.
        string short_sig = tmp_.write("short.sig", string(reinterpret_cast<char*>(sig), 97));
        EXPECT_EQ(CRYPTO_OK,
                  verba_check_file(file.c_str(), sig_file.c_str(), open(kSender).data()));
        struct Case {
            const char* what;
            string file, sig;
            int key;
            crypto_result rc;
        } cases[] = {
            {"changed byte", changed_file, sig_file, kSender, PROVIDER_BAD_SIGNATURE},
            {"another key", file, sig_file, kFirst, PROVIDER_BAD_SIGNATURE},
            {"short signature", file, short_sig, kSender, PROVIDER_BAD_SIGNATURE},
            {"no file", tmp_.path("none"), sig_file, kSender, KIT_NO_FILE},
            {"no signature file", file, tmp_.path("none"), kSender, KIT_NO_FILE},
            {"a folder", tmp_.dir(), sig_file, kSender, KIT_NO_FILE},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            EXPECT_EQ(c.rc, verba_check_file(c.file.c_str(), c.sig.c_str(), open(c.key).data()));
        }
        EXPECT_EQ(KIT_NO_FILE, verba_sign_file(tmp_.path("none").c_str(), nullptr, sig));
        // The null id above signs with the loaded key, while naming a party whose medium was not
        // started must fail.
        EXPECT_EQ(KIT_ERROR_BASE + kit::kKeyNotLoaded,
                  verba_sign_file(file.c_str(), kIds[kFirst], sig));
    }
    verba_sign_done();
    uint8_t sig[98];
    EXPECT_EQ(KIT_NOT_AVAILABLE, verba_sign_file(file.c_str(), nullptr, sig));
}

TEST_F(KitMessages, FindEncryptionKeyAndHashMemory) {
    start("full", kSender);
    EXPECT_EQ(CRYPTO_OK, verba_find_crypt_key(nullptr, nullptr, kIds[kSender]));
    // The first four digits of the sender's id are enough to find its encryption key.
    EXPECT_EQ(CRYPTO_OK, verba_find_crypt_key(nullptr, nullptr, "0011"));
    EXPECT_EQ(KIT_KEY_NOT_LOADED, verba_find_crypt_key(nullptr, nullptr, kIds[kFirst]));
    EXPECT_EQ(KIT_KEY_NOT_LOADED, verba_find_crypt_key(nullptr, nullptr, nullptr));
    uint8_t digest[32];
    ASSERT_EQ(CRYPTO_OK, verba_hash_mem(kData.data(), static_cast<uint32_t>(kData.size()), digest));
    gost::Digest expected;
    ASSERT_TRUE(
        gost::hash94({reinterpret_cast<const uint8_t*>(kData.data()), kData.size()}, expected));
    EXPECT_EQ(0, memcmp(expected.data(), digest, sizeof digest));
    start("sign5", kSender);  // no encryption context
    EXPECT_EQ(KIT_NOT_AVAILABLE, verba_find_crypt_key(nullptr, nullptr, kIds[kSender]));
    use_kit("");
    EXPECT_EQ(KIT_NOT_AVAILABLE, verba_hash_mem(kData.data(), 4, digest));
}

// The openssl command line with the GOST engine checks the kit's file signatures and opens its
// encrypted blocks, and makes a block that the kit opens.
TEST_F(KitMessages, InteropWithOpenssl) {
    const string sender_pub = tmp_.path(string(kIds[kSender]) + ".pub.pem");
    const string log = tmp_.path("openssl.log");
    start("full", kSender);
    // A file signature: its first 64 bytes are a GOST R 34.10-2001 signature of the file.
    string file = tmp_.write("data.bin", kData);
    uint8_t sig[98];
    ASSERT_EQ(CRYPTO_OK, verba_sign_file(file.c_str(), nullptr, sig));
    // The remaining 34 of the 98 bytes are left out because openssl expects the bare signature.
    tmp_.write("data.sig", string(reinterpret_cast<char*>(sig), 64));
    EXPECT_EQ(0, openssl({"dgst", "-engine", "gost", "-md_gost94", "-verify", sender_pub,
                          "-signature", tmp_.path("data.sig"), file}))
        << read_file(log);

    // openssl opens a block for the first recipient, step by step.
    Bytes block;
    ASSERT_EQ(CRYPTO_OK, encrypt(kData, kSender, {kFirst}, &block));
    const string b(block.begin(), block.end());
    // The IV follows the 5 header bytes. The UKM is at 13 + 12 = 25, behind the recipient's id.
    const string iv = b.substr(5, 8), ukm = b.substr(25, 8);
    // The signature covers everything before it, header and recipient entries included.
    tmp_.write("signed.bin", b.substr(0, b.size() - 64));
    tmp_.write("block.sig", b.substr(b.size() - 64));
    tmp_.write("wrapped.bin", b.substr(33, 32));
    // The wrapped key ends at 33 + 32 = 65 and a 4-byte check value follows, so the data begins at
    // 69.
    tmp_.write("cipher.bin", b.substr(69, kData.size()));
    const string first_key = tmp_.path(string(kIds[kFirst]) + ".key.pem");
    ASSERT_EQ(0, openssl({"dgst", "-engine", "gost", "-md_gost94", "-verify", sender_pub,
                          "-signature", tmp_.path("block.sig"), tmp_.path("signed.bin")}))
        << read_file(log);
    // The key that wraps the content key is derived from the recipient's secret key, the sender's
    // open key and the UKM.
    ASSERT_EQ(0,
              openssl({"pkeyutl", "-engine", "gost", "-derive", "-inkey", first_key, "-peerkey",
                       sender_pub, "-pkeyopt", "ukmhex:" + hex(ukm), "-out", tmp_.path("kek.bin")}))
        << read_file(log);
    // The UKM serves a second time here, as the IV for unwrapping; the block's own IV is for the
    // data.
    ASSERT_EQ(0, openssl({"enc", "-engine", "gost", "-gost89", "-d", "-K",
                          hex(read_file(tmp_.path("kek.bin"))), "-iv", hex(ukm), "-in",
                          tmp_.path("wrapped.bin"), "-out", tmp_.path("cek.bin")}))
        << read_file(log);
    ASSERT_EQ(0, openssl({"enc", "-engine", "gost", "-gost89", "-d", "-K",
                          hex(read_file(tmp_.path("cek.bin"))), "-iv", hex(iv), "-in",
                          tmp_.path("cipher.bin"), "-out", tmp_.path("plain.bin")}))
        << read_file(log);
    EXPECT_EQ(kData, read_file(tmp_.path("plain.bin")));

    // openssl makes a block from the sender for the second recipient; the kit opens it.
    const string cek = hex(string(32, '\x5a')), new_iv = "0102030405060708",
                 new_ukm = "1112131415161718";
    const string second_pub = tmp_.path(string(kIds[kSecond]) + ".pub.pem");
    const string sender_key = tmp_.path(string(kIds[kSender]) + ".key.pem");
    tmp_.write("cek.bin", string(32, '\x5a'));
    // The same derivation from the other side: the sender's secret key with the recipient's open
    // key yields the key that the recipient will derive when opening.
    ASSERT_EQ(0,
              openssl({"pkeyutl", "-engine", "gost", "-derive", "-inkey", sender_key, "-peerkey",
                       second_pub, "-pkeyopt", "ukmhex:" + new_ukm, "-out", tmp_.path("kek2.bin")}))
        << read_file(log);
    const string kek2 = hex(read_file(tmp_.path("kek2.bin")));
    ASSERT_EQ(0, openssl({"enc", "-engine", "gost", "-gost89", "-K", kek2, "-iv", new_ukm, "-in",
                          tmp_.path("cek.bin"), "-out", tmp_.path("wrapped2.bin")}))
        << read_file(log);
    // The check value is an HMAC of the content key under the wrapping key, of which the block
    // keeps the first 4 bytes.
    ASSERT_EQ(0, openssl({"dgst", "-engine", "gost", "-md_gost94", "-mac", "hmac", "-macopt",
                          "hexkey:" + kek2, "-binary", "-out", tmp_.path("check.bin"),
                          tmp_.path("cek.bin")}))
        << read_file(log);
    ASSERT_EQ(0, openssl({"enc", "-engine", "gost", "-gost89", "-K", cek, "-iv", new_iv, "-in",
                          file, "-out", tmp_.path("cipher2.bin")}))
        << read_file(log);
    // The header needs its explicit length because it contains zero bytes, which would end a plain
    // literal early. The IV and UKM bytes must match new_iv and new_ukm above.
    string made =
        string("\x01\x0b\x00\x01\x00", 5) + "\x01\x02\x03\x04\x05\x06\x07\x08" + kIds[kSecond] +
        "\x11\x12\x13\x14\x15\x16\x17\x18" + read_file(tmp_.path("wrapped2.bin")) +
        read_file(tmp_.path("check.bin")).substr(0, 4) + read_file(tmp_.path("cipher2.bin"));
    tmp_.write("made.bin", made);
    ASSERT_EQ(0, openssl({"dgst", "-engine", "gost", "-md_gost94", "-sign", sender_key, "-out",
                          tmp_.path("made.sig"), tmp_.path("made.bin")}))
        << read_file(log);
    // Appended after signing, since the signature covers the block without itself.
    made += read_file(tmp_.path("made.sig"));
    start("full", kSecond);
    Bytes plain;
    ASSERT_EQ(CRYPTO_OK, decrypt(Bytes(made.begin(), made.end()), kSender, &plain));
    EXPECT_EQ(kData, string(plain.begin(), plain.end()));
}

}  // namespace
