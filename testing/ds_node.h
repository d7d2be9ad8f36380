// A data server process (the meridel program) as a node on a test's Carrow site (carrow_site.h),
// fed by the upstream tool (upstream.h) or by another node: its folder under the site's folder
// with its INI file, log, flat-file archive or SQLite file or PostgreSQL schema (whose tables
// are made on the first start); start,
// kill -9 and restart on the same files; its log; text commands to its "ds" service; and what its
// replication reports (client state, inputs online, a table's checksum). Commands need the test
// process logged in to the site, as ROOT for the admin-only ones (login_recording in
// carrow_recorder.h).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "testing/carrow_site.h"
#include "testing/child.h"
#include "testing/command_login.h"

namespace carrow_testing {

enum class DsStore { memory, flat_file, sqlite, pgsql };

struct DsNodeSetup {
    std::string login = "A@FIRM";        // one of the site's NAME@FIRM logins
    std::string mode = "client";         // [repl] mode: master, root, inter or client
    std::string server = "ROOT.master";  // [repl] server (the upstream tool or a node's NAME.ds)
    std::string children{};              // [repl] children
    std::string trans_mode = "A";        // [repl] client_trans_mode: A or B
    DsStore store = DsStore::memory;     // memory, flat file (cache mode 3), SQLite or PostgreSQL
    std::string store_dir{};             // folder of the archive or SQLite file ("": the node's)
    std::string database{};              // PostgreSQL: the connection string (a schema of its own)
    std::string inputs = "equal_to_tables=1\n";  // the lines of [inputs]
    std::string online{};                        // the lines of [online] (no section when empty)
    std::string repl{};                          // more lines of [repl]
    std::string extra{};                         // more sections, at the end of the file
    std::string carrow{};                        // [Carrow] lines that win over the site's
};

class DsNode {
  public:
    // How long a node's waits may take: a start or a replication on SQLite under the sanitizers
    // on a busy machine takes a while.
    static constexpr std::chrono::milliseconds kLimit = std::chrono::minutes(1);
    // The program file.
    static const char* program();

    // Makes the node's folder and writes its INI file; the node is not started.
    DsNode(Site& site, DsNodeSetup setup);
    ~DsNode();
    DsNode(const DsNode&) = delete;
    DsNode& operator=(const DsNode&) = delete;

    void start();
    // kill -9 (nothing when not running).
    void kill();
    // kill -9, then start again on the same files.
    void restart();
    // Stops the node with the frame's exit command (the test process must be in the admin group)
    // and returns its exit code (-1 when it did not end in time).
    int stop();
    // Waits (bounded) for the process to end by itself; its exit code, or -1.
    int wait_exit(std::chrono::milliseconds limit = kLimit);

    const DsNodeSetup& setup() const { return setup_; }
    // "NAME@FIRM.ds", where the node answers text commands and replication requests.
    std::string address() const { return setup_.login + ".ds"; }
    const std::string& dir() const { return dir_; }
    std::string ini() const { return dir_ + "/ds.ini"; }
    std::string log_path() const { return dir_ + "/ds.log"; }
    Child& child() { return *child_; }

    // The log of the current run (the data server starts a new log file at every start).
    std::string log() const;
    size_t log_count(const std::string& text) const;
    // Waits until the log holds text: for limit, and again while the node works (at least
    // 1/kWorking of a processor during a wait), up to kAdvancing waits in all.
    bool wait_log(const std::string& text, std::chrono::milliseconds limit = kLimit) const;
    // Waits like wait_log until the log holds text at least n times.
    bool wait_log_count(const std::string& text, size_t n,
                        std::chrono::milliseconds limit = kLimit) const;

    // Sends a text command to the node's "ds" service from a login of ROOT of its own and
    // returns the answer, sending it again only while the node's address is not there (for
    // limit). The answer is waited for limit, and again while the node uses processor time, up
    // to kAdvancing waits in all; limit 0: one sending, its answer waited for kTestWait.
    // "FAILED ..." when none came.
    std::string command(const std::string& text, std::chrono::milliseconds limit = kLimit) const;
    // Waits until the node answers commands.
    bool ready() const;
    // The client state that "repl shortinfo" shows ("offline", "online", ...; "" when none).
    std::string client_state() const;
    // Waits until the client state is online and every input complete. A replication under
    // way may take long on a busy machine: the wait fails when the node stands still for limit
    // (the same client state and unfinished inputs' revisions, checksums and states, or no
    // answer, while neither the node when it does not answer nor server, the process it
    // replicates from when given, uses 1/kWorking of a processor), or is still not online after
    // kAdvancing times limit; the failure tells what the node showed on the way.
    ::testing::AssertionResult wait_online(std::chrono::milliseconds limit = kLimit,
                                           const Child* server = nullptr) const;
    static constexpr int kAdvancing = 10;
    static constexpr int kWorking = 20;
    // The processor time the node's process has used (0 when not running).
    std::chrono::milliseconds cpu_time() const;
    // The checksum the node keeps for table's input, as "repl info" shows it ("0x0000ABCD", the
    // form of the upstream tool's "crc TABLE"); "" when the table has no input.
    std::string crc(const std::string& table) const;
    // The table's next revision as "repl info" shows it ("12", the form of the upstream tool's
    // "status"); "" when the table is missing.
    std::string next_rev(const std::string& table) const;

  private:
    void write_ini(Site& site) const;

    DsNodeSetup setup_;
    std::string dir_;
    bool created_ = false;  // a PostgreSQL schema got its tables
    std::unique_ptr<Child> child_;
    std::unique_ptr<CommandLogin> commands_;
};

}  // namespace carrow_testing
