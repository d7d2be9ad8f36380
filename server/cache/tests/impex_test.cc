// The export and import file: exact bytes, refusal of damaged files, message limits, the field
// conversions with substitutions, initial values and the "u" flag, and round trips of every table.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>

#include "schema/tests/record_testing.h"
#include "server/cache/impex.h"
#include "server/cache/impex_detail.h"
#include "server/cache/tests/cache_env.h"
#include "server/cache/tests/impex_file.h"

namespace {

// Common ground for the tests below: each one opens its tables through this class, works inside
// the transaction that is left open, and passes files by bare name, which path() turns into the
// place they are kept.
class Impex : public CacheEnv {
  protected:
    // Starts the flat-file cache (no archive) with the extra INI text and opens descs.
    std::vector<CTBL*> open(const std::vector<const table_desc*>& descs,
                            const std::string& ini = "") {
        // The [cache] section comes first and the extra text follows it, so a caller may append
        // further cache keys or start sections of its own, such as [field_subst].
        start_ini("[cache]\nflat_file=1\n" + ini);
        std::vector<CTBL*> tables;
        start(descs, &tables);
        // Tests add, export and import records without beginning a transaction themselves; this
        // one stays open until TearDown rolls it back.
        EXPECT_RC_OK(ctbl_begintrans());
        return tables;
    }
    // The rollback has to come before the base class takes the cache down. Its result is dropped
    // because a failure here says nothing about the test.
    void TearDown() override {
        (void)ctbl_rollback();
        CacheEnv::TearDown();
    }
    // A file that can't be opened gives an empty vector, so a missing export shows up as a
    // mismatch with the expected bytes.
    FileBytes file_bytes(const std::string& name) const {
        std::ifstream in(path(name), std::ios::binary);
        return FileBytes(std::istreambuf_iterator<char>(in), {});
    }
    void put_file(const std::string& name, const FileBytes& bytes) const {
        // The stream is a temporary, so the file is flushed and closed by the end of this
        // statement and can be imported at once. An existing file is truncated first.
        std::ofstream(path(name), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    // The third argument of _impex picks the direction: 0 exports, 1 imports. A null list takes
    // all the open tables, a list of names takes those, and the word "ini" takes the choice from
    // the [export] or [import] section.
    core_result export_to(const std::string& name, const char* tables = nullptr) {
        return _impex(path(name).c_str(), tables, 0, nullptr);
    }
    // With the default empty flags a field that can't be converted fails the import; "u" lets the
    // import go on and leaves that field at its empty value.
    core_result import_from(const std::string& name, const char* flags = "",
                            const char* tables = nullptr) {
        return _impex(path(name).c_str(), tables, 1, flags);
    }
};

// The body of one ReplDeleted record without its length, which section() adds. For example, (1, 2)
// gives the eight bytes 01 00 00 00 02 00 00 00.
FileBytes repl_deleted(uint32_t id, uint32_t rev) {
    FileBytes r;
    put32(r, id);
    put32(r, rev);
    return r;
}

// The ReplReg record {"t", "i", "v"} as the file holds it.
FileBytes reg_record() {
    // Text is stored up to its ending zero and not padded to the column's length, so this record
    // takes 6 bytes although its columns allow 31, 31 and 4095 characters.
    FileBytes r;
    put_text(r, "t");
    put_text(r, "i");
    put_text(r, "v");
    return r;
}

// These must match the column names, types, lengths and order the engine writes, since whole files
// are compared byte for byte. The length of a 'c' column leaves out the ending zero.
const std::vector<FileColumn> kReplDeletedColumns = {{"id", 'u', 4, 0}, {"rev", 'u', 4, 0}};
const std::vector<FileColumn> kReplRegColumns = {
    {"table_name", 'c', 31, 0}, {"item_name", 'c', 31, 0}, {"item_value", 'c', 4095, 0}};

// 33 bytes are the 9 of the signature, five 4-byte header words (20) and a directory that is
// nothing but its 4-byte count of zero. Importing such a file is valid and does nothing to fail
// on.
TEST_F(Impex, EmptyExportIsHeaderAndDirectoryCount) {
    open({});
    ASSERT_RC_OK(export_to("empty"));
    const FileBytes bytes = file_bytes("empty");
    EXPECT_EQ(33u, bytes.size());
    EXPECT_EQ(export_file({}), bytes);
    EXPECT_RC_OK(import_from("empty"));
}

// ReplDeleted (A), a copy of it named "Bond_repl" (B) and ReplReg (C), as the engine opens them.
class ImpexThree : public Impex {
  protected:
    // Leaves A with two records, B empty and C with one, so that a single export covers sections
    // with several, no and text records.
    void SetUp() override {
        Impex::SetUp();
        // The copy is a member because the open table is given its address; a local would be gone
        // when SetUp returns.
        b_desc_ = ReplDeleted_desc;
        b_desc_.name = "Bond_repl";
        tables_ = open({&ReplDeleted_desc, &b_desc_, &ReplReg_desc});
        ASSERT_EQ(3u, tables_.size());
        // The higher id is added first on purpose: expected() lists id 1 before id 5, so the
        // export has to write in key order and not in order of arrival.
        ReplDeleted_rec a1 = {5, 6}, a2 = {1, 2};
        ASSERT_RC_OK(ctbl_add_rec(tables_[0], &a1));
        ASSERT_RC_OK(ctbl_add_rec(tables_[0], &a2));
        // Zeroing the whole record first leaves no stray bytes behind the short strings copied in
        // below.
        ReplReg_rec c = {};
        strcpy(c.table_name, "t");
        strcpy(c.item_name, "i");
        strcpy(c.item_value, "v");
        ASSERT_RC_OK(ctbl_add_rec(tables_[2], &c));
    }
    // The file SetUp's data must produce: sections in the order the tables were opened, and an
    // empty table still present with its header and end mark.
    static FileBytes expected() {
        return export_file({{"ReplDeleted", section("ReplDeleted", kReplDeletedColumns,
                                                    {repl_deleted(1, 2), repl_deleted(5, 6)})},
                            {"Bond_repl", section("Bond_repl", kReplDeletedColumns, {})},
                            {"ReplReg", section("ReplReg", kReplRegColumns, {reg_record()})}});
    }
    table_desc b_desc_;
    std::vector<CTBL*> tables_;
};

// The second list also mixes both separators, ';' and ',', with spaces and a tab around the names;
// these must not become part of a name.
TEST_F(ImpexThree, ExportWritesTheLayoutByteForByte) {
    ASSERT_RC_OK(export_to("three"));
    EXPECT_EQ(expected(), file_bytes("three"));
    // A list selects in its own order; unknown names are skipped.
    ASSERT_RC_OK(export_to("two", " ReplReg ;nope,\tReplDeleted"));
    const FileBytes two = file_bytes("two");
    const FileBytes reg = section("ReplReg", kReplRegColumns, {reg_record()});
    EXPECT_EQ(export_file({{"ReplReg", reg},
                           {"ReplDeleted", section("ReplDeleted", kReplDeletedColumns,
                                                   {repl_deleted(1, 2), repl_deleted(5, 6)})}}),
              two);
}

TEST_F(ImpexThree, IniSelectsByTableKeys) {
    // Only the settings are replaced; the tables opened in SetUp stay open with their records.
    // [export] turns the default off and adds one table, giving 1. [import] has no default key, so
    // tables not named there are included, giving 3 - 1 = 2.
    start_ini("[cache]\nflat_file=1\n[export]\ndefault=0\nReplReg=1\n[import]\nReplReg=0\n");
    std::string out = capture([&] { ASSERT_RC_OK(export_to("ini", "ini")); });
    EXPECT_NE(std::string::npos,
              out.find("Export: reading tableNames from ini file (1 tables included)\n"));
    EXPECT_EQ(export_file({{"ReplReg", section("ReplReg", kReplRegColumns, {reg_record()})}}),
              file_bytes("ini"));
    // [import] leaves out ReplReg: its extra record stays.
    ASSERT_RC_OK(export_to("three"));
    ReplReg_rec extra = {};
    strcpy(extra.table_name, "x");
    ASSERT_RC_OK(ctbl_add_rec(tables_[2], &extra));
    out = capture([&] { ASSERT_RC_OK(import_from("three", "", "ini")); });
    EXPECT_NE(std::string::npos,
              out.find("Import: reading tableNames from ini file (2 tables included)\n"));
    // Two records are the one from SetUp and the extra one. Had the section been imported, the
    // table would have been emptied and only the first would be back.
    EXPECT_EQ(2u, records<ReplReg_rec>(tables_[2]).size());
}

// Import replaces a table's contents and does not merge: the record with id 9 must vanish from A,
// whose section has records, and from B, whose section has none.
TEST_F(ImpexThree, ImportRestoresAndEmptiesFirst) {
    ASSERT_RC_OK(export_to("three"));
    ReplDeleted_rec extra = {9, 9};
    ASSERT_RC_OK(ctbl_add_rec(tables_[1], &extra));
    ASSERT_RC_OK(ctbl_add_rec(tables_[0], &extra));
    ASSERT_RC_OK(import_from("three"));
    EXPECT_EQ((std::vector<uint32_t>{1, 5}), ids(records<ReplDeleted_rec>(tables_[0])));
    EXPECT_TRUE(records<ReplDeleted_rec>(tables_[1]).empty());  // its section holds no record
    ASSERT_EQ(1u, records<ReplReg_rec>(tables_[2]).size());
    EXPECT_STREQ("v", records<ReplReg_rec>(tables_[2])[0].item_value);
}

// Walks through the whole file, so each region is tied to the check that must catch it: bytes 0 to
// 8 are the signature, 9 to 28 the header words with their own checksum, and from 29 on the body.
TEST_F(ImpexThree, OneChangedByteIsRefusedBeforeAnyTableChanges) {
    ASSERT_RC_OK(export_to("three"));
    const FileBytes good = file_bytes("three");
    for (size_t at = 0; at < good.size(); ++at) {
        FileBytes bad = good;
        // Flips a single bit. The checksum rotates and XORs, so one changed input bit always ends
        // as one changed bit of the result and can't cancel out; the test can demand a refusal at
        // each position.
        bad[at] ^= 0x40;
        put_file("bad", bad);
        // The order of the checks matters here: a changed body length or directory position must
        // be reported as a bad header, before either word is put to use.
        const char* text = at < 9    ? "IMPORT: wrong signature"
                           : at < 29 ? "IMPORT: wrong hdrCrc"
                                     : "IMPORT: wrong fileCrc";
        const std::string out = capture([&] { EXPECT_RC(ERR_DATA_FORMAT, import_from("bad")); });
        ASSERT_NE(std::string::npos, out.find(text)) << "byte " << at << ": " << out;
    }
    EXPECT_EQ(2u, records<ReplDeleted_rec>(tables_[0]).size());
}

// Both checksums are computed over the damaged body and are therefore right, so the refusal has to
// come from reading the directory itself.
TEST_F(ImpexThree, DamagedDirectoryIsRefused) {
    // A directory whose last message lacks the entry it must hold.
    FileBytes s = section("ReplDeleted", kReplDeletedColumns, {});
    FileBytes body = s;
    // The directory announces two entries. In a sound file the messages accumulate: the first
    // holds entry 1, the second entries 1 and 2. Here the same one-entry message is written twice.
    put32(body, 2);
    FileBytes one;
    // 29 is the position of the first section, directly after the 9 signature bytes and the 20
    // header bytes.
    put32(one, 29);
    put_text(one, "ReplDeleted");
    const FileBytes m = message(one);
    body.insert(body.end(), m.begin(), m.end());
    body.insert(body.end(), m.begin(), m.end());
    FileBytes file(IMPEX_TEST_SIGNATURE, IMPEX_TEST_SIGNATURE + 9);
    FileBytes words;
    put32(words, static_cast<uint32_t>(body.size()));
    put32(words, checksum(body.data(), body.size()));
    // The directory starts where the one section ends. Positions count from the start of the file,
    // hence the 29 on top of the section's size.
    put32(words, static_cast<uint32_t>(29 + s.size()));
    put32(words, 0);
    put32(words, checksum(words.data(), 16));
    file.insert(file.end(), words.begin(), words.end());
    file.insert(file.end(), body.begin(), body.end());
    put_file("dir", file);
    EXPECT_RC(ERR_DATA_FORMAT, import_from("dir"));
    EXPECT_EQ(2u, records<ReplDeleted_rec>(tables_[0]).size());
}

// A message body of exactly 1 MiB is accepted and one byte more is refused, so the limit itself is
// allowed.
TEST_F(ImpexThree, MessageSizeLimit) {
    for (uint32_t size : {1048576u, 1048577u}) {
        FileBytes rec;
        put_text(rec, "t");
        put_text(rec, "big");
        // The two short strings take 2 + 4 = 6 bytes and the ending zero takes 1, so 1048576 needs
        // 1048569 letters.
        put_text(rec, std::string(size - rec.size() - 1, 'x'));
        ASSERT_EQ(size, rec.size());
        put_file("big", export_file({{"ReplReg", section("ReplReg", kReplRegColumns, {rec})}}));
        const std::string out = capture(
            [&] { EXPECT_RC(size == 1048576u ? CORE_OK : ERR_DATA_FORMAT, import_from("big")); });
        if (size == 1048576u) {
            // The oversized text is cut to the field and not refused: of 1048569 letters 4095
            // stay. The single record also shows that the one from SetUp was removed first.
            const auto regs = records<ReplReg_rec>(tables_[2]);
            ASSERT_EQ(1u, regs.size());
            EXPECT_EQ(4095u, strlen(regs[0].item_value));
        } else {
            EXPECT_NE(std::string::npos, out.find("IMPORT: msg is too long 1048577"));
        }
    }
}

// Calls the export below the _impex level, because only there can the size bound be passed in. A
// file of exactly the bound succeeds; one byte less must fail with ERR_OVERFLOW.
TEST_F(ImpexThree, ExportRefusesAFileLongerThanItsPositionsCanHold) {
    ASSERT_RC_OK(export_to("three"));
    const auto size = static_cast<uint32_t>(file_bytes("three").size());
    // The real bound is 4 GiB - 1; the same check with a small bound.
    const struct {
        uint32_t max_size;
        core_result rc;
    } cases[] = {{size, CORE_OK}, {size - 1, ERR_OVERFLOW}, {40, ERR_OVERFLOW}, {0, ERR_OVERFLOW}};
    for (const auto& c : cases) {
        // tmpfile() gives an unnamed file that disappears when the pointer closes it, so the cases
        // leave nothing behind.
        std::unique_ptr<FILE, decltype(&fclose)> f(tmpfile(), &fclose);
        ASSERT_NE(nullptr, f);
        const std::string out =
            capture([&] { EXPECT_RC(c.rc, impex_export(f.get(), tables_, c.max_size)); });
        // The file must not run past its bound even when the export fails. The 29 bytes of the
        // header are tolerated under the smaller bound 0, hence the maximum of the two.
        EXPECT_LE(ftell(f.get()), std::max<long>(c.max_size, 29)) << c.max_size;
        if (c.rc != CORE_OK) {
            EXPECT_NE(std::string::npos, out.find("EXPORT: the file would be longer than " +
                                                  std::to_string(c.max_size) + " bytes"))
                << out;
        }
    }
}

// A failed export must leave the old file as it was, and neither failure nor success may leave an
// extra file in the directory.
TEST_F(Impex, ExportReplacesTheFileOnlyWhenComplete) {
    open({&Bond_desc});
    put_file("save", {1, 2, 3});
    const auto files_here = [&] {
        const auto it = std::filesystem::directory_iterator(path(""));
        return std::distance(begin(it), end(it));
    };
    // Counted after "save" exists, so replacing that file keeps the number the same and a leftover
    // temporary raises it by one.
    const auto files = files_here();
    {
        // Files may not grow past 16 bytes: the new file fails part way.
        rlimit old_limit;
        ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &old_limit));
        // Passing the file size limit raises SIGXFSZ, which ends the process by default. With the
        // signal ignored the write fails with EFBIG instead, and the export can report it.
        const sighandler_t old_handler = signal(SIGXFSZ, SIG_IGN);
        rlimit limit = old_limit;
        // Only the soft limit is lowered, so the process may raise it again afterwards. At 16
        // bytes not even the 29-byte header fits.
        limit.rlim_cur = 16;
        ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &limit));
        const core_result rc = export_to("save");
        // The limit and the handler are put back before the result is checked, so that later
        // writes of the test program, its own output included, are not cut off.
        setrlimit(RLIMIT_FSIZE, &old_limit);
        signal(SIGXFSZ, old_handler);
        EXPECT_RC(ERR_ERRNO_BASE + EFBIG, rc);
    }
    EXPECT_EQ((FileBytes{1, 2, 3}), file_bytes("save"));
    EXPECT_EQ(files, files_here()) << "no temporary file is left behind";
    ASSERT_RC_OK(export_to("save"));
    const FileBytes saved = file_bytes("save");
    // Guards the next line, which reads nine bytes from the start of the file.
    ASSERT_LE(9u, saved.size());
    EXPECT_EQ(std::string(IMPEX_TEST_SIGNATURE), std::string(saved.begin(), saved.begin() + 9));
    EXPECT_EQ(files, files_here()) << "no temporary file is left behind";
    EXPECT_RC(ERR_INVALID_PARAM, _impex("", nullptr, 0, nullptr));
    EXPECT_RC(ERR_ERRNO_BASE + ENOENT, import_from("missing"));
}

// One file column into one Firm or Quote field, with id and rev columns around it.
struct Conversion {
    const table_desc* table;
    struct {
        const char* name;  // "p": the field's name
        char type;
        uint32_t len;
        uint32_t scale;
    } column;
    FileBytes value;
    const char* field;
    FileBytes expected;  // the field's bytes (as many as given)
    core_result rc;
};

FileBytes text(const std::string& t) {
    FileBytes b(t.begin(), t.end());
    b.push_back(0);
    return b;
}
// In these cases the marker leads the text of an 'o' column in the file, while the field's
// expected bytes go without it. The text ends with a two-byte zero.
FileBytes wide(const std::u16string& t, bool marker = true) {
    FileBytes b;
    if (marker) put_bytes(b, u"\xFFFE", 2);
    for (char16_t u : t)
        put_bytes(b, &u, 2);
    b.push_back(0);
    b.push_back(0);
    return b;
}
// v little-endian in n bytes: its low bytes, then zeros.
FileBytes le(uint32_t v, size_t n) {
    FileBytes b(n);
    for (size_t i = 0; i < n && i < sizeof v; ++i)
        b[i] = static_cast<uint8_t>(v >> (8 * i));
    return b;
}

TEST_F(Impex, ConvertsEachFileColumnType) {
    const DATETIME dt = {2024, 3, 5, 10, 20, 30, 40};
    FileBytes dt_bytes;
    put_bytes(dt_bytes, &dt, 8);
    // Decimals are packed two digits to a byte and realigned to the field's scale. Type 'd' 10.2
    // with bytes 00 00 00 12 34 is 12.34; the price field keeps five decimals, so it holds the
    // digits 1234000 as 01 23 40 00 at its end. Type 's' marks a negative number with 0x80 in its
    // first byte, so 80 12 is -12 and becomes 1200000 behind the same mark. Integers going to a
    // narrower field keep their low byte: 0x01020304 gives 0x04.
    const Conversion cases[] = {
        {&Firm_desc, {"name", 'c', 10, 0}, text("ABCDEFGHIJ"), "name", text("ABCDEFG"), CORE_OK},
        {&Firm_desc, {"p", 'i', 1, 0}, {0xFB}, "name", text("-5"), CORE_OK},
        {&Firm_desc, {"p", 'i', 2, 0}, le(0xFED4, 2), "phone", text("-300"), CORE_OK},
        {&Firm_desc, {"p", 'u', 4, 0}, le(4000000000u, 4), "phone", text("4000000000"), CORE_OK},
        {&Firm_desc, {"p", 'u', 4, 0}, le(0x01020304, 4), "trade_on_off", {0x04}, CORE_OK},
        {&Firm_desc, {"p", 'i', 1, 0}, {0xFF}, "trade_on_off", {0xFF}, CORE_OK},
        {&Firm_desc,
         {"p", 'c', 9, 0},
         text("\xCF\xF0\xE8"),
         "full_name",
         wide(u"При", false),
         CORE_OK},
        {&Firm_desc, {"p", 'o', 9, 0}, wide(u"Aé"), "phone", text("A?"), CORE_OK},
        {&Firm_desc, {"p", 'o', 9, 0}, wide(u"Hi"), "city", wide(u"Hi", false), CORE_OK},
        {&Firm_desc, {"p", 'c', 3, 0}, text("X"), "deleted", {'X'}, CORE_OK},
        {&Firm_desc, {"p", 'w', 3, 0}, text(""), "deleted", {' '}, CORE_OK},
        {&Firm_desc, {"p", 'a', 0, 0}, {'Q'}, "name", text("Q"), CORE_OK},
        {&Firm_desc, {"p", 't', 0, 0}, dt_bytes, "create_moment", dt_bytes, CORE_OK},
        {&Quote_desc,
         {"p", 'd', 10, 2},
         {0, 0, 0, 0x12, 0x34},
         "price",
         {0, 0, 0, 0, 0x01, 0x23, 0x40, 0},
         CORE_OK},
        {&Quote_desc,
         {"p", 's', 4, 0},
         {0x80, 0x12},
         "yield",
         {0x80, 0, 0, 0, 0x01, 0x20, 0, 0},
         CORE_OK},
        // Pairs without conversion: the field keeps its empty value; the code names map entry 2.
        {&Firm_desc, {"p", 'c', 3, 0}, text("XY"), "deleted", {' '}, err_invalid_field(2)},
        {&Firm_desc, {"p", 't', 0, 0}, dt_bytes, "name", text(""), err_invalid_field(2)},
        {&Quote_desc, {"p", 'd', 4, 0}, {0x12, 0x34}, "issueID", le(0, 4), err_invalid_field(2)},
        {&Firm_desc, {"p", 'u', 3, 0}, le(7, 3), "trade_on_off", {0}, err_invalid_field(2)},
        {&Quote_desc, {"p", 'd', 0, 0}, {}, "price", FileBytes(8, 0), err_invalid_field(2)},
        {&Quote_desc, {"p", 'd', 2, 0}, {0xAB}, "price", FileBytes(8, 0), err_invalid_field(2)},
    };
    // The order matters: the lookup below takes position 0 for Firm and 1 for Quote.
    open({&Firm_desc, &Quote_desc});
    for (const Conversion& c : cases) {
        SCOPED_TRACE(std::string(c.column.name) + " " + c.column.type + " -> " + c.field);
        FileColumn col{c.column.name, c.column.type, c.column.len, c.column.scale};
        if (col.name == "p") col.name = c.field;
        // Each record starts with id 1 and rev 1, so the tested column is entry 2 counted from 0,
        // the number the error codes carry.
        FileBytes rec = le(1, 4);
        put32(rec, 1);
        rec.insert(rec.end(), c.value.begin(), c.value.end());
        put_file("conv",
                 export_file({{c.table->name,
                               section(c.table->name, {{"id", 'u', 4, 0}, {"rev", 'u', 4, 0}, col},
                                       {rec})}}));
        const std::string out = capture([&] { EXPECT_RC(CORE_OK, import_from("conv", "u")); });
        if (c.rc != CORE_OK) {
            EXPECT_NE(std::string::npos, out.find("IMPORT load_field from ")) << out;
            // The failing import has already emptied the table and doesn't store the record, so a
            // third import with "u" brings it back for the check below.
            capture([&] { EXPECT_RC(c.rc, import_from("conv")); });
            capture([&] { ASSERT_RC_OK(import_from("conv", "u")); });
        }
        // The record is found by its first index, so the id is set at the start of the buffer
        // before the call, which then fills in the rest.
        std::vector<uint8_t> got(c.table->rec_size);
        const uint32_t id = 1;
        memcpy(got.data(), &id, sizeof id);
        int32_t found = 0;
        CTBL* t = ctbl_table_at(c.table == &Firm_desc ? 0 : 1);
        ASSERT_RC_OK(ctbl_get_rec(t, 0, got.data(), &found));
        ASSERT_EQ(1, found);
        const field_desc* f = c.table->fields;
        // The search has no end check: a case must name a field its table really has.
        while (strcmp(f->name, c.field) != 0)
            ++f;
        EXPECT_EQ(c.expected,
                  FileBytes(got.begin() + f->offset, got.begin() + f->offset + c.expected.size()));
    }
}

TEST_F(Impex, MapsRenamedDroppedAndNewColumns) {
    // The two sections are keyed differently: [field_subst] by the old table name from the
    // section's header, [field_init] by the present table's name.
    std::vector<CTBL*> t = open({&Firm_desc},
                                "[field_subst]\nOldFirm.old_name=name\n"
                                "[field_init]\nFirm.phone=12345\n");
    // The values follow the column list of the section below: id, rev, old_name, gone, deleted.
    // The text "dropped" belongs to a column Firm lacks, so it must be read past.
    auto rec = [](uint32_t id, const char* name, const char* deleted) {
        FileBytes r;
        put32(r, id);
        put32(r, id);
        put_text(r, name);
        put_text(r, "dropped");
        put_text(r, deleted);
        return r;
    };
    const FileBytes s = section("OldFirm",
                                {{"id", 'u', 4, 0},
                                 {"rev", 'u', 4, 0},
                                 {"old_name", 'c', 7, 0},
                                 {"gone", 'w', 10, 0},
                                 {"deleted", 'c', 3, 0}},
                                {rec(1, "N1", "Y"), rec(2, "N2", "ZZ"), rec(3, "N3", "W")});
    // The section is filed under the table's name; its header names the old table.
    put_file("old", export_file({{"Firm", s}}));

    // "ZZ" doesn't fit the one-character field "deleted", which is column 4 counted from 0. The
    // import stops at that record: id 1 stays stored, and id 3 is never reached.
    std::string out = capture([&] { EXPECT_RC(err_invalid_field(4), import_from("old")); });
    EXPECT_NE(std::string::npos,
              out.find("import: substituting the new field name for the old field "
                       "OldFirm.old_name\n"));
    EXPECT_NE(std::string::npos, out.find("import: using default value '12345' for the field "
                                          "Firm.phone\n"));
    EXPECT_NE(std::string::npos,
              out.find("IMPORT load_field from OldFirm.deleted to Firm.deleted"));
    EXPECT_EQ(std::vector<uint32_t>{1}, ids(records<Firm_rec>(t[0])));

    // With "u" all three records arrive. The second has a blank for "ZZ", and fields with neither
    // a file column nor an initial value, such as modified and city, get their empty value.
    capture([&] { ASSERT_RC_OK(import_from("old", "u")); });
    const auto firms = records<Firm_rec>(t[0]);
    ASSERT_EQ(3u, firms.size());
    EXPECT_STREQ("N1", firms[0].name);
    EXPECT_STREQ("12345", firms[0].phone);
    EXPECT_EQ('Y', firms[0].deleted);
    EXPECT_EQ(' ', firms[1].deleted);
    EXPECT_EQ(' ', firms[1].modified);
    EXPECT_EQ(0, firms[1].city[0]);
}

// A column's bytes must be skipped correctly even when its value can't be used, or the following
// name would be read from the wrong place. The size is half the digits, rounded up: 70 gives 35
// bytes and 5 gives 3.
TEST_F(Impex, AnUnusableDecimalColumnIsReadPastItsBytes) {
    std::vector<CTBL*> t = open({&Firm_desc});
    const struct {
        FileColumn column;  // between rev and name; "gone" is a column the table lacks
        size_t bytes;
        core_result rc;  // without the "u" flag
    } cases[] = {
        {{"gone", 'd', 70, 0}, 35, err_invalid_field(2)},
        {{"gone", 's', 4, 4}, 2, err_invalid_field(2)},
        {{"phone", 'd', 5, 9}, 3, err_invalid_field(2)},
        {{"gone", 'd', 4, 1}, 2, CORE_OK},
    };
    // The last case is the counterpart of the first two: a column the table lacks is no error by
    // itself, only an unusable decimal description makes it one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.column.name + " " + c.column.type + std::to_string(c.column.len) + "." +
                     std::to_string(c.column.scale));
        FileBytes rec = le(1, 4);
        put32(rec, 1);
        rec.insert(rec.end(), c.bytes, 0x11);
        put_text(rec, "After");
        put_file(
            "dec",
            export_file(
                {{"Firm",
                  section("Firm",
                          {{"id", 'u', 4, 0}, {"rev", 'u', 4, 0}, c.column, {"name", 'c', 10, 0}},
                          {rec})}}));
        capture([&] { EXPECT_RC(c.rc, import_from("dec")); });
        capture([&] { ASSERT_RC_OK(import_from("dec", "u")); });
        const auto firms = records<Firm_rec>(t[0]);
        ASSERT_EQ(1u, firms.size());
        EXPECT_STREQ("After", firms[0].name) << "the next column is read from its place";
    }
}

// A failure in one table doesn't keep the next from being imported: Firm fails on "XY",
// ReplDeleted still receives its record, and the code returned is Firm's.
TEST_F(Impex, ResultKeepsTheFirstFailingTable) {
    std::vector<CTBL*> t = open({&Firm_desc, &ReplDeleted_desc});
    FileBytes bad;
    put32(bad, 1);
    put32(bad, 1);
    put_text(bad, "XY");
    put_file(
        "two",
        export_file(
            {{"Firm",
              section("Firm", {{"id", 'u', 4, 0}, {"rev", 'u', 4, 0}, {"deleted", 'c', 3, 0}},
                      {bad})},
             {"ReplDeleted", section("ReplDeleted", kReplDeletedColumns, {repl_deleted(3, 4)})}}));
    capture([&] { EXPECT_RC(err_invalid_field(2), import_from("two")); });
    EXPECT_EQ(std::vector<uint32_t>{3}, ids(records<ReplDeleted_rec>(t[1])));
}

TEST_F(Impex, EveryTableRoundTripsToIdenticalBytes) {
    std::vector<const table_desc*> descs;
    // The table list ends with an entry whose desc is null.
    for (const table_list_entry* e = table_list; e->desc; ++e)
        descs.push_back(e->desc);
    ASSERT_EQ(26u, descs.size());
    std::vector<CTBL*> tables = open(descs);
    std::mt19937 rng(11);
    for (CTBL* t : tables) {
        const table_desc& d = *ctbl_get_desc(t);
        Record rec(d);
        for (uint32_t id = 1; id <= 20; ++id) {
            core_result rc;
            do {
                fill_random(d, rec.get(), rng);
                // The first two 4-byte fields, id and rev, are overwritten after the random fill,
                // so ids run from 1 to 20 without repeats and only a secondary key can clash.
                memcpy(rec.data(), &id, 4);
                memcpy(rec.data() + 4, &id, 4);
                rc = ctbl_add_rec(t, rec.get());
            } while (rc == ERR_TBL_DB);  // a random secondary key already taken
            ASSERT_RC_OK(rc);
        }
    }
    ASSERT_RC_OK(export_to("all"));
    const FileBytes first = file_bytes("all");
    // Emptying the tables first makes sure that the second export can draw only on what the import
    // brought back.
    for (CTBL* t : tables)
        ASSERT_RC_OK(ctbl_truncate(t));
    ASSERT_RC_OK(import_from("all"));
    for (CTBL* t : tables)
        EXPECT_EQ(20, t->rec_count) << ctbl_get_desc(t)->name;
    ASSERT_RC_OK(export_to("again"));
    // Compared with == inside EXPECT_TRUE, so a mismatch reports a plain false and not a dump of
    // both files.
    EXPECT_TRUE(first == file_bytes("again"));
}

// The 26 tables in one cache mode with random rows, exported, emptied, imported and exported
// again: the store keeps every byte (run against each store).
class ImpexStore : public Impex {
  protected:
    // Doesn't use open(), which turns on the flat-file cache; here the INI text gives each table
    // the mode under test. The transactions are therefore begun and ended by hand.
    void round_trip(int mode) {
        std::vector<const table_desc*> descs;
        std::string ini = "[cache]\n";
        for (const table_list_entry* e = table_list; e->desc; ++e) {
            descs.push_back(e->desc);
            ini += std::string(e->desc->name) + "=" + std::to_string(mode) + "\n";
        }
        start_ini(ini);
        std::vector<CTBL*> tables;
        start(descs, &tables);
        ASSERT_EQ(26u, tables.size());
        std::mt19937 rng(13);
        ASSERT_RC_OK(ctbl_begintrans());
        for (CTBL* t : tables) {
            const table_desc& d = *ctbl_get_desc(t);
            Record rec(d);
            for (uint32_t id = 1; id <= 20; ++id) {
                core_result rc;
                do {
                    fill_random(d, rec.get(), rng);
                    memcpy(rec.data(), &id, 4);
                    memcpy(rec.data() + 4, &id, 4);
                    rc = ctbl_add_rec(t, rec.get());
                } while (rc == ERR_TBL_DB);  // a random secondary key already taken
                ASSERT_RC_OK(rc);
            }
        }
        // Committing here and again after the truncation and the import carries each stage through
        // the store, where a single transaction would join them into one step.
        ASSERT_RC_OK(ctbl_commit());
        ASSERT_RC_OK(ctbl_begintrans());
        ASSERT_RC_OK(export_to("all"));
        for (CTBL* t : tables)
            ASSERT_RC_OK(ctbl_truncate(t));
        ASSERT_RC_OK(ctbl_commit());
        ASSERT_RC_OK(ctbl_begintrans());
        ASSERT_RC_OK(import_from("all"));
        ASSERT_RC_OK(ctbl_commit());
        ASSERT_RC_OK(ctbl_begintrans());
        ASSERT_RC_OK(export_to("again"));
        EXPECT_TRUE(file_bytes("all") == file_bytes("again"));
        // The cached rows are copied while the transaction is still open; after the commit they
        // serve as the model for the rows read from the store.
        std::vector<std::vector<Bytes>> cached;
        for (CTBL* t : tables)
            cached.push_back(records_of(t));
        ASSERT_RC_OK(ctbl_commit());
        // The store holds what the cache holds, column for column.
        for (size_t i = 0; i < tables.size(); ++i) {
            const table_desc& d = *ctbl_get_desc(tables[i]);
            const auto rows = test_store_rows(&d);
            // Has to hold before the rows are compared in pairs, as the loop below indexes both
            // lists with the same number. Both must also be in the same order.
            ASSERT_EQ(cached[i].size(), rows.size()) << d.name;
            for (size_t r = 0; r < rows.size(); ++r)
                expect_same_columns(d, cached[i][r].data(), rows[r].data());
        }
        ASSERT_RC_OK(ctbl_begintrans());  // for the fixture's rollback
    }
    // The records of a table by its first index, as the cache gives them.
    static std::vector<Bytes> records_of(CTBL* t) {
        struct Context {
            std::vector<Bytes> rows;
            uint32_t size;
        } context{{}, ctbl_get_desc(t)->rec_size};
        // The lambda captures nothing, so it can be passed as a plain callback; the row list and
        // record size reach it through the context pointer. Each record is copied, so the result
        // doesn't depend on the cache's memory.
        auto collect = [](int32_t, const void* rec, void* c) {
            auto* ctx = static_cast<Context*>(c);
            const auto* bytes = static_cast<const uint8_t*>(rec);
            ctx->rows.emplace_back(bytes, bytes + ctx->size);
            return 1;
        };
        EXPECT_RC_OK(ctbl_enum_recs(t, 0, nullptr, nullptr, 0, collect, &context));
        return context.rows;
    }
};

// The two modes are separate tests, so each starts from a fresh fixture and a failure names the
// mode it happened in.
TEST_F(ImpexStore, EveryTableRoundTripsThroughTheStoreInMode0) {
    round_trip(0);
}

TEST_F(ImpexStore, EveryTableRoundTripsThroughTheStoreInMode2) {
    round_trip(2);
}

}  // namespace
