// Arbitrary message bodies through every table's parse and diff parse. The first byte picks the
// table (low 7 bits, modulo the 28 tables) and the routine (bit 7: diff onto a cleared record).
// Whatever is accepted must be a valid record that composes to a body parsing back to it.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/msg_holder.h"
#include "common/msg.h"
#include "schema/tables.h"

namespace {

const table_desc* const kTables[] = {
    &Event_desc,
    &Registry_desc,
    &Registry_hist_desc,
    &Firm_desc,
    &Firm_hist_desc,
    &Workstation_desc,
    &Workstation_hist_desc,
    &Issue_desc,
    &Issue_hist_desc,
    &Quote_desc,
    &Quote_hist_desc,
    &SaveOrder_desc,
    &RepoQuotes_desc,
    &RepoQuotes_hist_desc,
    &Trade_desc,
    &Trade_hist_desc,
    &News_desc,
    &Asset_desc,
    &SettlPair_desc,
    &AssetIO_desc,
    &IsCode_desc,
    &RightSale_desc,
    &Bond_desc,
    &Aggregate_desc,
    &Limit_desc,
    &LegalLimit_desc,
    &ReplDeleted_desc,
    &ReplReg_desc,
};

void require(bool ok) {
    if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const table_desc& t = *kTables[(data[0] & 0x7F) % std::size(kTables)];
    const bool diff = (data[0] & 0x80) != 0;
    CoreMsg in;
    if (msg_set_body(in.get(), data + 1, static_cast<uint32_t>(size - 1)) != CORE_OK) return 0;
    std::vector<uint64_t> rec(t.rec_size / 8 + 1);
    std::vector<uint64_t> back(t.rec_size / 8 + 1);
    t.rec_clear(rec.data());
    const core_result rc =
        diff ? t.rec_parse_diff(rec.data(), nullptr, in.get()) : t.rec_parse(rec.data(), in.get());
    require(in->cursor <= in->length);
    if (rc != CORE_OK) return 0;
    require(t.rec_check(rec.data()) == CORE_OK);

    CoreMsg out;
    require(t.rec_compose(out.get(), rec.data()) == CORE_OK);
    require(t.rec_parse(back.data(), out.get()) == CORE_OK);
    require(out->cursor == out->length);
    require(t.rec_equal(rec.data(), back.data()) == 1);
    require(t.rec_hash(rec.data()) == t.rec_hash(back.data()));
    return 0;
}
