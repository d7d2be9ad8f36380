/*
 * Runs the data server's service on top of QService: Open fills an empty database from the save
 * file, and Close exports the tables back to it before the base class shuts down. While running,
 * incoming records pass PreFilter, and command messages are executed and answered here, with other
 * core messages going to QService. The save file thus carries the tables from one run to the next.
 */
#include <errno.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/channel/channel_watch.h"
#include "common/fatal.h"
#include "common/ini.h"
#include "common/log.h"
#include "common/msg_holder.h"
#include "common/sys.h"
#include "server/ds/ds_command.h"
#include "server/ds/output_files.h"
#include "server/ds/qservice.h"
#include "server/ds/table_list.h"
#include "server/ds/transport.h"
#include "server/online/online.h"
#include "server/queue/queue.h"
#include "server/repl/repl.h"

namespace {

// Every replicated table's next id is 1 (no table at all counts as empty).
bool database_empty() {
    // A single table whose next id has moved past 1 is enough to keep the save file from being
    // imported over existing data.
    for (uint32_t i = 0; i < repl_table_count(); ++i) {
        if (repl_next_id(repl_table_at(i)) != 1) return false;
    }
    return true;
}

std::string save_file() {
    char file[256] = "";
    (void)ini_get_string(file, sizeof file, "ds", "save_file", "");
    return file;
}

}  // namespace

bool DService::Open() {
    // A run whose changes could not be kept at its stop does not begin.
    if (std::string error; !ds_outputs_writable(&error)) {
        (void)fatal_say_stop(error.c_str());
        return false;
    }
    // The base class opens first, because the emptiness check and the import below work on its
    // tables.
    if (!QService::Open()) return false;
    char folder[256] = "";
    (void)ini_get_string(folder, sizeof folder, "ds", "export_folder", "");
    // Kept for the whole run; ExecCommandText passes it on with the rights of each command.
    exportFolder_ = folder;
    if (!database_empty()) return true;
    std::string file = save_file();
    char flags[32] = "";
    (void)ini_get_string(flags, sizeof flags, "ds", "import_flags", "");
    if (file.empty()) {
        log_printf(
            "empty database detected - no save file ([ds] save_file): the tables start "
            "empty\n");
        return true;
    }
    log_printf("empty database detected - importing from file '%s'...\n", file.c_str());
    (void)table_list_deinit();
    repl_begintrans(REPL_TBL);
    // The null list stands for all tables, as when batch_main is given no /importtables.
    core_result rc = repl_import(file.c_str(), nullptr, flags);
    if (rc == CORE_OK) {
        repl_commit(REPL_TBL);
        log_printf("import from file '%s' completed.\n", file.c_str());
    } else {
        repl_rollback(REPL_TBL);
        // Errno 2 is ENOENT, a save file that does not exist yet. It gets a plain message, and the
        // start goes on as after other import errors.
        if (rc == ERR_ERRNO_BASE + 2)
            log_printf("import failed: '%s' - 'No such file or directory'\n", file.c_str());
        else
            log_error(rc, "import failed");
        log_printf("the tables start empty\n");
    }
    // The tables must be usable again whatever the import did: serving them uninitialised
    // would lose every later change.
    if (core_result init = table_list_init(); init != CORE_OK) qs_fatal_start(init, __LINE__);
    return true;
}

// The export needs the tables still open, so it comes before QService::Close, which runs whether
// or not the export succeeded.
void DService::Close() {
    OnlineConnection::RemoveAll();
    std::string file = save_file();
    if (!file.empty()) {
        // A transaction still open (the replication client's long one) is rolled back first, so
        // the save file holds the last committed state and the stop does not end in a fatal
        // nested begin.
        qs_rollback_open_transaction();
        log_printf("exporting to file '%s'...\n", file.c_str());
        repl_begintrans(REPL_TBL);
        core_result rc = repl_export(file.c_str(), nullptr);
        if (rc == CORE_OK) {
            repl_commit(REPL_TBL);
            log_printf("export to file '%s' competed.\n", file.c_str());
        } else {
            repl_rollback(REPL_TBL);
            log_error(rc, "export failed");
            SaveFailed(rc, "save file", file);
        }
    }
    QService::Close();
}

// The channel watch sees each message first, whatever online_on_record then answers; that answer
// alone is the result.
bool DService::PreFilter(CommServMsg* msg, CommServMsg* reply) {
    ChannelWatch::OnSystemMsg(msg);
    return online_on_record(msg, reply);
}

void DService::OnCoreMsg(COREMSG* msg) {
    if (msg->code == COREMSG_COMMAND) {
        ExecCommandText(msg);
    } else {
        QService::OnCoreMsg(msg);
    }
}

void DService::ExecCommandText(COREMSG* msg) {
    msg_rewind(msg);
    const char* text = nullptr;
    if (core_result rc = msg_parse(msg, "c", &text); rc != CORE_OK) {
        log_error(rc, "ds: cannot parse command message");
        return;
    }
    // The origin, when filled, is preferred to the address both for telling console from remote
    // and for addressing the answer. If the chosen text is missing or empty, the command counts as
    // typed at the console.
    const char* to = msg->origin != nullptr && msg->origin[0] != '\0' ? msg->origin : msg->address;
    const bool console = to == nullptr || to[0] == '\0';
    repl_command_rights rights;
    rights.export_folder = exportFolder_.c_str();
    // A console command keeps the default sender of repl_command_rights. A remote one becomes
    // admin only through membership of the admin group, otherwise other, which ds_exec_command
    // refuses for "exit".
    if (!console) {
        rights.sender =
            qs_group_contains_sender(AdminGroup(), msg) ? repl_sender::admin : repl_sender::other;
    }
    char reply[DS_REPLY_SIZE];
    const std::vector<std::string> keys = OnlineConnection::Keys();
    const bool exit = ds_exec_command(text, rights, keys, reply, sizeof reply);
    if (!console) {
        CoreMsg answer(COREMSG_COMMAND, msg->priority);
        // The answer repeats the request's sendId, so the sender can match the two.
        answer->sendId = msg->sendId;
        if (answer.set_address(to) == CORE_OK && msg_compose(answer.get(), "c", reply) == CORE_OK)
            (void)queue_put(answer.get());
    }
    if (exit) {
        // The answer has only been queued so far; the wait gives it time to leave before the stop
        // is requested.
        os_sleep(3000);
        SetExit(0);
    }
}
