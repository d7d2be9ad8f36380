#include "server/cache/ctbl_rows.h"

#include <bit>
#include <cassert>
#include <cstring>
#include <new>

#include "server/cache/prefault.h"

// Entry layout: the record (rec_size bytes), then at the next 4-byte boundary one 32-bit tie
// number per index that is not unique (its rows' order among equal keys), rounded up to 8 bytes.
// Entries live in blocks of 64, 128, ... 1024 entries, then 2048 each; reference r is the r-th
// entry counted over the blocks in order.
struct CachedRows::Arena {
    static constexpr uint32_t kFirst = 64;
    static constexpr uint32_t kGrowing = 5;                            // blocks that double
    static constexpr uint32_t kGrown = kFirst * ((1u << kGrowing) - 1);  // entries in them
    static constexpr uint32_t kLast = kFirst << kGrowing;              // entries per later block

    size_t stride;
    std::vector<std::unique_ptr<uint8_t[]>> blocks;
    uint32_t next = 0;  // entries handed out from the blocks in order
    std::vector<uint32_t> free;

    static uint32_t block_size(size_t b) { return b < kGrowing ? kFirst << b : kLast; }
    uint8_t* at(uint32_t ref) const {
        size_t b;
        uint32_t start;
        if (ref < kGrown) {
            b = std::bit_width(ref / kFirst + 1) - 1;
            start = kFirst * ((1u << b) - 1);
        } else {
            b = kGrowing + (ref - kGrown) / kLast;
            start = kGrown + static_cast<uint32_t>(b - kGrowing) * kLast;
        }
        return blocks[b].get() + (ref - start) * stride;
    }
    uint32_t capacity() const {
        uint32_t n = 0;
        for (size_t b = 0; b < blocks.size(); ++b)
            n += block_size(b);
        return n;
    }
    // A free entry's reference, or kNone when memory runs out.
    uint32_t alloc() {
        if (!free.empty()) {
            const uint32_t ref = free.back();
            free.pop_back();
            return ref;
        }
        if (next == UINT32_MAX - 1) return kNone;
        if (next == capacity()) {
            const size_t bytes = block_size(blocks.size()) * stride;
            auto* block = new (std::nothrow) uint8_t[bytes];
            if (!block) return kNone;
            prefault(block, bytes);
            try {
                blocks.emplace_back(block);
            } catch (const std::bad_alloc&) {
                delete[] block;
                return kNone;
            }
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
        return capacity() * stride + free.capacity() * sizeof(uint32_t);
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

// A bulk load in progress: per index the rows' key bytes and references in arrival order (as
// KeyIndex::build takes them), and per unique index a hash of those references by key.
struct CachedRows::Bulk {
    std::vector<ByteBuffer> items;
    using Hash = std::vector<uint32_t, PrefaultAllocator<uint32_t>>;  // read at random
    std::vector<Hash> hashes;  // reference + 1, or 0 for a free slot
    bool sorted = false;  // a build began (and ran out of memory): items are no longer in order
    // Per index the first and the last row in index order so far (equal keys: the earliest
    // first, the latest last).
    std::vector<uint32_t> first, last;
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

uint64_t hash_key(const uint8_t* key, uint32_t len) {
    uint64_t h = 1469598103934665603ull;
    for (uint32_t i = 0; i < len; ++i)
        h = (h ^ key[i]) * 1099511628211ull;
    return h ^ (h >> 29);
}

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
        rows->arena_ = std::make_unique<Arena>();
        const size_t ties_at = (desc->rec_size + 3) & ~size_t{3};
        rows->arena_->stride = (ties_at + 4 * ties + 7) & ~size_t{7};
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
        for (const auto& v : bulk_->items)
            n += v.capacity();
        for (const auto& v : bulk_->hashes)
            n += v.capacity() * sizeof(uint32_t);
    }
    return n;
}

// --- bulk load --------------------------------------------------------------------------------

bool CachedRows::start_bulk() {
    clear();
    try {
        auto bulk = std::make_unique<Bulk>();
        bulk->items.resize(index_count_);
        bulk->hashes.resize(index_count_);
        bulk->first.assign(index_count_, kNone);
        bulk->last.assign(index_count_, kNone);
        bulk_ = std::move(bulk);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

uint32_t CachedRows::bulk_add(const void* rec) {
    Bulk& bulk = *bulk_;
    try {
        for (int32_t i = 0; i < index_count_; ++i) {
            if (!bulk.items[i].reserve(bulk.items[i].size() + indexes_[i]->item_size()))
                return kNone;
            if (!desc_->indexes[i].unique) continue;
            Bulk::Hash& hash = bulk.hashes[i];
            if ((size_t{count_} + 1) * 2 <= hash.size()) continue;
            // Rehash into twice the room, from the keys kept in the items.
            Bulk::Hash grown(std::max<size_t>(64, hash.size() * 2), 0);
            const size_t mask = grown.size() - 1, stride = indexes_[i]->item_size();
            for (uint32_t r = 0; r < count_; ++r) {
                size_t h = hash_key(bulk.items[i].data() + r * stride, forms_[i].key_len) & mask;
                while (grown[h])
                    h = (h + 1) & mask;
                grown[h] = r + 1;
            }
            hash.swap(grown);
        }
    } catch (const std::bad_alloc&) {
        return kNone;
    }
    const uint32_t ref = arena_->alloc();
    if (ref == kNone) return kNone;
    assert(ref == count_);  // an empty arena hands out its entries in order
    memcpy(arena_->at(ref), rec, desc_->rec_size);
    for (int32_t i = 0; i < index_count_; ++i) {
        if (forms_[i].tie >= 0) *seq_slot(ref, i) = next_seq_;
        ByteBuffer& items = bulk.items[i];
        const size_t key_len = forms_[i].key_len, stride = key_len + sizeof ref;
        uint8_t* item = items.grow(stride);  // within the room reserved above
        make_key(i, rec, item);
        memcpy(item + key_len, &ref, sizeof ref);
        uint32_t& first = bulk.first[i];
        uint32_t& last = bulk.last[i];
        if (first == kNone || memcmp(item, items.data() + first * stride, key_len) < 0) first = ref;
        if (last == kNone || memcmp(item, items.data() + last * stride, key_len) >= 0) last = ref;
        if (!desc_->indexes[i].unique) continue;
        Bulk::Hash& hash = bulk.hashes[i];
        const size_t mask = hash.size() - 1;
        size_t h = hash_key(item, forms_[i].key_len) & mask;
        while (hash[h])
            h = (h + 1) & mask;
        hash[h] = ref + 1;
    }
    ++next_seq_;
    ++count_;
    return ref;
}

uint32_t CachedRows::bulk_find(int32_t i, const void* rec) {
    const Bulk::Hash& hash = bulk_->hashes[i];
    if (hash.empty()) return kNone;
    const uint8_t* key = probe_key(i, rec);
    const uint32_t key_len = forms_[i].key_len;
    const size_t mask = hash.size() - 1, stride = indexes_[i]->item_size();
    uint32_t first = kNone;  // equal keys (a unique index may hold them): the earliest row
    for (size_t h = hash_key(key, key_len) & mask; hash[h]; h = (h + 1) & mask) {
        const uint32_t ref = hash[h] - 1;
        if (ref < first && memcmp(bulk_->items[i].data() + ref * stride, key, key_len) == 0) first = ref;
    }
    return first;
}

core_result CachedRows::ready() {
    if (!bulk_) return CORE_OK;
    bulk_->sorted = true;
    for (int32_t i = 0; i < index_count_; ++i) {
        if (!indexes_[i]->build(bulk_->items[i], count_)) return ERR_NO_MEMORY;
    }
    bulk_.reset();
    return CORE_OK;
}

// --- rows -------------------------------------------------------------------------------------

uint32_t CachedRows::add(const void* rec) {
    if (!bulk_ && count_ == 0) (void)start_bulk();
    if (bulk_ && bulk_->sorted && ready() != CORE_OK) return kNone;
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
    if (bulk_ && !bulk_->sorted && desc_->indexes[i].unique) return bulk_find(i, rec);
    *rc = ready();
    if (*rc != CORE_OK) return kNone;
    const uint8_t* key = probe_key(i, rec);
    const KeyIndex& ix = *indexes_[i];
    const KeyIndex::Cursor c = ix.lower_bound(key);
    if (c == ix.end() || memcmp(ix.key(c), key, forms_[i].key_len) != 0) return kNone;
    return ix.ref(c);
}

bool CachedRows::loading() const {
    return bulk_ && !bulk_->sorted;
}

uint32_t CachedRows::extreme(int32_t i, bool last, core_result* rc) {
    *rc = CORE_OK;
    if (bulk_ && !bulk_->sorted) return last ? bulk_->last[i] : bulk_->first[i];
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
