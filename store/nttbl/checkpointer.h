// The copying of a SQLite database's log (WAL) into the database, beside the store's commits.
//
// In WAL mode SQLite copies the log into the database (a checkpoint: it syncs the log, writes its
// pages into the database and syncs that) on the connection whose commit passed the log's
// checkpoint interval (wal_autocheckpoint), so that commit waits for the disk: 100-600 ms with
// an interval of 64 MB, during which the data server delivers nothing. The
// checkpointer keeps a connection of its own to the database and a thread that, a tenth of a
// second after a commit, copies whatever the log holds then (a PASSIVE checkpoint: it waits for
// no reader or writer and holds none up); once the log is copied whole, the next commit writes it
// again from its beginning. The store's connection keeps its own checkpoint interval, reached only
// when the copying falls behind, and then finds the log copied but for its last pages.
//
// Nothing rests on it: a checkpoint that fails (a full disk) leaves the pages in the log, where
// they stay part of the database ("nttbl: cannot copy the log into the database: %s\n", once
// until one succeeds again), and the store's own checkpoint copies them. Its stop copies the log
// a last time; when that fails the log stays beside the database until its next start, and the
// log says so ("nttbl: cannot copy the log %s into the database at the stop: %s\n", the log's
// file and the reason).
#pragma once

#include <memory>
#include <string>

struct Checkpointer;

// Ends the thread, then copies the log a last time.
struct CheckpointerStop {
    void operator()(Checkpointer* checkpointer) const;
};
using CheckpointerPtr = std::unique_ptr<Checkpointer, CheckpointerStop>;

// A checkpointer for the database of connect when it is a SQLite database in WAL mode that a
// second connection can open; null otherwise (the store's connection then copies its log alone).
CheckpointerPtr checkpointer_start(const std::string& connect);
// After each commit of the store's connection; null does nothing.
void checkpointer_note_commit(Checkpointer* checkpointer);
