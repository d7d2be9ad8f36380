/*
 * Turns the MERIDEL_TEST_STORE variable into a backend, INI text and connection strings for tests.
 * The variable is read again on every call, so nothing here caches the choice. For the SQL stores
 * the sample INI's connect line is taken out, merged attribute by attribute with the test's own,
 * and put back. Schemas made on the way are listed in g_schemas until test_store_reset drops them.
 */
#include "testing/store_env.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#include "store/memstore/memstore.h"
#include "store/nttbl/nttbl.h"
#include "store/xdb/xstmt.h"
#include "testing/text_file.h"

namespace {

// Numbers both SQLite files and schemas. It is never set back, not even by test_store_reset, so a
// name is not used twice within one process.
int g_counter = 0;
std::vector<std::string> g_schemas;

using carrow_testing::read_file;

// The sample file with its [database] connect line replaced.
// The sample's [cache] section is left out: a test chooses its tables' cache modes itself.
std::string with_connect(const std::string& sample, const std::string& connect) {
    std::istringstream in(sample);
    std::string line, out;
    bool cache = false;
    while (std::getline(in, line)) {
        // Each section header sets the flag anew: "[cache]" starts the skipping, and the next line
        // that begins with '[' ends it.
        if (line.rfind('[', 0) == 0) cache = line.rfind("[cache]", 0) == 0;
        if (!cache) out += (line.rfind("connect=", 0) == 0 ? "connect=" + connect : line) + "\n";
    }
    return out;
}

// Runs SQL texts on the cluster's maintenance connection.
void pgsql_run(const std::vector<std::string>& texts) {
    test_sql_run(test_pgsql_connect(), texts);
}

}  // namespace

void test_sql_run(const std::string& connect, const std::vector<std::string>& texts) {
    XDB db;
    db.Open(connect.c_str(), XDB_OPEN_SKIP_READ_ONLY_CHECK);
    for (const std::string& text : texts) {
        // Each text gets a statement of its own, run in the order given; an exception from one
        // leaves the later texts unrun.
        XStmt stmt(&db);
        stmt.SetSQL(text.c_str());
        stmt.Execute(false);
    }
}

TestStore test_store_kind() {
    const char* name = getenv("MERIDEL_TEST_STORE");
    if (name && strcmp(name, "sqlite") == 0) return TestStore::sqlite;
    // The prefix needs its colon: a bare "pgsql", like any other unknown value, falls through to
    // the memory store.
    if (name && strncmp(name, "pgsql:", 6) == 0) return TestStore::pgsql;
    return TestStore::memory;
}

const tbl_services* test_store_install() {
    return tbl_install(test_store_kind() == TestStore::memory ? memstore_services()
                                                               : nttbl_services());
}

std::string test_config_text(const std::string& name) {
    return read_file(std::string(MERIDEL_SOURCE_PATH) + "/config/" + name);
}

std::string test_pgsql_connect() {
    const char* store = getenv("MERIDEL_TEST_STORE");
    if (!store || strncmp(store, "pgsql:", 6) != 0) return "";
    std::string text = read_file(store + 6);
    // Callers append ";" and more attributes to this text, so a line end left here would become
    // part of the last attribute's value.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

namespace {

// The sample's connection string with the attributes of over replaced or added.
std::string merge_connect(const std::string& sample, const std::string& over) {
    // A vector and not a map, so that attributes keep the order in which they first appear, the
    // sample's first.
    std::vector<std::pair<std::string, std::string>> attrs;
    for (const std::string* text : {&sample, &over}) {
        // Attributes end at ';' outside braces.
        std::vector<std::string> parts(1);
        int depth = 0;
        for (char c : *text) {
            // Semicolons inside braces belong to the value: "A=1;ConnSettings={x;y}" gives two
            // parts, not three.
            depth += c == '{' ? 1 : c == '}' ? -1 : 0;
            if (c == ';' && depth == 0)
                parts.emplace_back();
            else
                parts.back() += c;
        }
        for (const std::string& attr : parts) {
            // Only the first '=' separates, so a value may contain more of them. A part without
            // one, such as the empty part after a trailing ';', is dropped.
            const size_t eq = attr.find('=');
            if (eq == std::string::npos) continue;
            const std::string key = attr.substr(0, eq), value = attr.substr(eq + 1);
            // Keys match without regard to case, and a replaced value keeps the sample's spelling
            // and place: "Driver=X;Database=a" with "database=b" gives "Driver=X;Database=b".
            auto it = std::find_if(attrs.begin(), attrs.end(),
                                   [&](const auto& a) { return strcasecmp(a.first.c_str(), key.c_str()) == 0; });
            if (it == attrs.end())
                attrs.emplace_back(key, value);
            else
                it->second = value;
        }
    }
    std::string out;
    for (const auto& [key, value] : attrs)
        out += (out.empty() ? "" : ";") + key + "=" + value;
    return out;
}

// The connect line of a sample configuration.
std::string sample_connect(const std::string& sample) {
    return carrow_testing::ini_value(sample, "connect");
}

}  // namespace

std::string test_pgsql_connect_to(const std::string& cluster, const std::string& settings) {
    // The sample's connection settings, then the given ones.
    const std::string sample = sample_connect(test_config_text("pgsql.ini"));
    std::string own;
    // merge_connect replaces a whole attribute, so the sample's own settings are copied out first
    // and put before the new ones: "{set a}" with "set b" becomes "{set a;set b}". The 14 is the
    // length of "ConnSettings={".
    const size_t at = sample.find("ConnSettings={");
    if (at != std::string::npos)
        own = sample.substr(at + 14, sample.find('}', at) - at - 14) + ";";
    return merge_connect(sample, cluster + ";ConnSettings={" + own + settings + "}");
}

std::string test_pgsql_new_schema() {
    // The process id keeps test programs that share a cluster apart, and the leading letter lets
    // the name stand unquoted in SQL: process 4321 starts with "t4321_1".
    const std::string schema =
        "t" + std::to_string(getpid()) + "_" + std::to_string(++g_counter);
    pgsql_run({"create schema " + schema});
    // Listed only once the create has succeeded, so a failed one leaves nothing to drop.
    g_schemas.push_back(schema);
    return test_pgsql_connect_to(test_pgsql_connect(), "set search_path to " + schema);
}

std::string test_store_ini(const std::string& dir) {
    switch (test_store_kind()) {
        case TestStore::memory:
            return "";
        case TestStore::sqlite: {
            const std::string file = dir + "/store" + std::to_string(++g_counter) + ".db";
            const std::string sample = test_config_text("sqlite.ini");
            return with_connect(sample, merge_connect(sample_connect(sample), "Database=" + file));
        }
        case TestStore::pgsql:
            return with_connect(test_config_text("pgsql.ini"), test_pgsql_new_schema());
    }
    return "";
}

void test_store_reset() {
    if (test_store_kind() == TestStore::memory) memstore_reset_for_test();
    // SQLite needs no step here: its files stay in the test's directory, and the next
    // test_store_ini names a new one.
    if (test_store_kind() != TestStore::pgsql || g_schemas.empty()) return;
    std::vector<std::string> drops;
    for (const std::string& s : g_schemas)
        drops.push_back("drop schema if exists " + s + " cascade");
    // Emptied before the drops run, so an exception from them does not leave the same names for
    // the next reset.
    g_schemas.clear();
    pgsql_run(drops);
}

std::vector<std::vector<uint8_t>> test_store_rows(const table_desc* desc) {
    if (test_store_kind() == TestStore::memory) return memstore_rows_for_test(desc->name);
    std::vector<std::vector<uint8_t>> rows;
    // Taken directly and not from the installed services, so a recorder in front of the backend
    // does not see these calls.
    const tbl_services* store = nttbl_services();
    TTable* t = nullptr;
    EXPECT_EQ(0u, store->open(&t, desc));
    if (!t) return rows;
    EXPECT_EQ(0u, store->begintrans());
    // The callback has no captures, so that it converts to a plain function pointer; the output
    // vector and the record size reach it through context.
    auto collect = [](int32_t, const void* rec, void* context) {
        auto* out = static_cast<std::pair<std::vector<std::vector<uint8_t>>*, uint32_t>*>(context);
        const auto* bytes = static_cast<const uint8_t*>(rec);
        out->first->emplace_back(bytes, bytes + out->second);
        return 1;
    };
    std::pair<std::vector<std::vector<uint8_t>>*, uint32_t> context{&rows, desc->rec_size};
    EXPECT_EQ(0u, store->enum_recs(t, 0, nullptr, nullptr, 0, collect, &context));
    EXPECT_EQ(0u, store->commit());
    EXPECT_EQ(0u, store->close(t));
    return rows;
}
