#include "server/repl/replc.h"

#include <cstring>

#include "common/fatal.h"
#include "common/ini.h"
#include "common/log.h"
#include "common/text.h"
#include "common/trace.h"
#include "server/repl/repl_detail.h"
#include "server/repl/repli.h"

namespace {

struct ReplClient {
    char server[64] = {};
    char notify[64] = {};
    uint32_t trans_mode = 0;  // 1 "A", 2 "B"
    int long_trans = 0;
    char loggedin_name[256] = {};
};

ReplClient g_client;

// Reads a required [repl] key; a missing one ends the process.
void read_required(char* buf, size_t size, const char* key) {
    const core_result rc = ini_get_string(buf, size, "repl", key, "");
    if (rc != CORE_OK) FATAL_EXIT(rc);
}

// Reads the "c" text at the start of a notice's body; "" for an empty body.
core_result notice_text(COREMSG* msg, const char** text) {
    msg_rewind(msg);
    *text = "";
    if (msg->length == 0) return CORE_OK;
    return msg_parse(msg, "c", text);
}

// Makes state the client state: the effects of the new state, then, when it changed, the
// registry item "repl"/"state" (in a TBL transaction of its own when none is open).
void set_state(uint32_t state) {
    if ((state == REPL_OFFLINE || state == REPL_ERROR) && g_client.long_trans) {
        g_client.long_trans = 0;
        repl_rollback(REPL_TBL_QUEUE);
    }
    if (state == g_repl.client_state) {
        log_printf("replc warning: client mode re-set to %s\n", repl_client_state_text(state));
        return;
    }
    g_repl.client_state = state;
    log_printf("replc: client mode set to %s\n", repl_client_state_text(state));
    const bool own = !repl_in_tbl_trans();
    if (own) repl_begintrans(REPL_TBL);
    const core_result rc = repli_set_item("repl", "state", repl_client_state_text(state));
    if (!own) return;
    if (rc == CORE_OK) {
        repl_commit(REPL_TBL);
    } else {
        log_error(rc, "replc: cannot store client mode");
        repl_rollback(REPL_TBL);
    }
}

}  // namespace

core_result replc_startup() {
    g_client = ReplClient{};
    read_required(g_client.server, sizeof g_client.server, "server");
    char mode[16];
    read_required(mode, sizeof mode, "client_trans_mode");
    if (strcmp(mode, "A") == 0) {
        g_client.trans_mode = 1;
    } else if (strcmp(mode, "B") == 0) {
        g_client.trans_mode = 2;
    } else {
        log_printf("replc: incorrect client_trans_mode '%s'\n", mode);
        return ERR_INVALID_PARAM;
    }
    (void)ini_get_string(g_client.notify, sizeof g_client.notify, "repl", "notify", ".GUI");
    set_state(REPL_OFFLINE);
    log_printf("replc: server address: '%s'; client trans mode: %s; notify: '%s'\n",
               g_client.server, mode, g_client.notify);
    return CORE_OK;
}

void replc_cleanup() {
    g_client = ReplClient{};
}

int replc_on_message(COREMSG*) {
    return 0;
}

void replc_on_connected(COREMSG* msg) {
    if (!g_repl.client) return;
    const char* name = nullptr;
    const core_result rc = notice_text(msg, &name);
    if (rc != CORE_OK) {
        log_error(rc, "replc: cannot process %s from %s/%s: %s", "msg 0x8010", "", "",
                  "cannot get connectedAs name");
        name = "*error*";
    }
    XTRACE("replc: connected to '%s'", name);
}

void replc_on_disconnected(COREMSG*) {
    if (!g_repl.client) return;
    log_printf("replc_on_disconnected\n");
    set_state(REPL_OFFLINE);
}

void replc_on_loggedin(COREMSG* msg) {
    if (!g_repl.client) return;
    const char* name = nullptr;
    core_result rc = notice_text(msg, &name);
    if (rc != CORE_OK) {
        log_error(rc, "replc: cannot process %s from %s/%s: %s", "msg 0x8020", "", "",
                  "cannot get loggedInAs name");
        name = "*cannot*parse*";
    }
    text_ncopy(g_client.loggedin_name, name, sizeof g_client.loggedin_name);
    XTRACE("replc: loggedin as '%s'", g_client.loggedin_name);

    repl_begintrans(REPL_TBL);
    char last[256];
    (void)repli_get_item(last, sizeof last, "repl", "last_loggedin_as", "");
    rc = repli_set_item("repl", "last_loggedin_as", g_client.loggedin_name);
    if (rc == CORE_OK && strcmp(last, g_client.loggedin_name) != 0) {
        XTRACE("replc: last loggedin as '%s', clearing DB", last);
        rc = repli_clear_database();
    }
    if (rc != CORE_OK) {
        log_error(rc, "cannot clear DB for different user");
        repl_rollback(REPL_TBL);
        return;
    }
    repl_commit(REPL_TBL);
}

const char* replc_get_loggedin_name() {
    return g_client.loggedin_name;
}

int replc_in_long_trans() {
    return g_client.long_trans;
}
