// The engine's start-up: roles, required settings, the router, table objects with their
// companions, and the registry's version and life number across runs.
#include <gtest/gtest.h>

#include "common/msg_holder.h"
#include "testing/repl_env.h"

namespace {

class ReplStartup : public ReplEnv {};

TEST_F(ReplStartup, RolesFollowTheModeWord) {
    struct Case {
        const char* mode;
        int master, root, server, client;
        uint32_t state;
        bool input;
    };
    // Root and inter are server and client at once, so the two flags do not exclude each other.
    // Master is the one mode that starts online and the one without an input structure; the three
    // client modes start offline and have one.
    const Case cases[] = {
        {"master", 1, 0, 1, 0, REPL_ONLINE, false},
        {"root", 0, 1, 1, 1, REPL_OFFLINE, true},
        {"inter", 0, 0, 1, 1, REPL_OFFLINE, true},
        {"client", 0, 0, 0, 1, REPL_OFFLINE, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        start(c.mode, {&Firm_desc});
        EXPECT_EQ(c.master, repl_is_master());
        EXPECT_EQ(c.root, repl_is_root());
        EXPECT_EQ(c.server, repl_is_server());
        EXPECT_EQ(c.client, repl_is_client());
        EXPECT_EQ(c.state, repl_client_state());
        EXPECT_STREQ(c.mode, repl_mode());
        EXPECT_STREQ("KIDS.ds", repl_children());
        EXPECT_EQ(c.input, tables_[0]->input != nullptr);
        stop();
        // The stored data outlives stop(), so it is emptied here to give the next mode a fresh
        // start.
        memstore_reset_for_test();
    }
}

// The mode word is compared exactly: case counts, and an empty word does not fall back to a
// default. The refusal is an ordinary return code, unlike a missing key, which ends the process.
TEST_F(ReplStartup, RefusesAModeWordOtherThanTheFour) {
    for (const char* mode : {"Client", "MASTER", "", "mastr"}) {
        SCOPED_TRACE(mode);
        start_ini(std::string("[repl]\nmode=") + mode + "\nchildren=\n");
        repl_config config{0, nullptr, 79, 80, 0};
        const std::string out = capture(
            [&] { EXPECT_RC(ERR_INVALID_PARAM, repl_startup(&config, repl_tables::only)); });
        EXPECT_NE(std::string::npos,
                  out.find(std::string("repl_startup: incorrect mode '") + mode + "'"));
        // Cleans up after the failed start as well, so the next word does not meet a half-started
        // engine.
        repl_cleanup();
    }
}

// The first ini lacks mode, the second children, the third the whole [repl] section. Absent is not
// the same as empty: a master with "children=" and nothing behind it starts normally in
// PrivilegeCheckIsTheCallers.
TEST_F(ReplStartup, MissingRequiredKeysEndTheProcess) {
    const char* inis[] = {"[repl]\nchildren=A\n", "[repl]\nmode=master\n", "[other]\nx=1\n",
                          "[repl]\nmode=client\nchildren=\nclient_trans_mode=A\n"};
    for (const char* ini : inis) {
        SCOPED_TRACE(ini);
        start_ini(std::string(ini) + "[options]\nlogfile=" + path("fatal.log") + "\n");
        repl_config config{0, nullptr, 79, 80, 0};
        // EXPECT_EXIT runs the start in a child process and wants exit code 13 from it. Nothing
        // captured in memory would come back to this process, so the message is read from the log
        // file.
        EXPECT_EXIT((void)repl_startup(&config, repl_tables::with_queue),
                    ::testing::ExitedWithCode(13), "");
        EXPECT_NE(std::string::npos, read("fatal.log").find("Error in repl"));
        // Removed so that the next case cannot pass on the line this one wrote.
        std::filesystem::remove(path("fatal.log"));
    }
}

TEST_F(ReplStartup, AnOutQueueThatCannotStartEndsTheProcess) {
    start_ini("[repl]\nmode=master\nchildren=\n[options]\nlogfile=" + path("fatal.log") + "\n");
    repl_config config{0, nullptr, 79, 80, 0};
    // The settings are complete here, which leaves the stopped recorder as the reason to fail. It
    // has to stop before EXPECT_EXIT, because the child starts from this process's state.
    queue_recorder_stop();  // no transport
    EXPECT_EXIT((void)repl_startup(&config, repl_tables::with_queue), ::testing::ExitedWithCode(13),
                "");
    EXPECT_NE(std::string::npos, read("fatal.log").find("Error in repl.cc"));
    // The exit took place in the child. In this process the recorder is still stopped and must be
    // started again for whatever runs next.
    queue_recorder_start();
}

TEST_F(ReplStartup, PrivilegeCheckIsTheCallers) {
    start_ini("[repl]\nmode=master\nchildren=\n");
    CoreMsg m(0x8210, 4);
    ASSERT_RC_OK(m.set_address("SRC"));
    // Grants the group InfoSrc to a message from SRC and nothing else. The lambda captures
    // nothing, which is what lets it convert to a plain function pointer.
    const repl_privilege_fn only_infosrc = [](const char* group, const COREMSG* msg) {
        return strcmp(group, "InfoSrc") == 0 && strcmp(msg->address, "SRC") == 0 ? 1 : 0;
    };
    // Without a callback both groups are granted. With one, its answer is passed on: InfoSrc from
    // SRC gives 1, Admin gives 0.
    for (repl_privilege_fn check : {repl_privilege_fn{nullptr}, only_infosrc}) {
        repl_config config{0, check, 79, 80, 0};
        ASSERT_RC_OK(repl_startup(&config, repl_tables::only));
        EXPECT_EQ(1, repl_check_privilege("InfoSrc", m.get()));
        EXPECT_EQ(check ? 0 : 1, repl_check_privilege("Admin", m.get()));
        repl_cleanup();
    }
}

TEST_F(ReplStartup, PriorityKeepsItsLowByte) {
    start("master", {&Firm_desc}, "priority=300\n");
    // 300 is 256 + 44, and one byte keeps the 44. The setting is neither refused nor capped at
    // 255.
    EXPECT_EQ(44, repl_priority());
}

// The return value tells whether the engine took the message for itself. A 0 does not mean that it
// was ignored: 0x8011 and 0x8020 give 0 too, yet a client acts on both.
TEST_F(ReplStartup, RouterSplitsTheCodes) {
    struct Case {
        uint16_t code;
        int taken;
    };
    // The high byte does not decide alone: 0x8101 is taken, while 0x8100, 0x8102 and 0x81FF are
    // not. Both modes must give the same answers.
    const Case cases[] = {{0x8101, 1}, {0x8102, 0}, {0x81FF, 0}, {0x8100, 0}, {0x8201, 1},
                          {0x8010, 0}, {0x8011, 0}, {0x8020, 0}, {0x8001, 0}, {0x8300, 0}};
    for (const char* mode : {"master", "client"}) {
        // A connection notice would start a replication, which sends a request.
        start(mode, {&Firm_desc}, "start_repl_on_connect=0\n");
        for (const Case& c : cases) {
            SCOPED_TRACE(c.code);
            CoreMsg m(c.code, 4);
            ASSERT_RC_OK(msg_compose(m.get(), "c", ""));
            EXPECT_EQ(c.taken, repl_on_message(m.get()));
        }
        EXPECT_EQ(repl_is_master() ? REPL_ONLINE : REPL_OFFLINE, repl_client_state());
        EXPECT_TRUE(queue_recorder_take().empty());
        stop();
        memstore_reset_for_test();
    }
}

// The notice returns 0 in both modes, so the difference has to be read from the log and the state:
// the client logs its reset, the master logs nothing and stays online.
TEST_F(ReplStartup, DisconnectionNoticeResetsAClientOnly) {
    start("client", {&Firm_desc});
    CoreMsg m(0x8011, 4);
    ASSERT_RC_OK(msg_compose(m.get(), "c", ""));
    const std::string out = capture([&] { EXPECT_EQ(0, repl_on_message(m.get())); });
    EXPECT_NE(std::string::npos, out.find("replc_on_disconnected"));
    EXPECT_NE(std::string::npos, out.find("replc warning: client mode re-set to offline"));
    stop();
    memstore_reset_for_test();
    start("master", {&Firm_desc});
    EXPECT_EQ("", capture([&] { EXPECT_EQ(0, repl_on_message(m.get())); }));
    EXPECT_EQ(REPL_ONLINE, repl_client_state());
}

TEST_F(ReplStartup, LoginUnderAnotherNameClearsTheDatabase) {
    start("client", {&Firm_desc});
    REPLTBL* t = tables_[0];
    repl_begintrans(REPL_TBL);
    for (uint32_t id = 1; id <= 3; ++id) {
        Firm_rec r = firm(id, 10 + id, ("F" + std::to_string(id)).c_str());
        ASSERT_RC_OK(repli_add_rec(t, &r));
    }
    // A marker beside the three rows, so that clearing has both kinds of data to remove.
    ASSERT_RC_OK(repli_register_deleted(t, 9, 20));
    repl_commit(REPL_TBL);
    struct Case {
        const char* name;
        size_t rows;
    };
    // The first login of a database clears it too; the same name again keeps the rows.
    for (const Case& c : {Case{"FIRM1", 0}, Case{"FIRM1", 0}}) {
        CoreMsg m(0x8020, 4);
        ASSERT_RC_OK(msg_compose(m.get(), "c", c.name));
        EXPECT_EQ(0, repl_on_message(m.get()));
        EXPECT_EQ(c.rows, rows(t).size());
        EXPECT_TRUE(markers(t).empty());
        // Clearing also takes the next revision back to 1, although the table held revisions up to
        // 20.
        EXPECT_EQ(1u, repl_next_rev(t));
        EXPECT_EQ(recomputed(t), t->input->crc);
    }
    // The loop leaves the table empty, so it cannot show that rows are kept. Row 5:5 does: it
    // survives another login as FIRM1 and goes with the login as FIRM2.
    repl_begintrans(REPL_TBL);
    Firm_rec r = firm(5, 5, "F5");
    ASSERT_RC_OK(repli_add_rec(t, &r));
    repl_commit(REPL_TBL);
    CoreMsg same(0x8020, 4);
    ASSERT_RC_OK(msg_compose(same.get(), "c", "FIRM1"));
    repl_on_message(same.get());
    EXPECT_EQ(Strings{"5:5"}, rows(t));
    CoreMsg other(0x8020, 4);
    ASSERT_RC_OK(msg_compose(other.get(), "c", "FIRM2"));
    repl_on_message(other.get());
    EXPECT_TRUE(rows(t).empty());
    EXPECT_STREQ("FIRM2", replc_get_loggedin_name());
}

TEST_F(ReplStartup, EveryListTableGetsItsCompanionAndInput) {
    std::vector<const table_desc*> descs;
    // The list ends at an entry whose desc is null. Its order matters, because the table objects
    // are compared with it position by position.
    for (const table_list_entry* e = table_list; e->desc; ++e)
        descs.push_back(e->desc);
    // Inter is a client as well as a server, so the tables get an input structure, which a
    // master's table does not have.
    start("inter", descs);
    ASSERT_EQ(descs.size(), repl_table_count());
    for (uint32_t i = 0; i < repl_table_count(); ++i) {
        REPLTBL* t = repl_table_at(i);
        SCOPED_TRACE(t->desc->name);
        EXPECT_EQ(descs[i], t->desc);
        EXPECT_EQ(std::string(t->desc->name) + "_repl", t->marker_desc->name);
        EXPECT_EQ(t->desc->name, t->input->name);
        EXPECT_EQ(1u, repl_next_id(t));
        EXPECT_EQ(1u, repl_next_rev(t));
        // The indexes end at a null name. last_index is a position, not a count: three indexes
        // give 2.
        int32_t n = 0;
        while (t->desc->indexes[n].name)
            ++n;
        EXPECT_EQ(n - 1, t->last_index);
    }
    EXPECT_EQ(std::string(Event_desc.name), repl_table_at(0)->desc->name);
}

TEST_F(ReplStartup, VersionAndLifePersistInTheRegistry) {
    life_ = 77;
    start("master", {&Firm_desc});
    char value[64];
    repl_begintrans(REPL_TBL);
    EXPECT_RC_OK(repli_get_item(value, sizeof value, "repl", "cur_ver", ""));
    EXPECT_STREQ("80", value);
    EXPECT_RC_OK(repli_get_item(value, sizeof value, "repl", "life", ""));
    EXPECT_STREQ("77", value);
    repl_commit(REPL_TBL);
    stop();

    // A later run without a life number reads it; a stored version of another schema is
    // logged and the database still starts.
    life_ = 0;
    // The runs that must find an earlier run's data pass false as the last argument.
    start("master", {&Firm_desc}, "", false);
    EXPECT_EQ(77u, repl_life());
    repl_begintrans(REPL_TBL);
    ASSERT_RC_OK(repli_set_int("repl", "cur_ver", 79));
    repl_commit(REPL_TBL);
    stop();
    const std::string out = capture([&] { start("master", {&Firm_desc}, "", false); });
    EXPECT_NE(std::string::npos, out.find("repl: incorrect database version 79 (should be 80)"));
    EXPECT_NE(std::string::npos, out.find("repl: life from database is 77"));
}

TEST_F(ReplStartup, RowsMarkersAndRegistryPersistInEveryCacheMode) {
    const std::string archive = "flat_file=1\narchive_name=" + path("archive.dat") + "\n";
    // The three settings for Firm and the archive file must all give the same result: caching may
    // change how rows are held, not what survives a stop.
    for (const std::string& cache : Strings{"Firm=0\n", "Firm=1\n", "Firm=2\n", archive}) {
        SCOPED_TRACE(cache);
        const std::string ini = "[cache]\n" + cache;
        life_ = 31;
        start("master", {&Firm_desc, &Bond_desc}, ini);
        REPLTBL* t = tables_[0];
        repl_begintrans(REPL_TBL);
        for (const char* name : {"A", "B", "C"}) {
            Firm_rec r = firm(0, 0, name);
            ASSERT_RC_OK(repl_add_rec(t, &r));
        }
        // A, B and C were given 1:1, 2:2 and 3:3. The key carries just the id; the delete takes
        // the next revision, 4, and leaves the marker 2:4.
        Firm_rec key = firm(2, 0, "");
        ASSERT_RC_OK(repl_delete_rec(t, 0, &key));
        ASSERT_RC_OK(repli_set_table_item(t, "group_dependencies", "G"));
        repl_commit(REPL_TBL);
        stop();

        // With zero here, the 31 expected below can come from the registry alone.
        life_ = 0;
        start("master", {&Firm_desc, &Bond_desc}, ini, false);
        t = tables_[0];
        EXPECT_EQ((Strings{"1:1", "3:3"}), rows(t));
        EXPECT_EQ(Strings{"2:4"}, markers(t));
        // The highest id, 3, belongs to a row and the highest revision, 4, to the marker. Each
        // counter is one more than its highest value.
        EXPECT_EQ(4u, t->nextID);
        EXPECT_EQ(5u, t->nextRev);
        EXPECT_EQ(31u, repl_life());
        char value[8];
        repl_begintrans(REPL_TBL);
        EXPECT_RC_OK(repli_get_table_item(value, sizeof value, t, "group_dependencies", ""));
        EXPECT_STREQ("G", value);
        EXPECT_RC_OK(repli_get_item(value, sizeof value, "repl", "cur_ver", ""));
        EXPECT_STREQ("80", value);
        repl_commit(REPL_TBL);
        stop();
        memstore_reset_for_test();
    }
}

// Closing a table needs that no transaction is open; initialising and deinitialising need that one
// is. The add after the refused close shows that the table is still usable.
TEST_F(ReplStartup, ClosingInsideATransactionIsRefused) {
    start("master", {&Firm_desc, &Bond_desc});
    repl_begintrans(REPL_TBL);
    EXPECT_RC(ERR_TRANS_IN_PROGRESS, repl_close_table(tables_[0]));
    Firm_rec r = firm(0, 0, "STILL");
    EXPECT_RC_OK(repl_add_rec(tables_[0], &r));
    repl_commit(REPL_TBL);
    EXPECT_RC(ERR_TRANS_NOT_STARTED, repl_init_table(tables_[0]));
    EXPECT_RC(ERR_TRANS_NOT_STARTED, repl_deinit_table(tables_[0]));

    // After every table is closed the list is empty; opening again opens the registry again.
    close_tables();
    EXPECT_EQ(0u, repl_table_count());
    // A null table is accepted as already closed, even with no table left in the list.
    EXPECT_RC_OK(repl_close_table(nullptr));
    open_init({&Firm_desc});
    // Closing drops the table object but not its data, so the row added above is still there.
    EXPECT_EQ(Strings{"1:1"}, rows(tables_[0]));
    char value[8];
    repl_begintrans(REPL_TBL);
    EXPECT_RC_OK(repli_get_item(value, sizeof value, "repl", "cur_ver", ""));
    repl_commit(REPL_TBL);
}

}  // namespace
