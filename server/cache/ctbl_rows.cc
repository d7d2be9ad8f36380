#include "server/cache/ctbl_rows.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cassert>
#include <cstring>
#include <future>
#include <new>
#include <system_error>

#include "server/cache/parallel.h"
#include "server/cache/prefault.h"

// Entry layout: the record (rec_size bytes), then at the next 4-byte boundary one 32-bit tie
// number per index that is not unique (its rows' order among equal keys), rounded up to 8 bytes.
// Entries live in blocks of 64, 128, ... 1024 entries, then in blocks of whole huge pages (at
// least 2048 entries each); reference r is the r-th entry counted over the blocks in order. Once
// the table has a block of huge pages, the next one is made ready on a helper thread while the
// current one fills (fresh memory costs most on its first touch).
struct CachedRows::Arena {
    static constexpr uint32_t kFirst = 64;
    static constexpr uint32_t kGrowing = 5;                            // blocks that double
    static constexpr uint32_t kGrown = kFirst * ((1u << kGrowing) - 1);  // entries in them
    static constexpr size_t kLargeMin = 2048;                         // entries per later block

    explicit Arena(size_t entry_stride)
        : stride(entry_stride),
          large_bytes((kLargeMin * stride + kHugePage - 1) & ~(kHugePage - 1)),
          large(static_cast<uint32_t>(large_bytes / stride)),
          large_inverse(UINT64_MAX / large + 1) {}
    ~Arena() {
        if (coming.valid()) coming.wait();
    }

    size_t stride;
    size_t large_bytes;       // bytes of a later block
    uint32_t large;           // entries per later block
    uint64_t large_inverse;   // divides a 32-bit number by large with one multiplication
    std::vector<PrefaultedBlock> blocks;
    std::future<PrefaultedBlock> coming;  // the next later block, being made ready
    uint32_t room = 0;  // entries in the blocks
    uint32_t next = 0;  // entries handed out from the blocks in order
    std::vector<uint32_t> free;

    uint32_t block_size(size_t b) const { return b < kGrowing ? kFirst << b : large; }
    uint8_t* at(uint32_t ref) const {
        if (ref < kGrown) {
            const size_t b = std::bit_width(ref / kFirst + 1) - 1;
            return blocks[b].get() + (ref - kFirst * ((1u << b) - 1)) * stride;
        }
        const uint32_t r = ref - kGrown;
        const auto q = static_cast<uint32_t>((static_cast<unsigned __int128>(large_inverse) * r) >> 64);
        return blocks[kGrowing + q].get() + size_t{r - q * large} * stride;
    }
    // The next block: a later one from the helper thread when one is coming (and the one after
    // it then started), otherwise made here.
    PrefaultedBlock next_block() {
        if (blocks.size() < kGrowing) return PrefaultedBlock(block_size(blocks.size()) * stride);
        PrefaultedBlock block = coming.valid() ? coming.get() : PrefaultedBlock(large_bytes);
        try {
            coming = std::async(std::launch::async, [bytes = large_bytes] { return PrefaultedBlock(bytes); });
        } catch (const std::system_error&) {
            // No helper: the next block is made when it is needed.
        } catch (const std::bad_alloc&) {
        }
        return block;
    }
    // A free entry's reference, or kNone when memory runs out.
    uint32_t alloc() {
        if (!free.empty()) {
            const uint32_t ref = free.back();
            free.pop_back();
            return ref;
        }
        if (next == UINT32_MAX - 1) return kNone;
        if (next == room) {
            const uint32_t entries = block_size(blocks.size());
            PrefaultedBlock block = next_block();
            if (!block.get()) return kNone;
            try {
                blocks.push_back(std::move(block));
            } catch (const std::bad_alloc&) {
                return kNone;
            }
            room = room > UINT32_MAX - entries ? UINT32_MAX : room + entries;
        }
        return next++;
    }
    void release(uint32_t ref) {
        try {
            free.push_back(ref);
        } catch (const std::bad_alloc&) {
            // The entry stays unused until the rows are cleared.
        }
    }
    void reset() {
        next = 0;
        free.clear();
    }
    size_t memory() const {
        size_t n = free.capacity() * sizeof(uint32_t);
        for (const PrefaultedBlock& block : blocks)
            n += block.size();
        return n;
    }
};

// How the cache forms an index's key bytes: the schema's key, then per column the corrections
// that make unsigned byte order equal the index's compare for any record: a text's bytes after
// its terminator are zeroed, a character's sign bit is flipped (it compares as a signed char).
struct CachedRows::KeyForm {
    struct Fix {
        uint32_t at, len;
        field_type type;
    };
    uint32_t key_len = 0;
    std::vector<Fix> fixes;
    int32_t tie = -1;  // slot of the entry's tie number; -1 for a unique index
    const CachedRows* rows = nullptr;
    int32_t index = 0;
};

// A bulk load in progress. Per index the first and the last row in index order among the rows
// looked at so far (equal keys: the earliest first, the latest last) with their keys: a unique
// index looks at each row as it comes, the others when their ends are asked for. Per unique index
// a hash of the rows by key, made when a search first needs it: until then a key above the last
// or below the first is known to be missing without one (rows that come in key order never need
// it).
struct CachedRows::Bulk {
    struct Ends {
        uint32_t first = kNone, last = kNone;
        uint32_t seen = 0;  // rows looked at
        std::vector<uint8_t> first_key, last_key;
    };
    // A hash slot: the row's reference + 1 (0: a free slot), above it 32 bits of its key's hash.
    using Hash = std::vector<uint64_t, PrefaultAllocator<uint64_t>>;  // read at random
    std::vector<Ends> ends;
    std::vector<Hash> hashes;
    bool failed = false;  // a build ran out of memory: the next add builds first
};

namespace {

// Bytes a key column takes in the schema's key form.
uint32_t key_bytes(const field_desc& f) {
    switch (f.type) {
        case FIELD_A:
            return 1;
        case FIELD_C:
            return f.len;
        case FIELD_T:
            return 8;
        default:
            return f.size;
    }
}

// 32 well-mixed bits of a key's hash.
uint32_t hash_key(const uint8_t* key, uint32_t len) {
    uint64_t h = 1469598103934665603ull;
    for (uint32_t i = 0; i < len; ++i)
        h = (h ^ key[i]) * 1099511628211ull;
    h ^= h >> 29;
    h *= 0xbf58476d1ce4e5b9ull;
    return static_cast<uint32_t>(h >> 32);
}

// Rows from which a build's key extraction uses helper threads; below, the thread starts would
// cost more than they save.
constexpr uint32_t kParallelRows = 16384;
// Rows per task of the key extraction.
constexpr uint32_t kExtractRows = 32768;

}  // namespace

CachedRows::CachedRows(const table_desc* desc) : desc_(desc) {}

CachedRows::~CachedRows() = default;

std::unique_ptr<CachedRows> CachedRows::create(const table_desc* desc) {
    try {
        std::unique_ptr<CachedRows> rows(new CachedRows(desc));
        uint32_t ties = 0, max_key = 0;
        for (const index_desc* ix = desc->indexes; ix->name; ++ix) {
            KeyForm form;
            form.key_len = ix->key_len;
            uint32_t at = 0;
            for (int c = 0; c < INDEX_MAX_COLUMNS && ix->fields[c] >= 0; ++c) {
                const field_desc& f = desc->fields[ix->fields[c]];
                if (f.type == FIELD_C || f.type == FIELD_A) form.fixes.push_back({at, key_bytes(f), f.type});
                at += key_bytes(f);
            }
            assert(at == ix->key_len);
            if (!ix->unique) form.tie = static_cast<int32_t>(ties++);
            form.rows = rows.get();
            form.index = rows->index_count_;
            max_key = std::max(max_key, ix->key_len);
            rows->forms_.push_back(std::move(form));
            ++rows->index_count_;
        }
        for (int32_t i = 0; i < rows->index_count_; ++i) {
            // The forms stay where they are from here on: each index reads its ties through one.
            const KeyForm& form = rows->forms_[i];
            const KeyTies tie =
                form.tie >= 0 ? KeyTies{&CachedRows::seq_of, &form} : KeyTies{nullptr, nullptr};
            rows->indexes_.push_back(std::make_unique<KeyIndex>(rows->forms_[i].key_len, tie));
        }
        rows->probe_.resize(max_key);
        rows->held_.resize(max_key);
        const size_t ties_at = (desc->rec_size + 3) & ~size_t{3};
        rows->arena_ = std::make_unique<Arena>((ties_at + 4 * ties + 7) & ~size_t{7});
        return rows;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void* CachedRows::record(uint32_t ref) const {
    return arena_->at(ref);
}

uint32_t* CachedRows::seq_slot(uint32_t ref, int32_t i) const {
    const size_t ties_at = (desc_->rec_size + 3) & ~size_t{3};
    return reinterpret_cast<uint32_t*>(arena_->at(ref) + ties_at) + forms_[i].tie;
}

// An index's tie numbers, read from the entries through the index's key form.
uint32_t CachedRows::seq_of(const void* context, uint32_t ref) {
    const auto* form = static_cast<const KeyForm*>(context);
    return *form->rows->seq_slot(ref, form->index);
}

void CachedRows::make_key(int32_t i, const void* rec, uint8_t* out) const {
    desc_->indexes[i].make_key(out, rec);
    for (const KeyForm::Fix& fix : forms_[i].fixes) {
        uint8_t* p = out + fix.at;
        if (fix.type == FIELD_A) {
            *p ^= 0x80;
            continue;
        }
        const auto* end = static_cast<uint8_t*>(memchr(p, 0, fix.len));
        if (end) memset(const_cast<uint8_t*>(end), 0, fix.len - (end - p));
    }
}

const uint8_t* CachedRows::probe_key(int32_t i, const void* rec) {
    make_key(i, rec, probe_.data());
    return probe_.data();
}

size_t CachedRows::memory() const {
    size_t n = arena_->memory();
    for (const auto& ix : indexes_)
        n += ix->memory();
    if (bulk_) {
        for (const auto& v : bulk_->hashes)
            n += v.capacity() * sizeof(uint64_t);
    }
    return n;
}

// --- bulk load --------------------------------------------------------------------------------

bool CachedRows::start_bulk() {
    clear();
    try {
        auto bulk = std::make_unique<Bulk>();
        bulk->ends.resize(index_count_);
        for (int32_t i = 0; i < index_count_; ++i) {
            bulk->ends[i].first_key.resize(forms_[i].key_len);
            bulk->ends[i].last_key.resize(forms_[i].key_len);
        }
        bulk->hashes.resize(index_count_);
        bulk_ = std::move(bulk);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// Takes row ref, whose key in index i is key, into the index's ends.
void CachedRows::see(int32_t i, uint32_t ref, const uint8_t* key) {
    Bulk::Ends& e = bulk_->ends[i];
    const uint32_t key_len = forms_[i].key_len;
    if (e.first == kNone || memcmp(key, e.first_key.data(), key_len) < 0) {
        e.first = ref;
        memcpy(e.first_key.data(), key, key_len);
    }
    if (e.last == kNone || memcmp(key, e.last_key.data(), key_len) >= 0) {
        e.last = ref;
        memcpy(e.last_key.data(), key, key_len);
    }
    e.seen = ref + 1;
}

// Brings index i's ends up to every row.
void CachedRows::see_all(int32_t i) {
    for (uint32_t ref = bulk_->ends[i].seen; ref < count_; ++ref)
        see(i, ref, probe_key(i, arena_->at(ref)));
}

// Puts row ref, whose key's hash is fp, into index i's hash (which has room).
void CachedRows::hash_insert(int32_t i, uint32_t ref, uint32_t fp) {
    Bulk::Hash& hash = bulk_->hashes[i];
    const size_t mask = hash.size() - 1;
    size_t h = fp & mask;
    while (hash[h])
        h = (h + 1) & mask;
    hash[h] = uint64_t{fp} << 32 | (ref + 1);
}

// Gives index i's hash room for count_ + 1 rows: made from every row when it has none yet,
// otherwise grown twice as large from the hashes it holds. false when memory runs out.
bool CachedRows::hash_room(int32_t i) {
    Bulk::Hash& hash = bulk_->hashes[i];
    if ((size_t{count_} + 1) * 2 <= hash.size()) return true;
    const bool made = !hash.empty();
    try {
        Bulk::Hash grown(std::max<size_t>(64, std::bit_ceil((size_t{count_} + 1) * 2)), 0);
        hash.swap(grown);
        if (made) {
            for (const uint64_t slot : grown)
                if (slot) hash_insert(i, static_cast<uint32_t>(slot) - 1, static_cast<uint32_t>(slot >> 32));
        } else {
            for (uint32_t ref = 0; ref < count_; ++ref) {
                const uint8_t* key = probe_key(i, arena_->at(ref));
                hash_insert(i, ref, hash_key(key, forms_[i].key_len));
            }
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

uint32_t CachedRows::bulk_add(const void* rec) {
    Bulk& bulk = *bulk_;
    for (int32_t i = 0; i < index_count_; ++i)
        if (!bulk.hashes[i].empty() && !hash_room(i)) return kNone;
    const uint32_t ref = arena_->alloc();
    if (ref == kNone) return kNone;
    assert(ref == count_);  // an empty arena hands out its entries in order
    memcpy(arena_->at(ref), rec, desc_->rec_size);
    for (int32_t i = 0; i < index_count_; ++i) {
        if (forms_[i].tie >= 0) *seq_slot(ref, i) = next_seq_;
        if (!desc_->indexes[i].unique) continue;
        const uint8_t* key = probe_key(i, rec);
        see(i, ref, key);
        if (!bulk.hashes[i].empty()) hash_insert(i, ref, hash_key(key, forms_[i].key_len));
    }
    ++next_seq_;
    ++count_;
    return ref;
}

uint32_t CachedRows::bulk_find(int32_t i, const void* rec, core_result* rc) {
    const Bulk::Ends& e = bulk_->ends[i];
    if (e.first == kNone) return kNone;
    const uint8_t* key = probe_key(i, rec);
    const uint32_t key_len = forms_[i].key_len;
    if (memcmp(key, e.last_key.data(), key_len) > 0 || memcmp(key, e.first_key.data(), key_len) < 0)
        return kNone;
    memcpy(held_.data(), key, key_len);  // the probe buffer serves the rows' keys below
    if (bulk_->hashes[i].empty() && !hash_room(i)) {
        *rc = ERR_NO_MEMORY;
        return kNone;
    }
    const Bulk::Hash& hash = bulk_->hashes[i];
    const uint32_t fp = hash_key(held_.data(), key_len);
    const size_t mask = hash.size() - 1;
    uint32_t first = kNone;  // equal keys (a unique index may hold them): the earliest row
    for (size_t h = fp & mask; hash[h]; h = (h + 1) & mask) {
        const uint32_t ref = static_cast<uint32_t>(hash[h]) - 1;
        if (hash[h] >> 32 != fp || ref >= first) continue;
        if (memcmp(probe_key(i, arena_->at(ref)), held_.data(), key_len) == 0) first = ref;
    }
    return first;
}

// The key bytes and references of every row for each index (items[i] as KeyIndex::build takes
// them), extracted in parts of rows on helper threads for a large table (which also make the
// room ready, one index each).
bool CachedRows::extract_items(std::vector<ByteBuffer>& items, unsigned threads) const {
    if (count_ == 0) return true;
    std::atomic<bool> room{true};
    parallel_for(items.size(), threads, [&](size_t i) {
        if (!items[i].grow(size_t{count_} * indexes_[i]->item_size())) room.store(false);
    });
    if (!room.load()) return false;
    const size_t parts = (size_t{count_} + kExtractRows - 1) / kExtractRows;
    parallel_for(parts, threads, [&](size_t part) {
        const uint32_t begin = static_cast<uint32_t>(part * kExtractRows);
        const uint32_t end = std::min(count_, begin + kExtractRows);
        for (int32_t i = 0; i < index_count_; ++i) {
            const size_t stride = indexes_[i]->item_size(), key_len = forms_[i].key_len;
            uint8_t* item = items[i].data() + begin * stride;
            for (uint32_t ref = begin; ref < end; ++ref, item += stride) {
                make_key(i, arena_->at(ref), item);
                memcpy(item + key_len, &ref, sizeof ref);
            }
        }
    });
    return true;
}

core_result CachedRows::ready() {
    if (!bulk_) return CORE_OK;
    bulk_->failed = true;  // until every index is built
    const unsigned threads = count_ >= kParallelRows ? parallel_processors() : 1;
    std::vector<ByteBuffer> items;
    std::vector<int32_t> order;  // the longest keys first, so that the longest builds start first
    try {
        items.resize(index_count_);
        for (int32_t i = 0; i < index_count_; ++i)
            order.push_back(i);
    } catch (const std::bad_alloc&) {
        return ERR_NO_MEMORY;
    }
    std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) {
        return forms_[a].key_len > forms_[b].key_len;
    });
    if (!extract_items(items, threads)) return ERR_NO_MEMORY;
    std::atomic<bool> built{true};
    parallel_for(order.size(), threads, [&](size_t k) {
        const int32_t i = order[k];
        if (!indexes_[i]->build(items[i], count_)) built.store(false, std::memory_order_relaxed);
    });
    if (!built.load()) return ERR_NO_MEMORY;
    bulk_.reset();
    return CORE_OK;
}

// --- rows -------------------------------------------------------------------------------------

uint32_t CachedRows::add(const void* rec) {
    if (!bulk_ && count_ == 0) (void)start_bulk();
    if (bulk_ && bulk_->failed && ready() != CORE_OK) return kNone;
    if (bulk_) return bulk_add(rec);
    if (next_seq_ >= UINT32_MAX - 1) renumber();
    const uint32_t ref = arena_->alloc();
    if (ref == kNone) return kNone;
    memcpy(arena_->at(ref), rec, desc_->rec_size);
    for (int32_t i = 0; i < index_count_; ++i) {
        if (forms_[i].tie >= 0) *seq_slot(ref, i) = next_seq_;
        make_key(i, rec, probe_.data());
        if (indexes_[i]->insert(probe_.data(), ref)) continue;
        while (--i >= 0) {
            make_key(i, rec, probe_.data());
            indexes_[i]->erase(probe_.data(), ref);
        }
        arena_->release(ref);
        return kNone;
    }
    ++next_seq_;
    ++count_;
    return ref;
}

uint32_t CachedRows::find(int32_t i, const void* rec, core_result* rc) {
    *rc = CORE_OK;
    if (loading() && desc_->indexes[i].unique) return bulk_find(i, rec, rc);
    *rc = ready();
    if (*rc != CORE_OK) return kNone;
    const uint8_t* key = probe_key(i, rec);
    const KeyIndex& ix = *indexes_[i];
    const KeyIndex::Cursor c = ix.lower_bound(key);
    if (c == ix.end() || memcmp(ix.key(c), key, forms_[i].key_len) != 0) return kNone;
    return ix.ref(c);
}

bool CachedRows::loading() const {
    return bulk_ && !bulk_->failed;
}

uint32_t CachedRows::extreme(int32_t i, bool last, core_result* rc) {
    *rc = CORE_OK;
    if (loading()) {
        see_all(i);
        return last ? bulk_->ends[i].last : bulk_->ends[i].first;
    }
    *rc = ready();
    if (*rc != CORE_OK) return kNone;
    const KeyIndex& ix = *indexes_[i];
    KeyIndex::Cursor c = last ? ix.end() : ix.first();
    if (last && !ix.prev(c)) return kNone;
    return c == ix.end() ? kNone : ix.ref(c);
}

void CachedRows::unlink(uint32_t ref, const bool* changed) {
    const void* rec = arena_->at(ref);
    for (int32_t i = 0; i < index_count_; ++i) {
        if (changed && !changed[i]) continue;
        make_key(i, rec, probe_.data());
        indexes_[i]->erase(probe_.data(), ref);
    }
}

bool CachedRows::relink(uint32_t ref, const bool* changed) {
    if (next_seq_ >= UINT32_MAX - 1) renumber();
    const void* rec = arena_->at(ref);
    bool ok = true;
    for (int32_t i = 0; i < index_count_; ++i) {
        if (changed && !changed[i]) continue;
        if (forms_[i].tie >= 0) *seq_slot(ref, i) = next_seq_;
        make_key(i, rec, probe_.data());
        ok = indexes_[i]->insert(probe_.data(), ref) && ok;
    }
    ++next_seq_;
    return ok;
}

void CachedRows::release(uint32_t ref) {
    arena_->release(ref);
    --count_;
}

bool CachedRows::holds(int32_t i, uint32_t ref) {
    make_key(i, arena_->at(ref), probe_.data());
    return indexes_[i]->contains(probe_.data(), ref);
}

void CachedRows::clear() {
    for (auto& ix : indexes_)
        ix->clear();
    arena_->reset();
    bulk_.reset();
    count_ = 0;
    next_seq_ = 0;
}

// Before the tie numbers run out: renumbers each index's rows 0, 1, ... in its order, which
// keeps every order as it is.
void CachedRows::renumber() {
    for (int32_t i = 0; i < index_count_; ++i) {
        if (forms_[i].tie < 0) continue;
        const KeyIndex& ix = *indexes_[i];
        uint32_t n = 0;
        for (KeyIndex::Cursor c = ix.first(); c != ix.end(); ix.next(c))
            *seq_slot(ix.ref(c), i) = n++;
        indexes_[i]->reseat();
    }
    next_seq_ = count_;
}
