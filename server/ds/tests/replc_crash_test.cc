// A client data server fed by the upstream tool, killed (kill -9) in the middle of a replication
// and started again on the same files, in both transaction modes and in each place its tables
// can live: every request asks each table from the next revision that the stored rows give, the
// restart after the kill asks from what the place kept of the killed run, and the tables end
// with the upstream's checksums.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "testing/carrow_recorder.h"
#include "testing/carrow_site.h"
#include "testing/ds_node.h"
#include "testing/text_file.h"
#include "testing/upstream.h"

namespace {

using namespace carrow_testing;
using Revisions = std::map<std::string, uint32_t>;

struct Case {
    const char* name;
    DsStore store;
    const char* trans_mode;
    // The place keeps every committed transaction over a crash and the mode commits while it
    // replicates (one transaction per message): the restart goes on past the rows the killed
    // run stored. Otherwise the killed run leaves nothing (mode B's long transaction, or a place
    // that keeps only what the last stop wrote) and the restart asks where that stop left off.
    bool resumes_past_killed_run;
    // Quote rows added while the node is down: a place that stores rows fast needs more of them
    // to be still replicating when the kill comes.
    int added;
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

const Case kCases[] = {
    {"SqliteA", DsStore::sqlite, "A", true, 0},
    {"SqliteB", DsStore::sqlite, "B", false, 0},
    {"FlatFileA", DsStore::flat_file, "A", false, 700},
    {"FlatFileB", DsStore::flat_file, "B", false, 700},
    {"MemoryA", DsStore::memory, "A", false, 700},
};

// How long one replication may take: on SQLite under the sanitizers on a busy machine a while.
constexpr std::chrono::milliseconds kReplication = std::chrono::minutes(3);
constexpr int kIssues = 10;
constexpr int kQuotes = 300;
constexpr const char* kTables[] = {"Issue", "Quote", "Trade"};

// The next revision of each input in a run's first request.
Revisions first_request(const std::string& run) {
    const std::string key = "replc: replicating input:", end = "replc: retrying replication:2 ";
    const size_t stop = run.find(end);
    Revisions asked;
    for (size_t at = run.find(key); at != std::string::npos && at < stop;
         at = run.find(key, at + 1)) {
        const size_t name = at + key.size(), semi = run.find(';', name);
        asked[run.substr(name, semi - name)] =
            static_cast<uint32_t>(std::stoul(run.substr(run.find("nextRev:", semi) + 8)));
    }
    return asked;
}

// The revision of the last row of table that the run received (0 when none).
uint32_t last_row_rev(const std::string& run, const std::string& table) {
    const std::string key = "REPLC_ROW: input:" + table + ";";
    const size_t at = run.rfind(key);
    if (at == std::string::npos) return 0;
    return static_cast<uint32_t>(std::stoul(run.substr(run.find("rev:", at) + 4)));
}

// The next revision that the stored rows and markers of table gave at the start of a run.
uint32_t inited_next_rev(const std::string& run, const std::string& table) {
    const std::string key = "repl: table " + table + " inited with nextID:";
    const size_t at = run.find(key);
    if (at == std::string::npos) return 0;
    return static_cast<uint32_t>(std::stoul(run.substr(run.find("nextRev:", at) + 8)));
}

// The next revision the upstream tool gives table ("status": "Quote next_id=.. next_rev=N ...").
uint32_t upstream_next_rev(Upstream& up, const std::string& table) {
    const std::string status = up.command("status"), key = table + " next_id=";
    const size_t at = status.find(key);
    if (at == std::string::npos) return 1;
    return static_cast<uint32_t>(std::stoul(status.substr(status.find("next_rev=", at) + 9)));
}

class ReplClientCrash : public ::testing::TestWithParam<Case> {
  protected:
    void TearDown() override { CommServClose(); }

    // Every table with rows at the upstream, and every other one empty, from its next revision.
    Revisions upstream_revisions(Upstream& up) {
        Revisions r;
        for (const char* t : kTables)
            r[t] = upstream_next_rev(up, t);
        return r;
    }
    static Revisions only_tables(const Revisions& asked) {
        Revisions r;
        for (const char* t : kTables)
            r[t] = asked.count(t) ? asked.at(t) : 0;
        return r;
    }
    void expect_equal_checksums(Upstream& up, const DsNode& node) {
        for (const char* t : kTables)
            EXPECT_EQ(node.crc(t), up.command(std::string("crc ") + t)) << t;
    }

    Site site_;
};

INSTANTIATE_TEST_SUITE_P(Places, ReplClientCrash, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(ReplClientCrash, RestartResumesFromTheStoredRevisionsAndEndsEqual) {
    const Case& c = GetParam();
    // A small budget per request, so that every replication takes many requests.
    Upstream up(site_, {"--issues", std::to_string(kIssues), "--quotes", std::to_string(kQuotes)},
                "max_records_to_post=5\n");
    DsNodeSetup setup;
    setup.store = c.store;
    setup.trans_mode = c.trans_mode;
    if (c.store == DsStore::memory)
        setup.extra = "[ds]\nsave_file=" + site_.dir() + "/" + setup.login + "/ds.save\n";
    DsNode node(site_, setup);
    login_recording(site_);
    ASSERT_TRUE(up.ready()) << up.log();

    // A first replication from nothing, ended by a clean stop. The log is removed before each
    // start, so that every run's log holds that run alone and no wait reads the last one's.
    node.start();
    ASSERT_TRUE(node.wait_online(kReplication)) << node.log();
    expect_equal_checksums(up, node);
    ASSERT_EQ(node.stop(), 0) << node.log();
    const std::string first = node.log();
    std::filesystem::remove(node.log_path());
    const Revisions stopped = upstream_revisions(up);

    // Meanwhile every Quote row changes, a few go and more come, 50 changes a publication.
    std::vector<std::string> changes;
    for (int id = 1; id <= kQuotes; ++id)
        changes.push_back("update Quote " + std::to_string(id) +
                          " qty=" + std::to_string(id % 97 + 1));
    for (int id : {7, 8, 9})
        changes.push_back("delete Quote " + std::to_string(id));
    for (int n = 0; n < c.added; ++n)
        changes.push_back("add Quote qty=" + std::to_string(n % 89 + 1));
    for (size_t from = 0; from < changes.size(); from += 50) {
        std::string publication;
        for (size_t i = from; i < std::min(changes.size(), from + 50); ++i)
            publication += (publication.empty() ? "" : "; ") + changes[i];
        ASSERT_EQ(up.command(publication).rfind("*OK* rev ", 0), 0u) << up.command(publication);
    }

    // The second run asks from where the first one stopped and is killed half-way.
    node.start();
    ASSERT_TRUE(node.wait_log_count("REPLC_ROW: input:Quote;", 10)) << node.log();
    node.kill();
    const std::string killed = node.log();
    std::filesystem::remove(node.log_path());
    ASSERT_EQ(count_of(killed, "client mode set to online"), 0u) << "killed too late";
    EXPECT_EQ(only_tables(first_request(killed)), stopped);

    // The restart asks each table from what the place kept and ends equal to the upstream.
    node.start();
    ASSERT_TRUE(node.wait_online(kReplication)) << node.log();
    const std::string restarted = node.log();
    Revisions asked = only_tables(first_request(restarted));
    if (c.resumes_past_killed_run) {
        EXPECT_GT(asked["Quote"], stopped.at("Quote"));
        EXPECT_LE(asked["Quote"], last_row_rev(killed, "Quote") + 1);
        EXPECT_EQ(asked["Quote"], inited_next_rev(restarted, "Quote"));
        asked["Quote"] = stopped.at("Quote");  // the others as at the stop
    }
    EXPECT_EQ(asked, stopped);
    expect_equal_checksums(up, node);
    // Only the first start, on a new database, empties it for the login.
    EXPECT_EQ(count_of(first, "clearing DB"), 1u);
    EXPECT_EQ(count_of(killed + restarted, "clearing DB"), 0u);
    EXPECT_EQ(node.stop(), 0);
}

}  // namespace
