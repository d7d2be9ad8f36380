// The flat-file configuration over two runs: start without an archive, add rows, stop (the first
// deinitialisation saves the archive), start again (the first initialisation loads it).
#include <gtest/gtest.h>

#include <filesystem>

#include "server/cache/tests/cache_env.h"

namespace {

class FlatFile : public CacheEnv {
  protected:
    void SetUp() override {
        CacheEnv::SetUp();
        start_ini("[cache]\nflat_file=1\narchive_name=" + path("archive") + "\n");
    }
    // One run's start: ReplReg first, then the tables, initialised in one transaction.
    std::vector<CTBL*> run_start() {
        std::vector<CTBL*> tables;
        EXPECT_RC_OK(ctbl_startup(0));
        for (const table_desc* d : {&ReplReg_desc, &Firm_desc, &Quote_desc}) {
            CTBL* t = nullptr;
            EXPECT_RC_OK(ctbl_open_table(&t, d));
            tables.push_back(t);
        }
        EXPECT_RC_OK(ctbl_begintrans());
        for (CTBL* t : tables)
            EXPECT_RC_OK(ctbl_init_table(t));
        EXPECT_RC_OK(ctbl_commit());
        return tables;
    }
    void run_stop(const std::vector<CTBL*>& tables) {
        ASSERT_RC_OK(ctbl_begintrans());
        for (CTBL* t : tables)
            ASSERT_RC_OK(ctbl_deinit_table(t));
        ASSERT_RC_OK(ctbl_commit());
        for (CTBL* t : tables)
            ASSERT_RC_OK(ctbl_close_table(t));
        ctbl_cleanup();
    }
    // The sum of the record hashes of every table, as the replication checksum forms it.
    static uint32_t checksum(const std::vector<CTBL*>& tables) {
        uint32_t sum = 0;
        for (CTBL* t : tables) {
            auto add = [](int32_t, const void* rec, void* context) {
                auto* s = static_cast<std::pair<const table_desc*, uint32_t>*>(context);
                s->second += s->first->rec_hash(rec);
                return 1;
            };
            std::pair<const table_desc*, uint32_t> state{ctbl_get_desc(t), 0};
            EXPECT_RC_OK(ctbl_enum_recs(t, 0, nullptr, nullptr, 0, add, &state));
            sum += state.second;
        }
        return sum;
    }
};

TEST_F(FlatFile, RowsSurviveARestart) {
    std::vector<CTBL*> tables = run_start();
    for (CTBL* t : tables)
        EXPECT_EQ(0, t->rec_count);
    EXPECT_FALSE(std::filesystem::exists(path("archive")));
    ASSERT_RC_OK(ctbl_begintrans());
    for (uint32_t id = 1; id <= 50; ++id) {
        const Firm_rec f = firm(id, id, ("F" + std::to_string(id)).c_str());
        ASSERT_RC_OK(ctbl_add_rec(tables[1], &f));
        Quote_rec q;
        Quote_desc.rec_clear(&q);
        q.id = id;
        q.rev = 1000 + id;
        strcpy(q.firm_name, f.name);
        ASSERT_RC_OK(ctbl_add_rec(tables[2], &q));
    }
    ReplReg_rec reg = {};
    strcpy(reg.table_name, "repl");
    strcpy(reg.item_name, "life");
    strcpy(reg.item_value, "7");
    ASSERT_RC_OK(ctbl_add_rec(tables[0], &reg));
    ASSERT_RC_OK(ctbl_commit());
    const uint32_t before = checksum(tables);
    const auto firms = records<Firm_rec>(tables[1], 2);
    run_stop(tables);
    ASSERT_TRUE(std::filesystem::exists(path("archive")));
    EXPECT_FALSE(std::filesystem::exists(path("archive.tmp")));

    tables = run_start();
    EXPECT_EQ(1, tables[0]->rec_count);
    EXPECT_EQ(50, tables[1]->rec_count);
    EXPECT_EQ(50, tables[2]->rec_count);
    EXPECT_EQ(before, checksum(tables));
    const auto again = records<Firm_rec>(tables[1], 2);
    ASSERT_EQ(firms.size(), again.size());
    for (size_t i = 0; i < firms.size(); ++i)
        EXPECT_TRUE(Firm_desc.rec_equal(&firms[i], &again[i]));
    // The loaded rows are committed state: a rollback keeps them.
    ASSERT_RC_OK(ctbl_begintrans());
    ASSERT_RC_OK(ctbl_rollback());
    EXPECT_EQ(50, tables[1]->rec_count);
    run_stop(tables);

    // Constructing the tables deletes the archive.
    ASSERT_RC_OK(ctbl_startup(0));
    ASSERT_RC_OK(ctbl_construct_table(&Firm_desc));
    EXPECT_FALSE(std::filesystem::exists(path("archive")));
}

}  // namespace
