/*
 * Takes the data server from its INI file to its stop. Init brings up the core library, the INI
 * reader and the store; Open puts the transport, the replication engine and the tables on top of
 * them; Close takes these layers down in the opposite order. Init's choice of store, kept in
 * storeInMemory_, later tells Open whether there is a database to wait for and whether the tables
 * must be made first. While the service runs, messages go to the transport and the timer checks
 * the store before it drives the engine.
 */
#include "server/ds/qservice.h"

#include <errno.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "common/fatal.h"
#include "common/ini.h"
#include "common/log.h"
#include "common/sys.h"
#include "common/trace.h"
#include "schema/tables.h"
#include "server/ds/batch.h"
#include "server/ds/command_line.h"
#include "server/ds/gate.h"
#include "server/ds/output_files.h"
#include "server/ds/table_list.h"
#include "server/ds/transport.h"
#include "server/online/dx.h"
#include "server/repl/repl.h"
#include "store/memstore/memstore.h"
#include "store/nttbl/nttbl.h"
#include "store/tbl.h"
#include "store/xdb/driver_logs.h"

// Switches before the path are passed over and the first other argument wins: with "meridel
// /createdb ds.ini", i = 1 is skipped and i = 2 gives "ds.ini". Later arguments are not looked at.
std::string ini_path_from_args(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (!ds_arg_is_switch(argv[i])) return argv[i];
    }
    return "coremain.ini";
}

int qs_group_contains_sender(const char* group, const COREMSG* msg) {
    // A null or empty origin falls back to the address, and a null address to an empty name, so
    // the group lookup is not handed a null pointer.
    const char* name =
        msg->origin != nullptr && msg->origin[0] != '\0' ? msg->origin : msg->address;
    return CommServGroupContainsUser(group, name != nullptr ? name : "");
}

// Callers pass their own __LINE__, so the number in the message tells which start step failed.
void qs_fatal_start(core_result code, int line) {
    fatal_exit(code, "nt_qserv", line);
}

void qs_rollback_open_transaction() {
    if (!repl_in_tbl_trans()) return;
    log_printf("QService::Close - rolling back transaction in progress\n");
    // The queue is added to the mask only when its transaction is open too; otherwise the table
    // transaction is rolled back alone.
    repl_rollback(REPL_TBL | (repl_in_queue_trans() ? REPL_QUEUE : 0));
    // The store's group that held it (the replication client's long transaction) ends with it.
    repl_group_abandon();
}

void qs_probe_store() {
    const core_result rc = tbl_probe();
    if (rc == CORE_OK || rc == ERR_NOT_STARTED) return;  // no store started: nothing to lose
    log_error(rc, "QService: the database cannot be reached");
    fatal_stop("the connection to the database was lost and a new one fails");
}

void qs_print_callback(const char* text) {
    // The loop also ends at the terminating NUL, so a text of nothing but line breaks is logged as
    // an empty one.
    while (*text == '\r' || *text == '\n')
        ++text;
    // The text goes in as an argument, so a percent sign inside it is printed and not read as a
    // format.
    log_printf("%s", text);
}

bool qs_install_store() {
    char connect[1024];
    (void)ini_get_string(connect, sizeof connect, "database", "connect", "");
    const bool in_memory = connect[0] == '\0';
    std::string error;
    if (!in_memory && !xdb_quiet_driver_logs(".", &error)) {
        const char* format = "the database drivers log as the system sets them: %s\n";
        log_printf(format, error.c_str());
        // Standard error gets the program name in front of the line. The failure is only reported:
        // the database store is installed all the same.
        fprintf(stderr, "%s: ", program_invocation_short_name);
        fprintf(stderr, format, error.c_str());
    }
    tbl_install(in_memory ? memstore_services() : nttbl_services());
    return in_memory;
}

bool qs_tables_start_empty(bool in_memory) {
    // A database or a flat-file archive keeps the tables between runs, and making them again
    // would drop every row (the archive file is deleted); the in-memory store starts empty.
    return in_memory && !ctbl_flat_file();
}

QService::QService() {
    SetPing(1000);
    // Text commands reach the data server's own interpreter too (OnCoreMsg), which answers them.
    commandsPassedOn_ = true;
}

bool QService::Init(int argc, char** argv) {
    iniPathArg_ = ini_path_from_args(argc, argv);
    if (core_result rc = core_startup(); rc != CORE_OK) qs_fatal_start(rc, __LINE__);
    // Quiet: most keys are optional, and one that is missing takes its default
    // (server/ds/ini_keys.md) without a warning line at every start.
    if (core_result rc = ini_startup(iniPathArg_.c_str(), INI_QUIET); rc != CORE_OK) {
        fprintf(stderr, "%s: cannot read the INI file %s: %s\n", program_invocation_short_name,
                iniPathArg_.c_str(), ini_failure());
        qs_fatal_start(rc, __LINE__);
    }
    storeInMemory_ = qs_install_store();
    // The job needs the INI settings and the installed store, so it comes after both. An outcome
    // other than none or done gives the failure code.
    if (batch_outcome job = batch_main(argc, argv, storeInMemory_); job != batch_outcome::none) {
        batchExitCode_ = job == batch_outcome::done ? 0 : kBatchFailedExitCode;
        // After false, main does not call ExecutePath, so what Init started is ended here, the INI
        // reader before the core library.
        ini_cleanup();
        core_cleanup();
        return false;
    }
    CommServRegisterPrintCallback(qs_print_callback);
    return true;
}

bool qs_address_free(const char* login, const char* service) {
    const std::string address = std::string(login) + "." + service;
    // The answer has three cases: zero is free, negative could not be told, positive is held. Only
    // the last refuses the start.
    const int held = CommServAddressHeld(address.c_str());
    if (held == 0) return true;
    if (held < 0) {
        log_printf("QService: cannot tell whether another process holds %s (%s); starting\n",
                   address.c_str(), CommServGetLastError());
        return true;
    }
    const std::string text = "another data server holds the address " + address +
                             " (in another folder or on another machine): this one does not "
                             "start";
    (void)fatal_say_stop(text.c_str());
    return false;
}

bool QService::Open() {
    // A pair under master detection may share the address: its gate says which one acts.
    (void)ini_get_int(&detectmaster_, "queue", "detectmaster", 0);
    // Asked before the transport, the engine and the tables are set up, so a refusal leaves none
    // of them to undo.
    if (detectmaster_ == 0 && !qs_address_free(login_.NAME, login_.SERVICE)) return false;
    log_printf("QService starting with %s\n", IniPath());
    qs_transport_install(this);
    dx_install();
    if (!storeInMemory_ && !AwaitDatabase()) return false;
    repl_config config{0, qs_group_contains_sender, SCHEMA_PREV_VERSION, SCHEMA_VERSION, 0};
    repl_install_presence(CommServAddressHeld);
    if (core_result rc = repl_startup(&config, repl_tables::with_queue); rc != CORE_OK)
        qs_fatal_start(rc, __LINE__);
    (void)ini_get_string(gate_, sizeof gate_, "queue", "gate", "");
    if (detectmaster_ != 0) {
        gate_set_address(gate_);
        if (gate_[0] == '\0')
            log_printf(
                "QService: [queue] detectmaster is set but [queue] gate is empty - no gate "
                "can make this data server active\n");
    }
    if (qs_tables_start_empty(storeInMemory_)) {
        if (core_result rc = table_list_construct(); rc != CORE_OK) qs_fatal_start(rc, __LINE__);
    }
    // Opening fills the table handles that table_list_init then reads, and tables that start empty
    // have to be constructed before either.
    if (core_result rc = table_list_open(); rc != CORE_OK) qs_fatal_start(rc, __LINE__);
    if (core_result rc = table_list_init(); rc != CORE_OK) qs_fatal_start(rc, __LINE__);
    return true;
}

bool QService::AwaitDatabase() {
    // The texts are matched by position, and the second and third take the reason through %s; keep
    // both when changing the wording.
    static constexpr StartWait kDatabase = {
        "waiting for the database",
        "QService: the database cannot be reached yet (%s): trying again until it answers\n",
        "QService: the database still cannot be reached (%s)\n",
        "QService: the database answers\n",
        "QService: stopped while waiting for the database\n",
    };
    return AwaitStart(kDatabase, [](std::string* reason) {
        return nttbl_database_unreachable(reason) ? StartTry::unreachable : StartTry::done;
    });
}

void QService::SaveFailed(core_result code, const char* what, const std::string& path) {
    log_error(code, "QService: the tables were not saved to the %s '%s'", what, path.c_str());
    const std::string reason = std::string("the tables were not saved to the ") + what + " '" +
                               path + "'";
    // Only the exit code is recorded and control returns, so Close still goes through its
    // remaining steps.
    exitCode_ = fatal_say_stop(reason.c_str());
}

void QService::StartFailed(const std::string& reason) {
    (void)fatal_say_stop(reason.c_str());
}

void QService::Close() {
    // Comes first because table_list_deinit begins a table transaction of its own.
    qs_rollback_open_transaction();
    // The flat-file archive is written as the tables are deinitialised.
    if (core_result rc = table_list_deinit(); rc != CORE_OK) {
        const std::string archive = ds_archive_path();
        // Without an archive path there is no file to lose, so the exit code stays as it was.
        if (!archive.empty()) SaveFailed(rc, "archive", archive);
    }
    table_list_close();
    if (detectmaster_ != 0) gate_cleanup();
    repl_cleanup();
    // The transport is detached only after repl_cleanup, as it was installed before repl_startup:
    // the engine has it for its whole life.
    qs_transport_install(nullptr);
    ini_cleanup();
    core_cleanup();
}

uint32_t QService::OnMessage(CommServMsg* msg, CommServMsg* reply) {
    return qs_on_message(this, msg, reply);
}

bool QService::PreFilter(CommServMsg*, CommServMsg*) {
    return false;
}

void QService::OnCoreMsg(COREMSG* msg) {
    XTRACE("qs: core_msg 0x%04x", msg->code);
}

void QService::OnTimer() {
    XTRACE("qs: timer");
    // A lost database that cannot be reached again ends the process here, before the engine's
    // timer would work on it.
    qs_probe_store();
    repl_on_timer();
}
