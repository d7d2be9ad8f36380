// The cached rows of one table: each record in an entry taken from large blocks (named by a 32-bit
// reference), one KeyIndex per index of the table over the index's key bytes, and the bulk load of
// an empty table: rows appended in arrival order, the indexes built once from sorted keys when a
// reader needs them (or the load is declared complete), a large table's on helper threads that
// end before the build returns. Same thread rule as the cache; owned by the table's CTBL.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/result.h"
#include "schema/schema.h"
#include "server/cache/key_index.h"

class CachedRows {
public:
    static constexpr uint32_t kNone = UINT32_MAX;

    // The rows of desc's table, empty; null when memory runs out.
    static std::unique_ptr<CachedRows> create(const table_desc* desc);
    ~CachedRows();

    uint32_t count() const { return count_; }
    // True during a bulk load (its indexes not built yet).
    bool loading() const;
    void* record(uint32_t ref) const;

    // Adds a copy of rec after the rows with equal keys in every index. Its reference, or kNone
    // when memory runs out (nothing changed). An empty table starts a bulk load.
    uint32_t add(const void* rec);
    // The first row whose key in index equals rec's, or kNone. A unique index answers during a
    // bulk load without building; a failed build (or, during a bulk load, a hash of the keys that
    // cannot be made) also gives kNone with *rc ERR_NO_MEMORY.
    uint32_t find(int32_t index, const void* rec, core_result* rc);
    // The first (last false) or last row of index, or kNone when there is none. Answers during a
    // bulk load without building; a failed build also gives kNone with *rc ERR_NO_MEMORY.
    uint32_t extreme(int32_t index, bool last, core_result* rc);
    // Takes ref out of the indexes marked in changed (every index when null) / puts it back after
    // its new equals. The record may change between the two. REQUIRES: ready() succeeded.
    void unlink(uint32_t ref, const bool* changed);
    [[nodiscard]] bool relink(uint32_t ref, const bool* changed);
    // Frees an entry no index holds.
    void release(uint32_t ref);
    // True when index holds ref under its record's key (a consistency check).
    bool holds(int32_t index, uint32_t ref);
    // Drops every row.
    void clear();

    // Ends a bulk load: builds the indexes. 0 or ERR_NO_MEMORY (the load then stays open).
    [[nodiscard]] core_result ready();
    // The index to walk. REQUIRES: ready() succeeded.
    const KeyIndex& index(int32_t i) const { return *indexes_[i]; }
    // rec's key bytes in index, valid until the next call.
    const uint8_t* probe_key(int32_t i, const void* rec);
    // Bytes held by entries and index nodes.
    size_t memory() const;

private:
    struct Arena;
    struct KeyForm;
    struct Bulk;

    explicit CachedRows(const table_desc* desc);
    void make_key(int32_t i, const void* rec, uint8_t* out) const;
    uint32_t* seq_slot(uint32_t ref, int32_t i) const;
    static uint32_t seq_of(const void* context, uint32_t ref);
    bool start_bulk();
    void see(int32_t i, uint32_t ref, const uint8_t* key);
    void see_all(int32_t i);
    void hash_insert(int32_t i, uint32_t ref, uint32_t fp);
    bool hash_room(int32_t i);
    uint32_t bulk_add(const void* rec);
    uint32_t bulk_find(int32_t index, const void* rec, core_result* rc);
    bool extract_items(std::vector<ByteBuffer>& items, unsigned threads) const;
    void renumber();

    const table_desc* desc_;
    int32_t index_count_ = 0;
    uint32_t count_ = 0;
    uint32_t next_seq_ = 0;
    std::unique_ptr<Arena> arena_;
    std::vector<KeyForm> forms_;                     // per index
    std::vector<std::unique_ptr<KeyIndex>> indexes_;  // per index
    std::vector<uint8_t> probe_;
    std::vector<uint8_t> held_;  // a key kept while probe_ serves others
    std::unique_ptr<Bulk> bulk_;  // set during a bulk load
};
