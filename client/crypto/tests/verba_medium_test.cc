#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "client/crypto/verba_detail.h"
#include "client/crypto/verba_medium.h"
#include "platform/crypto/kit_format.h"
#include "testing/crypto_fixture.h"
#include "testing/small_disk.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using std::string;

const char kId[] = "000520000501";

class KitMedium : public CryptoTest {
  protected:
    void SetUp() override {
        CryptoTest::SetUp();
        fs::create_directory(tmp_.path("a"));
        fs::create_directory(tmp_.path("b"));
        verba_set_medium_folder('A', tmp_.path("a"));
        verba_set_medium_folder('b', tmp_.path("b"));
        ASSERT_EQ(CRYPTO_OK, verba_kit_load());
        ASSERT_EQ(CRYPTO_OK, verba_sign_init((keys_ + "/kit/participant").c_str(), ""));
    }
    void TearDown() override {
        verba_set_medium_folder('A', "");
        verba_set_medium_folder('B', "");
        CryptoTest::TearDown();
    }
    // "name:size" of each file under the folder, sorted.
    string listing(const string& folder) const {
        std::vector<string> files;
        for (const auto& e : fs::recursive_directory_iterator(folder))
            if (e.is_regular_file())
                files.push_back(fs::relative(e.path(), folder).string() + ":" +
                                std::to_string(e.file_size()));
        std::sort(files.begin(), files.end());
        string out;
        for (const string& f : files)
            out += f + " ";
        return out;
    }
    // Every file's content and every folder ("" after a name ending in "/") under the folder.
    std::map<string, string> contents(const string& folder) const {
        std::map<string, string> out;
        for (const auto& e : fs::recursive_directory_iterator(folder)) {
            string name = fs::relative(e.path(), folder).string();
            if (e.is_directory())
                out[name + "/"] = "";
            else
                out[name] = read_file(e.path().string());
        }
        return out;
    }

    TempDir tmp_{"verba-medium"};
};

TEST_F(KitMedium, GenerateLoadCheckFindUnload) {
    ASSERT_EQ(CRYPTO_OK, verba_generate_keys("a:", 3, kId, kit::kHashOid, true));
    // Every file of DB1 reaches DB2 and of HD1 reaches HD2 (a copy skipping the listing's first
    // entry would lose one); the key's working folder became HD1.
    EXPECT_EQ(
        "DB1/0005.pub:304 DB2/0005.pub:304 HD1/0005.hsg:1 HD1/0005.pub:304 "
        "HD1/000501.lfx:304 HD2/0005.hsg:1 HD2/0005.pub:304 HD2/000501.lfx:304 ",
        listing(tmp_.path("a")));
    EXPECT_EQ("p", read_file(tmp_.path("a/HD2/0005.hsg")));
    // Mode 2 without the hash OID writes only the 240-byte open key, over an earlier medium.
    ASSERT_EQ(CRYPTO_OK, verba_generate_keys("B:\\", 2, "000620000601", nullptr, false));
    EXPECT_EQ("DB1/0006.pub:240 DB2/0006.pub:240 HD1/0006.pub:240 HD2/0006.pub:240 ",
              listing(tmp_.path("b")));

    // Generation loaded the keys; an empty id unloads all, loading the medium brings one back.
    EXPECT_EQ(CRYPTO_OK, verba_key_loaded(kId, 'S'));
    ASSERT_EQ(CRYPTO_OK, verba_unload_key(true));
    EXPECT_EQ(KIT_KEY_NOT_LOADED, verba_key_loaded(kId, 'S'));
    EXPECT_EQ(KIT_KEY_NOT_LOADED, verba_key_loaded("000120000101", 'S'));
    ASSERT_EQ(CRYPTO_OK, verba_load_key(nullptr, nullptr));  // drive A
    EXPECT_EQ(CRYPTO_OK, verba_key_loaded(kId, 'S'));
    EXPECT_EQ(CRYPTO_OK, verba_key_loaded("0005200005", 'E'));
    // The medium's key signs, and its open key file checks the signature.
    const uint8_t data[] = "signed with a generated key";
    uint8_t sig[98];
    CVerba kit;
    ASSERT_EQ(CRYPTO_OK, kit.sign(kId, data, sizeof data, sig, 0, nullptr, nullptr));
    string open = read_file(tmp_.path("a/HD1/0005.pub"));
    EXPECT_EQ(CRYPTO_OK, kit.verify(open.data(), data, sizeof data, sig, 0, 98, 0, false));
    // Unloading the current key.
    ASSERT_EQ(CRYPTO_OK, verba_unload_key(false));
    EXPECT_EQ(KIT_KEY_NOT_LOADED, verba_key_loaded(kId, 'S'));

    // Key files by both name patterns, under the started key path.
    fs::copy(tmp_.path("a/HD1"), tmp_.path("a/200005"));
    struct Case {
        string key_path;
        string found;
    } cases[] = {
        {tmp_.path("a/HD1"), tmp_.path("a/HD1/000501.lfx")},
        {tmp_.path("a/"), tmp_.path("a/200005/000501.lfx")},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(CRYPTO_OK, verba_sign_init(c.key_path.c_str(), ""));
        string path;
        EXPECT_EQ(CRYPTO_OK, verba_find_key_file(kId, &path));
        EXPECT_EQ(c.found, path);
    }
}

// Secret keys and their folders end readable by their owner only, whatever was there before;
// open keys stay readable by all.
TEST_F(KitMedium, SecretKeysAreTheOwnersAlone) {
    const string a = tmp_.path("a");
    for (const char* folder : {"HD1", "HD2", "200005", "medium"}) {
        fs::create_directory(a + "/" + folder);
        fs::permissions(a + "/" + folder, fs::perms(0755));
        const string stale = tmp_.write(string("a/") + folder + "/000501.lfx", "stale");
        fs::permissions(stale, fs::perms(0644));
    }
    ASSERT_EQ(CRYPTO_OK, verba_generate_keys("a:", 3, kId, kit::kHashOid, false));
    gost::PKey key = gost::generate_key();
    ASSERT_TRUE(kitfmt::medium_write_key(a + "/medium", kId, key.get()));
    const struct {
        const char* path;
        unsigned mode;
    } cases[] = {
        {"HD1", 0700},          {"HD1/000501.lfx", 0600}, {"HD2", 0700},
        {"HD2/000501.lfx", 0600}, {"medium/000501.lfx", 0600}, {"HD1/0005.pub", 0644},
        {"medium/0005.pub", 0644},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.mode, static_cast<unsigned>(fs::status(a + "/" + c.path).permissions()))
            << c.path;
        EXPECT_NE("stale", read_file(a + "/" + c.path)) << c.path;
    }
}

// Generation on a full disk at every point where it can fail: with the disk filled but for 0, 1,
// 2, ... pages, each attempt that fails reports the short write and leaves the medium byte for
// byte as it was, no file empty or cut short; the first that succeeds leaves the new keys whole in
// HD1, HD2, DB1 and DB2.
TEST_F(KitMedium, FullDiskLeavesTheOldMedium) {
    carrow_testing::SmallDisk disk(tmp_.dir(), 1);
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    const string medium = disk.dir() + "/medium";
    verba_set_medium_folder('A', medium);
    // GenKeys itself, on a full disk, leaves no open key file cut short.
    fs::create_directory(medium);
    uint8_t secret_buffer[kit::kKeyBufferSizeHashOid], open_buffer[kit::kKeyBufferSizeHashOid];
    disk.fill();
    auto* gen = verba_entry<kit::GenKeys_t>(E_GenKeys);
    EXPECT_EQ(kit::kFile, gen(medium.c_str(), kit::kGenKindSignature, kId, secret_buffer,
                              open_buffer, sizeof secret_buffer, kit::kHashOid));
    disk.free();
    EXPECT_EQ("", listing(medium));

    const struct {
        const char* what;
        int old_mode;  // of the keys already on the medium; 0 for none
        int mode;
        bool marker;
        string hd1;  // HD1's files after the generation
    } cases[] = {
        {"old keys of mode 1, mode 3", 1, 3, true, "0005.hsg 0005.pub 000501.lfx "},
        {"old keys of mode 3, mode 3", 3, 3, true, "0005.hsg 0005.pub 000501.lfx "},
        {"old keys of mode 3, mode 1", 3, 1, false, "000501.lfx "},
        {"old keys of mode 3, mode 2", 3, 2, false, "0005.pub "},
        {"fresh medium, mode 1", 0, 1, false, "000501.lfx "},
        {"fresh medium, mode 3", 0, 3, true, "0005.hsg 0005.pub 000501.lfx "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(medium);
        fs::create_directory(medium);
        if (c.old_mode != 0) {
            ASSERT_EQ(CRYPTO_OK, verba_generate_keys("A:", c.old_mode, kId, kit::kHashOid, false));
        }
        const std::map<string, string> old = contents(medium);
        int pages = 0;
        crypto_result rc = VERBA_SHORT_WRITE;
        for (; pages < 32; ++pages) {
            disk.fill(pages * 4096);
            rc = verba_generate_keys("A:", c.mode, kId, kit::kHashOid, c.marker);
            disk.free();
            if (rc == CRYPTO_OK) break;
            ASSERT_EQ(VERBA_SHORT_WRITE, rc) << pages << " pages free";
            ASSERT_TRUE(old == contents(medium)) << pages << " pages free: " << listing(medium);
        }
        ASSERT_EQ(CRYPTO_OK, rc);
        EXPECT_LT(0, pages);  // the new files need room beside the old ones
        // The new keys, whole: the secret key is the open key's, each copy is its original.
        const std::map<string, string> now = contents(medium);
        string hd1;
        for (const auto& [name, bytes] : now) {
            if (name.back() == '/') continue;
            EXPECT_FALSE(bytes.empty()) << name;
            if (name.rfind("HD1/", 0) == 0) {
                hd1 += name.substr(4) + " ";
                EXPECT_EQ(bytes, now.at("HD2/" + name.substr(4))) << name;
            }
        }
        EXPECT_EQ(c.hd1, hd1);
        const string open = now.at("DB1/0005.pub");
        EXPECT_EQ(open, now.at("DB2/0005.pub"));
        if ((c.mode & 2) != 0) {
            EXPECT_EQ(open, now.at("HD1/0005.pub"));
        }
        if ((c.mode & 1) != 0) {
            string id;
            gost::PKey key;
            ASSERT_TRUE(kitfmt::secret_key_parse(now.at("HD1/000501.lfx"), &id, &key));
            EXPECT_EQ(kId, id);
            gost::Bytes made = kitfmt::open_key_make(key.get(), id, kit::kKeyBufferSizeHashOid);
            EXPECT_EQ(open, string(made.begin(), made.end()));
        }
        if (c.marker) {
            EXPECT_EQ("p", now.at("HD1/0005.hsg"));
        }
    }
}

TEST_F(KitMedium, BadInputChangesNothing) {
    string long_folder = tmp_.path(string(250, 'x'));
    string wild_folder = tmp_.path("w*");
    struct Case {
        const char* what;
        const char* drive;
        int mode;
        const char* id;
        const char* oid;
        crypto_result rc;
    } cases[] = {
        {"drive C", "C:", 3, kId, nullptr, KIT_NOT_DRIVE_AB},
        {"no colon", "A", 3, kId, nullptr, KIT_NOT_DRIVE_AB},
        {"a path", "A:\\keys", 3, kId, nullptr, KIT_NOT_DRIVE_AB},
        {"no drive", nullptr, 3, kId, nullptr, KIT_NOT_DRIVE_AB},
        {"short id", "A:", 3, "0005", nullptr, KIT_KEY_NOT_LOADED},
        {"id naming a path", "A:", 3, "00/../../x01", nullptr, KIT_KEY_NOT_LOADED},
        {"mode", "A:", 4, kId, nullptr, KIT_ERROR_BASE + kit::kBadArgument},
        {"hash OID", "A:", 3, kId, "1.2.3", KIT_ERROR_BASE + kit::kBadArgument},
        {"folder too long", "B:", 3, kId, nullptr, VERBA_BAD_PATH_NAME},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        verba_set_medium_folder('B', long_folder);
        EXPECT_EQ(c.rc, verba_generate_keys(c.drive, c.mode, c.id, c.oid, false));
        EXPECT_EQ("", listing(tmp_.path("a")));
    }
    fs::create_directory(wild_folder);
    verba_set_medium_folder('B', wild_folder);
    EXPECT_EQ(VERBA_COPY_WILDCARD, verba_generate_keys("B:", 3, kId, nullptr, false));
    EXPECT_EQ("", listing(wild_folder));
    verba_set_medium_folder('B', "");
    EXPECT_EQ(KIT_NOT_DRIVE_AB, verba_generate_keys("B:", 3, kId, nullptr, false));

    EXPECT_EQ(KIT_NOT_DRIVE_AB, verba_load_key("C:\\", nullptr));
    EXPECT_EQ(KIT_NOT_DRIVE_AB, verba_load_key("B:", nullptr));                  // no folder
    EXPECT_EQ(KIT_ERROR_BASE + kit::kKeyMedium, verba_load_key("A:", nullptr));  // empty medium
    EXPECT_EQ(KIT_KEY_NOT_LOADED, verba_key_loaded("999920000101", 'S'));
    EXPECT_EQ(KIT_KEY_NOT_LOADED, verba_key_loaded("0001", 'S'));
    EXPECT_EQ(KIT_KEY_NOT_LOADED, verba_key_loaded(nullptr, 'E'));
    string path = "unchanged";
    EXPECT_EQ(VERBA_NO_KEY_FILE, verba_find_key_file("999920000101", &path));
    EXPECT_EQ(KIT_KEY_NOT_LOADED, verba_find_key_file("../../etc/pa", &path));
    EXPECT_EQ("unchanged", path);
    EXPECT_EQ(CRYPTO_OK, verba_key_loaded("000120000101", 'S'));  // still loaded
}

// Groups of entries by version; within a group binding stops at the first missing entry.
TEST_F(KitMedium, EntryGroupsByVersion) {
    const VerbaEntry six[] = {E_OpenKeyCompromise,   E_CheckOpenKeyBuff, E_GetHash,
                              E_DuplicateHash,       E_SetHash,          E_EnumAlg,
                              E_ComputeCommonSecret, E_verba_key_gen,    E_verba_key_set,
                              E_verba_key_info,      E_verba_key_clear};
    struct Case {
        const char* variant;
        size_t six_bound;  // entries of the version 6 group bound, from its first
        bool gen_keys;
        crypto_result generate;
    } cases[] = {
        {"full", std::size(six), true, CRYPTO_OK},
        {"full60", std::size(six), false, KIT_NOT_AVAILABLE},  // GenKeys from 6.1 on
        {"noenum", 5, true, KIT_NOT_AVAILABLE},                // lacks EnumAlg
        {"sign5", 0, false, KIT_NOT_AVAILABLE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variant);
        use_kit(c.variant);
        ASSERT_EQ(CRYPTO_OK, verba_kit_load());
        for (size_t i = 0; i < std::size(six); ++i)
            EXPECT_EQ(i < c.six_bound, verba_kit_state().entries[six[i]] != nullptr) << i;
        EXPECT_EQ(c.gen_keys, verba_kit_state().entries[E_GenKeys] != nullptr);
        EXPECT_EQ(c.generate, verba_generate_keys("A:", 1, kId, nullptr, false));
    }
}

}  // namespace
