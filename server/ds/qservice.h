// The data server's service classes. QService binds the replication core to the messaging
// library: Open starts the engine and opens and initialises every table of table_list, Close
// stops them; its OnMessage is the inbound half of the transport (server/ds/transport.h).
// DService adds the save file ([ds] save_file, imported into an empty database at the start and
// exported at the stop) and names the service "ds". One object per process, built by main.
//
// Settings: [queue] detectmaster (0) and gate (""), read by QService::Open (master detection,
// server/ds/gate.h); [ds] save_file ("") and import_flags (""), read by DService::Open and
// DService::Close; [ds] export_folder (""), read by DService::Open: the folder into which "repl
// export" from the network writes (none: such exports are refused; the console exports to any
// path). The messaging ping is fixed at 1000 ms ([APPLICATION] PINGVALUE is not read), so the
// one-second timer runs on idle calls.
#pragma once

#include <cstdint>
#include <string>

#include "common/msg.h"
#include "common/service/cservice.h"

// The INI path of the command line: the first argument after the program that is no batch
// switch (ds_arg_is_switch, server/ds/command_line.h), else "coremain.ini".
std::string ini_path_from_args(int argc, char** argv);

// Non-zero when the message's sender (its origin when it has one) is in the messaging group.
int qs_group_contains_sender(const char* group, const COREMSG* msg);

// Probes the store between transactions (tbl_probe, store/tbl.h), so that an idle data server
// notices a lost database connection by itself and connects again; when it cannot, the line
// "QService: the database cannot be reached" with the code ends the process (fatal_stop: exit code
// 75 for a database that does not answer, which a supervisor starts again).
// A store not started yet is not probed.
void qs_probe_store();

// The messaging library's printed lines into the log, without their leading CR and LF.
void qs_print_callback(const char* text);

// Installs the store of the tables by [database] connect: the database through ODBC, else the
// in-memory store (true). For the database, the ODBC drivers' own logs are kept off in the work
// folder's driver settings (xdb_quiet_driver_logs), so that a driver writes nothing outside it;
// when that folder cannot be written, the log and standard error say "the database drivers log as
// the system sets them: <reason>".
// At the start, before the login and repl_startup.
bool qs_install_store();
// Whether the tables must be made before they open: in the in-memory store, which starts empty
// in every process, unless the cache runs on its flat file. After repl_startup.
bool qs_tables_start_empty(bool in_memory);

// Whether no other live process holds the data server's address LOGIN.service, asked first by
// QService::Open (unless master detection is on): one that does, in another folder or on another
// machine, would answer the same requests and replicate beside this one. When it is held the
// stop line naming the address goes to the log and standard error (fatal_say_stop) and the
// start fails (exit code 13); when it cannot be told the log says so and the start goes on.
bool qs_address_free(const char* login, const char* service);

// Ends a failed start: "Error in nt_qserv(line)" with the code's text, exit code 13.
[[noreturn]] void qs_fatal_start(core_result code, int line);

// Rolls back a core transaction still open at the stop (the replication client's long one, with
// its held messages) after the line "QService::Close - rolling back transaction in progress".
void qs_rollback_open_transaction();

class QService : public CService {
  public:
    QService();

    // Settles the INI path, starts the core library and reads the INI file (a failure of either
    // ends the process with exit code 13 before the messaging library is opened), installs the
    // store of the tables (qs_install_store), runs the batch job that switches ask for
    // (server/ds/batch.h) and registers qs_print_callback. False when a batch job ran or was
    // refused: the process ends with batch_exit_code().
    bool Init(int argc, char** argv);
    // 0 after a batch job that succeeded, kBatchFailedExitCode after one that failed.
    int batch_exit_code() const { return batchExitCode_; }
    // The INI path settled by Init.
    const char* ini_path() const { return iniPathArg_.c_str(); }

    // Waits for a database store's database while it cannot be reached (AwaitDatabase), then
    // starts the engine and opens and initialises the tables; every failure ends the process
    // with exit code 13 after its log line (75 when the database was lost meanwhile). True, or
    // false after a stop asked while waiting.
    bool Open() override;
    // Rolls back a core transaction still open, deinitialises and closes the tables (which
    // writes the flat-file archive: a failure is a SaveFailed), stops the engine, the INI reader
    // and the core library.
    void Close() override;
    // The inbound transport (server/ds/transport.h).
    uint32_t OnMessage(CommServMsg* msg, CommServMsg* reply) override;

    // Records the service consumed before the frame sees them; none here.
    virtual bool PreFilter(CommServMsg* msg, CommServMsg* reply);
    // Core messages that the replication router did not take: traced.
    virtual void OnCoreMsg(COREMSG* msg);
    // About once a second, on the messaging callback thread: traced, the store probed
    // (qs_probe_store), then the replication engine's timer (the client's request time-out).
    virtual void OnTimer();

    // Non-zero when master detection is on ([queue] detectmaster, read by Open).
    int detectmaster() const { return detectmaster_; }

  protected:
    // A stop that could not save the tables to the file at path (what: "archive", "save file"):
    // the line "QService: the tables were not saved to the <what> '<path>'" with the code's
    // text, and the exit code becomes 13, as the run's changes are lost.
    void SaveFailed(core_result code, const char* what, const std::string& path);
    // A refused start says its stop line, in the log and on standard error (fatal_say_stop):
    // "meridel stops: <reason>: exit code 13".
    void StartFailed(const std::string& reason) override;

    int detectmaster_ = 0;
    char gate_[256] = "";

  private:
    // Waits while the database of the store cannot be reached (nttbl_database_unreachable),
    // saying so with the driver's reason, as the log-in waits for the messaging network; false
    // when a stop was asked meanwhile (exit code 0). A database that refuses the login (a wrong
    // password, no such database or role) is not waited for: it ends the start with 13.
    bool AwaitDatabase();

    std::string iniPathArg_;
    int batchExitCode_ = 0;
    bool storeInMemory_ = true;  // the store installed by Init is the in-memory store
};

class DService : public QService {
  public:
    const char* GetServiceName() override { return "ds"; }
    // Refuses the start (false, the reason in the log and on standard error) when a configured
    // output cannot be written (server/ds/output_files.h); then QService::Open, then the save
    // file imported when every table is empty.
    bool Open() override;
    // Every online connection removed, the save file exported (a failure is a SaveFailed), then
    // QService::Close.
    void Close() override;
    // Shows every record to the channel watch (lost client addresses end their connections
    // before anything else), then consumes the online service's requests (server/online).
    bool PreFilter(CommServMsg* msg, CommServMsg* reply) override;
    // Text commands to ExecCommandText, everything else to QService::OnCoreMsg.
    void OnCoreMsg(COREMSG* msg) override;
    // Executes a text command (server/ds/ds_command.h) and answers it to its origin or sender (a
    // console command is only logged); an accepted "exit" then waits 3000 ms and stops the
    // service with exit code 0.
    void ExecCommandText(COREMSG* msg);

  private:
    std::string exportFolder_;
};
