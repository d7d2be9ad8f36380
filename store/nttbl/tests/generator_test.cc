// The SQL generator: the DDL of both shipped template sets, the template rules, the script file
// without a database, and clearing the database at start-up.
#include <gtest/gtest.h>

#include "store/nttbl/tests/store_fixture.h"
#include "store/nttbl/tgen.h"

namespace {

// Drives the SQL generator through the table layer and compares its output with expected text. The
// configuration is edited as text before each start, so a test changes just the templates it is
// about. Script-only tests turn apply_to_db off; those that check DDL call tbl_create, shut the
// layer down with tbl_cleanup and then read out.sql. The clearing test works on a database
// instead, because it has to see a table exist and then be gone.
struct Setting {
    std::string section, key, value;
};

// ini with each setting's key set in its section (replaced where present, else added).
std::string with_settings(std::string ini, const std::vector<Setting>& settings) {
    // Settings apply in order, so a later entry for the same key replaces an earlier one. Each
    // section named must already stand in ini, since its position is used unchecked.
    for (const Setting& s : settings) {
        const size_t section = ini.find("[" + s.section + "]\n");
        const size_t next = ini.find("\n[", section + 1);
        // The leading newline keeps "c" from matching inside another key's name. The search starts
        // at the header, whose own newline lets the section's first key match too.
        const size_t key = ini.find("\n" + s.key + "=", section);
        const std::string line = s.key + "=" + s.value;
        // A match at or past next belongs to a later section and must stay untouched. In the last
        // section next is npos, so any match counts.
        if (key != std::string::npos && key < next)
            ini.replace(key + 1, ini.find('\n', key + 1) - key - 1, line);
        else
            ini.insert(ini.find('\n', section) + 1, line + "\n");
    }
    return ini;
}

class Generator : public StoreFixture {
  protected:
    // Starts the layer on the sample configuration with apply_to_db 0, a script file and the
    // settings.
    void start_script_only(const std::string& sample, std::vector<Setting> settings = {}) {
        // Added after the caller's settings, so these two values win over the same keys given by a
        // test.
        settings.push_back({"sqlgen/options", "apply_to_db", "0"});
        settings.push_back({"sqlgen/options", "script", path("out.sql")});
        start(with_settings(test_config_text(sample), settings));
    }
};

TEST_F(Generator, SampleTemplatesGiveTheExpectedDdl) {
    struct Case {
        const char* sample;
        const char* ddl;
    };
    // Both samples must give the same statements in the same order and differ in column types:
    // pgsql.ini turns the two key texts into varchar(31) but item_value into text, and adds a
    // collation to each.
    const Case cases[] = {
        {"sqlite.ini",
         "drop table if exists \"ReplReg\"\n"
         "create table \"ReplReg\" (\n"
         "    \"table_name\" text,\n"
         "    \"item_name\" text,\n"
         "    \"item_value\" text,\n"
         "    primary key (\"table_name\", \"item_name\"))\n"
         "drop table if exists \"Limit\"\n"
         "create table \"Limit\" (\n"
         "    \"id\" integer,\n"
         "    \"rev\" integer,\n"},
        {"pgsql.ini",
         "drop table if exists \"ReplReg\"\n"
         "create table \"ReplReg\" (\n"
         "    \"table_name\" varchar(31) collate \"C\",\n"
         "    \"item_name\" varchar(31) collate \"C\",\n"
         "    \"item_value\" text collate \"C\",\n"
         "    primary key (\"table_name\", \"item_name\"))\n"
         "drop table if exists \"Limit\"\n"
         "create table \"Limit\" (\n"
         "    \"id\" bigint,\n"
         "    \"rev\" bigint,\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sample);
        start_script_only(c.sample);
        EXPECT_RC_OK(tbl_create(&ReplReg_desc));
        EXPECT_RC_OK(tbl_create(&Limit_desc));
        // The layer is shut down before the script is read, and the next sample starts afresh.
        tbl_cleanup();
        const std::string script = read("out.sql");
        // Position 0 means that nothing may precede the first drop statement. The expected text
        // stops inside Limit's column list; the check below takes up its end and the index that
        // follows.
        EXPECT_EQ(0u, script.find(c.ddl)) << script;
        EXPECT_NE(std::string::npos,
                  script.find("    primary key (\"id\"))\n"
                              "create unique index \"Limit_IDX_REV\" on \"Limit\" (\"rev\")\n"));
    }
}

// The column templates build on each other: cols_first gives "id", cols_inside extends it to "id,
// rev" and so on, and cols_last puts the brackets around the whole list. The backslash sequences
// reach the generator as two characters each, and it turns them into a line break and four spaces.
TEST_F(Generator, TemplateRules) {
    // Keys given first win over the sample's.
    start_script_only("sqlite.ini", {{"sqlgen/table", "suffix", "try"},
                                     {"sqlgen/table", "create", "CREATE %tablename%%columns%%pk%"},
                                     {"sqlgen/table", "cols_first", "%col%"},
                                     {"sqlgen/table", "cols_inside", "%cols%, %col%"},
                                     {"sqlgen/table", "cols_last", "(%cols%)"},
                                     {"sqlgen/table", "column", "%colname%"},
                                     {"sqlgen/table", "primary_key", "\\n\\tPK %icols%"},
                                     {"sqlgen/index", "index", "IX %prefix%%indexname%\\nON %icols%"},
                                     {"sqlgen/index", "nonunique_name", "R_Section_D"}});
    EXPECT_RC_OK(tbl_create(&Firm_desc));  // skipped: no "try" suffix
    EXPECT_RC_OK(tbl_create(&Registry_desc));
    tbl_cleanup();
    const std::string script = read("out.sql");
    EXPECT_EQ(std::string::npos, script.find("Firm"));
    EXPECT_NE(std::string::npos,
              script.find("CREATE Registry(id, rev, section, item_name, item_value, area)\n"
                          "    PK \"id\"\n"));
    // %prefix% and %indexname% are joined with no separator of their own, hence
    // RegistryR_Section_D.
    EXPECT_NE(std::string::npos, script.find("IX RegistryR_Section_D\nON \"section\"\n"))
        << script;
}

TEST_F(Generator, FieldTypesAndTheirTemplates) {
    // The test's own generator, apart from the layer's. ReadConfig must wait until
    // start_script_only has loaded the changed settings.
    TTableGen gen;
    start_script_only("sqlite.ini", {{"sqlgen/types", "c", "C(%typen%)"},
                                     {"sqlgen/types", "c_long", "CL(%typen%)"},
                                     {"sqlgen/types", "o", "O(%size%)"},
                                     {"sqlgen/types", "o_long", "OL(%size%)"},
                                     {"sqlgen/types", "d", "D(%typen%,%typem%)"}});
    ASSERT_RC_OK(gen.ReadConfig());
    struct Case {
        field_desc fd;
        const char* type;
    };
    // The long template takes over above length 255: 255 gives O and 256 gives OL. %typen% is the
    // declared length and %size% the field's bytes, so a wide text of 255 gives 512. FIELD_W goes
    // through the c templates, and a 3-byte integer has no type, which gives an empty string.
    const Case cases[] = {
        {{"w", FIELD_W, 300, 0, 0, 301}, "CL(300)"},
        {{"c", FIELD_C, 255, 0, 0, 256}, "C(255)"},
        {{"o", FIELD_O, 255, 0, 0, 512}, "O(512)"},
        {{"o", FIELD_O, 256, 0, 0, 514}, "OL(514)"},
        {{"d", FIELD_D, 16, 5, 0, 8}, "D(16,5)"},
        {{"u", FIELD_U, 3, 0, 0, 3}, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.type, gen.ColumnType(&c.fd));
    // Every occurrence is replaced, and inserted text is not searched again; otherwise the second
    // call would never come to an end.
    EXPECT_EQ("a-a", tgen_replace("%x%-%x%", "%x%", "a"));
    EXPECT_EQ("%x%%x%", tgen_replace("%x%", "%x%", "%x%%x%"));
}

TEST_F(Generator, MissingTemplateFailsTheStart) {
    std::string ini = test_config_text("sqlite.ini");
    // Removes the whole line with its newline, so the key is absent rather than empty.
    ini.erase(ini.find("unique_index="), ini.find('\n', ini.find("unique_index=")) -
                                             ini.find("unique_index=") + 1);
    ini_cleanup();
    write("ds.ini", ini);
    ASSERT_RC_OK(ini_startup(path("ds.ini").c_str(), INI_QUIET));
    const std::string out = capture([&] { EXPECT_RC(ERR_NOT_FOUND, tbl_startup(0)); });
    EXPECT_NE(std::string::npos,
              out.find("tgen: cannot get key 'unique_index' from section 'sqlgen/index'\n"));
    EXPECT_NE(std::string::npos, out.find("tgen: cannot read config"));
}

TEST_F(Generator, WithoutDatabaseOpeningATableEndsTheProcess) {
    // This style runs the death test in a newly started process that repeats the test from its
    // beginning, instead of going on in a bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    start_script_only("sqlite.ini");
    // Creating a table succeeds here because it needs nothing but the script; opening one needs
    // the database.
    EXPECT_RC_OK(tbl_create(&Firm_desc));
    TTable* t = nullptr;
    EXPECT_EXIT((void)tbl_open(&t, &Firm_desc), ::testing::ExitedWithCode(13), "");
}

TEST_F(Generator, ClearDatabaseAtStart) {
    const std::string ini = store_ini();
    start(ini);
    open({&Firm_desc});
    for (TTable* t : tables_)
        EXPECT_RC_OK(tbl_close(t));
    // The tables are closed already, so the fixture's list must not keep their pointers.
    tables_.clear();
    tbl_cleanup();
    std::string clear = ini;
    clear.replace(clear.find("cleardb=0"), 9, "cleardb=1");
    // The statement is put directly below the section header; 15 is the header's length with its
    // newline.
    clear.replace(clear.find("[sqlgen/clear]\n"), 15, "[sqlgen/clear]\ndrop table \"Firm\"\n");
    start(clear);
    // The start was given cleardb=1, so finding 0 in the file shows that the setting was written
    // back and the next start will not clear again.
    EXPECT_NE(std::string::npos, read("ds.ini").find("cleardb=0"));
    TTable* t = nullptr;
    // The open must fail because the clearing statement dropped the table that the first run had
    // made.
    std::string out = capture([&] { EXPECT_RC(ERR_TBL_DB, tbl_open(&t, &Firm_desc)); });
    EXPECT_NE(std::string::npos, out.find("nttbl: error - cannot open table 'Firm'\n"));
}

}  // namespace
