#include "store/nttbl/checkpointer.h"

#include <sql.h>
#include <sqlext.h>
#include <strings.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "common/log.h"
#include "store/nttbl/db_file.h"

namespace {

// How long after a commit the log is copied: the commits of that time go in one checkpoint.
constexpr auto kAfterCommit = std::chrono::milliseconds(100);

// The first diagnostic record of handle.
std::string diagnostic(SQLSMALLINT type, SQLHANDLE handle) {
    SQLCHAR state[6] = {0}, text[512] = {0};
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    if (!SQL_SUCCEEDED(SQLGetDiagRec(type, handle, 1, state, &native, text,
                                     static_cast<SQLSMALLINT>(sizeof text), &length)))
        return "no diagnostic";
    return reinterpret_cast<const char*>(text);
}

}  // namespace

// The connection goes straight through the driver manager with an environment of its own: the
// ODBC library of the store (store/xdb) serves one thread.
struct Checkpointer {
    SQLHENV env = SQL_NULL_HENV;
    SQLHDBC dbc = SQL_NULL_HDBC;
    std::mutex mu;
    std::condition_variable cv;
    bool committed = false;  // a commit came since the last checkpoint began
    bool stop = false;
    bool failing = false;  // the last checkpoint failed (and was logged)
    std::string log_file;  // the database's log, named when the stop cannot copy it
    std::thread thread;

    ~Checkpointer() {
        if (dbc != SQL_NULL_HDBC) {
            SQLDisconnect(dbc);
            SQLFreeHandle(SQL_HANDLE_DBC, dbc);
        }
        if (env != SQL_NULL_HENV) SQLFreeHandle(SQL_HANDLE_ENV, env);
    }

    bool connect(const std::string& text) {
        if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env)) ||
            !SQL_SUCCEEDED(SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION,
                                         reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0)) ||
            !SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc)))
            return false;
        std::string copy = text;
        if (!SQL_SUCCEEDED(SQLDriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(copy.data()),
                                            SQL_NTS, nullptr, 0, nullptr,
                                            SQL_DRIVER_NOPROMPT))) {
            SQLFreeHandle(SQL_HANDLE_DBC, dbc);
            dbc = SQL_NULL_HDBC;
            return false;
        }
        return true;
    }

    // Runs sql and reads the first column of its first row into value (when given); false with
    // the driver's message in error.
    bool run(const char* sql, std::string* value, std::string* error) {
        SQLHSTMT stmt = SQL_NULL_HSTMT;
        if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt))) {
            *error = diagnostic(SQL_HANDLE_DBC, dbc);
            return false;
        }
        std::string text = sql;
        bool ok = SQL_SUCCEEDED(
            SQLExecDirect(stmt, reinterpret_cast<SQLCHAR*>(text.data()), SQL_NTS));
        ok = ok && SQL_SUCCEEDED(SQLFetch(stmt));
        if (ok && value) {
            char buffer[64] = {0};
            SQLLEN length = 0;
            ok = SQL_SUCCEEDED(SQLGetData(stmt, 1, SQL_C_CHAR, buffer, sizeof buffer, &length));
            *value = buffer;
        }
        if (!ok) *error = diagnostic(SQL_HANDLE_STMT, stmt);
        SQLFreeHandle(SQL_HANDLE_STMT, stmt);
        return ok;
    }

    void checkpoint() {
        std::string error;
        if (run("PRAGMA wal_checkpoint(PASSIVE)", nullptr, &error)) {
            failing = false;
        } else if (!failing) {
            log_printf("nttbl: cannot copy the log into the database: %s\n", error.c_str());
            failing = true;
        }
    }

    // The last copy, as the store stops (the store's connection, closing after this one, finds
    // nothing left). A failure leaves the log beside the database, which copies it at its next
    // start: the operator is told which file stays and why.
    void final_checkpoint() {
        std::string error;
        if (!run("PRAGMA wal_checkpoint(PASSIVE)", nullptr, &error))
            log_printf("nttbl: cannot copy the log %s into the database at the stop: %s\n",
                       log_file.c_str(), error.c_str());
    }

    void loop() {
        std::unique_lock lock(mu);
        for (;;) {
            cv.wait(lock, [this] { return stop || committed; });
            if (stop || cv.wait_for(lock, kAfterCommit, [this] { return stop; })) return;
            committed = false;
            lock.unlock();
            checkpoint();
            lock.lock();
        }
    }
};

void CheckpointerStop::operator()(Checkpointer* checkpointer) const {
    {
        std::lock_guard lock(checkpointer->mu);
        checkpointer->stop = true;
    }
    checkpointer->cv.notify_one();
    if (checkpointer->thread.joinable()) checkpointer->thread.join();
    checkpointer->final_checkpoint();
    delete checkpointer;
}

CheckpointerPtr checkpointer_start(const std::string& connect) {
    const std::string file = nttbl_sqlite_file(connect);
    if (file.empty()) return nullptr;
    CheckpointerPtr checkpointer(new Checkpointer);
    std::error_code failed;
    const std::filesystem::path path = std::filesystem::absolute(file, failed);
    checkpointer->log_file = (failed ? file : path.string()) + "-wal";
    std::string mode, error;
    if (!checkpointer->connect(connect) ||
        !checkpointer->run("PRAGMA journal_mode", &mode, &error) ||
        strcasecmp(mode.c_str(), "wal") != 0)
        return nullptr;
    Checkpointer* c = checkpointer.get();
    c->thread = std::thread([c] { c->loop(); });
    return checkpointer;
}

void checkpointer_note_commit(Checkpointer* checkpointer) {
    if (checkpointer == nullptr) return;
    {
        std::lock_guard lock(checkpointer->mu);
        if (checkpointer->committed) return;
        checkpointer->committed = true;
    }
    checkpointer->cv.notify_one();
}
