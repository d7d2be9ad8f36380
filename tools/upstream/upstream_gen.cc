/*
 * Fills the tables with invented market rows and draws random live changes from the rows present.
 * Issue, Firm and Asset rows follow from a row number, the seed and, for moments, today's date;
 * Quote and Trade rows also consume a random stream, so the order of draws is part of the result.
 * Tables agree because names, prices and lots are recomputed from the same instrument or firm
 * number and not looked up. upstream_generate commits rows in batches, while
 * upstream_random_change returns a change for the caller to apply. Instrument and firm numbers
 * start at 0, row ids at 1.
 */
#include "tools/upstream/upstream_gen.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>

#include "common/bcd.h"
#include "common/dt.h"
#include "common/log.h"
#include "common/sys.h"
#include "common/text.h"
#include "server/repl/repl.h"
#include "server/repl/repl_access.h"

namespace {

// Limits how many rows one transaction holds: 25,000 rows go in as 10,000, 10,000 and 5,000.
constexpr uint32_t kBatch = 10'000;
// Instruments quoted when no issue rows are generated.
constexpr uint32_t kImpliedIssues = 100;
constexpr uint32_t kFirms = 250;

// A number from the instrument number and the seed, the same in every run.
uint32_t mix(uint32_t n, uint32_t seed) {
    // Unsigned arithmetic wraps here, which is well defined. For one seed these steps map
    // different n to different results; the remainders taken by callers may still coincide.
    uint32_t h = n * 0x9E3779B1u ^ (seed + 0x7F4A7C15u);
    h ^= h >> 16;
    h *= 0x85EBCA6Bu;
    h ^= h >> 13;
    return h;
}

// The instrument's ticker: four or more capital letters, distinct for every n.
void issue_name(char* out, size_t size, uint32_t n) {
    // A permutation of the four-letter space, so that neighbours do not look alike.
    uint32_t code = n < 456976 ? (n * 7919u + 104729u) % 456976u : n;
    char text[8];
    int len = 0;
    // Writes base-26 digits, lowest first, and at least four of them. For n = 0 the code is
    // 104729, whose digits 1, 24, 24, 5 give BYYF. From n = 456976 on, code is n itself and needs
    // five or more letters, so it cannot meet a four-letter name.
    for (int i = 0; i < 4 || code > 0; ++i, code /= 26) {
        // Seven letters cover every 32-bit number, since 26 to the seventh power is above 2 to the
        // 32nd, so nothing is cut and text keeps room for the zero.
        if (len == 7) break;
        text[len++] = static_cast<char>('A' + code % 26);
    }
    text[len] = '\0';
    text_ncopy(out, text, size);
}

// The instrument's ISIN-like code.
void issue_code(char* out, size_t size, uint32_t n, uint32_t seed) {
    snprintf(out, size, "XX%09u%u", mix(n, seed + 1) % 1'000'000'000, n % 10);
}

// Reference price of instrument n: 1 to 5000 with 2 decimals; lot 1, 10 or 100.
double issue_price(uint32_t n, uint32_t seed) {
    // The remainder is 0 to 499,899, which gives 100 to 499,999 hundredths, or 1.00 to 4999.99.
    return std::round(100.0 + (mix(n, seed) % 499'900)) / 100.0;
}
uint32_t issue_lot(uint32_t n, uint32_t seed) {
    const uint32_t lots[] = {1, 10, 100};
    return lots[mix(n, seed) / 7 % 3];
}

// digits, scale and sign must be those of the column, because they decide how the bytes are laid
// out. The result of the conversion is dropped, so the value has to fit.
void set_dec(uint8_t* field, unsigned digits, unsigned scale, double value,
             bool is_signed = false) {
    (void)bcd_from_double(field, bcd_make_prec(digits, scale, is_signed), value);
}

double get_dec(const uint8_t* field, unsigned digits, unsigned scale, bool is_signed = false) {
    double value = 0;
    (void)bcd_to_double(&value, field, bcd_make_prec(digits, scale, is_signed));
    return value;
}

// Today at 10:00 plus seconds.
DATETIME trading_time(uint32_t seconds) {
    DATETIME dt;
    dt_now(&dt);
    dt.hour = 10;
    dt.minute = 0;
    dt.second = 0;
    dt.hundredths = 0;
    // Callers pass raw random numbers. The remainder keeps the moment within 8 hours 20 minutes
    // after 10:00, so before 18:20 of the same day.
    dt_add(&dt, DT_SECONDS, static_cast<int32_t>(seconds % 30'000));
    return dt;
}

void firm_name(char* out, size_t size, uint32_t firm) {
    char text[16];
    snprintf(text, sizeof text, "MC%04u", firm);
    text_ncopy(out, text, size);
}

REPLTBL* table_named(const char* name) {
    for (uint32_t i = 0; i < repl_table_count(); ++i) {
        REPLTBL* t = repl_table_at(i);
        if (strcmp(repl_table_desc(t)->name, name) == 0) return t;
    }
    return nullptr;
}

// Adds count rows made by make(i) in transactions of kBatch rows.
template <class Make>
core_result add_rows(REPLTBL* t, uint32_t count, Make make) {
    if (t == nullptr) return ERR_NOT_FOUND;
    for (uint32_t done = 0; done < count;) {
        repl_begintrans(REPL_TBL);
        core_result rc = CORE_OK;
        for (uint32_t end = std::min(count, done + kBatch); rc == CORE_OK && done < end; ++done) {
            // make is called once for each row, in rising order, which keeps random draws
            // repeatable.
            auto rec = make(done);
            rc = repl_add_rec(t, &rec);
        }
        if (rc != CORE_OK) {
            // Undoes the current batch alone; batches committed before it stay in the table.
            repl_rollback(REPL_TBL);
            return rc;
        }
        repl_commit(REPL_TBL);
    }
    return CORE_OK;
}

}  // namespace

Issue_rec upstream_make_issue(uint32_t n, uint32_t seed) {
    Issue_rec r;
    Issue_desc.rec_clear(&r);
    const double price = issue_price(n, seed);
    const uint32_t lot = issue_lot(n, seed);
    issue_name(r.name, sizeof r.name, n);
    snprintf(r.registration_number, sizeof r.registration_number, "1-%02u-%05u-A", n % 100,
             mix(n, seed) % 100'000);
    issue_code(r.ISIN, sizeof r.ISIN, n, seed);
    char full[64];
    snprintf(full, sizeof full, "%s ordinary share", r.name);
    (void)text_to_wide(full, r.full_name, std::size(r.full_name));
    text_ncopy(r.currency, "RUB", sizeof r.currency);
    text_ncopy(r.price_currency, "RUB", sizeof r.price_currency);
    text_ncopy(r.settl_currency, "RUB", sizeof r.settl_currency);
    text_ncopy(r.depo_accounts, "DEP", sizeof r.depo_accounts);
    text_ncopy(r.lstg, "A1", sizeof r.lstg);
    set_dec(r.nominal, 16, 5, 1.0);
    set_dec(r.total_amt, 16, 0, 1'000'000.0 * (1 + mix(n, seed) % 1000));
    set_dec(r.lot_volume, 16, 0, lot);
    set_dec(r.lot, 16, 0, lot);
    r.type = 1;
    r.issue_type = 1;
    r.prec = 2;
    r.trade_on_off = 1;
    r.deleted = 'N';
    const DATETIME open = trading_time(0);
    r.create_moment = open;
    r.modify_moment = open;
    set_dec(r.bid_best_price, 16, 5, price * 0.999);
    set_dec(r.ask_best_price, 16, 5, price * 1.001);
    set_dec(r.bid_inside_price, 16, 5, price * 0.999);
    set_dec(r.ask_inside_price, 16, 5, price * 1.001);
    set_dec(r.bid_inside_size, 16, 0, 10.0 * lot);
    set_dec(r.ask_inside_size, 16, 0, 12.0 * lot);
    r.bid_change = r.ask_change = r.trade_change = ' ';
    r.bid_change_alert = r.ask_change_alert = ' ';
    set_dec(r.open_price, 16, 5, price);
    set_dec(r.previous_close, 16, 5, price);
    set_dec(r.trade_price, 16, 5, price);
    set_dec(r.market_price, 16, 5, price);
    set_dec(r.min_trade_price, 16, 5, price);
    set_dec(r.max_trade_price, 16, 5, price);
    return r;
}

Firm_rec upstream_make_firm(uint32_t n, uint32_t seed) {
    Firm_rec r;
    Firm_desc.rec_clear(&r);
    firm_name(r.name, sizeof r.name, n);
    r.trade_on_off = 1;
    snprintf(r.inn, sizeof r.inn, "77%08u", mix(n, seed + 2) % 100'000'000);
    char full[64];
    snprintf(full, sizeof full, "%s member firm", r.name);
    (void)text_to_wide(full, r.full_name, std::size(r.full_name));
    snprintf(r.phone, sizeof r.phone, "+7 495 %03u-%02u-%02u", mix(n, seed) % 1000, n / 100 % 100,
             n % 100);
    (void)text_to_wide("Moscow", r.city, std::size(r.city));
    const DATETIME open = trading_time(0);
    r.create_moment = open;
    r.modify_moment = open;
    r.deleted = 'N';
    r.modified = 'N';
    return r;
}

// n selects name, price and lot, while issue_id is merely stored, so the caller must pass a
// matching pair. firms must not be 0, as it is a divisor. Adding, dropping or reordering a draw
// from rng changes this row and those after it for a given seed.
Quote_rec upstream_make_quote(uint32_t n, uint32_t issue_id, uint32_t firms, uint32_t seed,
                              std::mt19937& rng) {
    Quote_rec q;
    Quote_desc.rec_clear(&q);
    const double price = issue_price(n, seed);
    const uint32_t lot = issue_lot(n, seed);
    const uint32_t firm = rng() % firms;
    q.moment = trading_time(rng());
    q.type = rng() % 2 ? 'B' : 'S';
    q.issueID = issue_id;
    issue_name(q.issue_name, sizeof q.issue_name, n);
    q.firmID = firm + 1;
    firm_name(q.firm_name, sizeof q.firm_name, firm);
    snprintf(q.wks, sizeof q.wks, "%s%02u", q.firm_name, static_cast<unsigned>(rng() % 20));
    // Within 2% of the reference price, in ticks of 0.01.
    const double offset = (static_cast<int>(rng() % 401) - 200) / 10'000.0;
    // The draw is made signed before 200 is taken off, or low draws would wrap. A draw of 0 gives
    // -2%, so 100.00 becomes 98.00; the result is rounded to whole hundredths.
    set_dec(q.price, 16, 5, std::round(price * (1 + offset) * 100) / 100);
    const double qty = lot * (1 + rng() % 500);
    set_dec(q.qty, 16, 0, qty);
    set_dec(q.res_qty, 16, 0, qty);
    set_dec(q.init_qty, 16, 0, qty);
    q.paycond = 'T';
    text_ncopy(q.dcc, "CCP", sizeof q.dcc);
    q.change = ' ';
    text_ncopy(q.lstg, "A1", sizeof q.lstg);
    text_ncopy(q.depo_accounts, "DEP", sizeof q.depo_accounts);
    text_ncopy(q.bank_accounts, "BNK", sizeof q.bank_accounts);
    q.visible = 1;
    q.ext_id = rng() % 1'000'000;
    return q;
}

Trade_rec upstream_make_trade(uint32_t n, uint32_t issue_id, uint32_t firms, uint32_t seed,
                              std::mt19937& rng) {
    Trade_rec t;
    Trade_desc.rec_clear(&t);
    const double price = std::round(issue_price(n, seed) *
                                    (1 + (static_cast<int>(rng() % 201) - 100) / 10'000.0) * 100) /
                         100;
    const uint32_t lot = issue_lot(n, seed);
    const uint32_t lots = 1 + rng() % 200;
    const uint32_t buyer = rng() % firms;
    const uint32_t other = rng();
    // The seller stands 1 to firms - 1 places after the buyer, counted in a circle, so the two
    // differ. With 6 firms, buyer 4 and other 8, the step is 1 + 3 and the seller is 2. A single
    // firm trades with itself.
    const uint32_t seller = firms > 1 ? (buyer + 1 + other % (firms - 1)) % firms : buyer;
    t.type = 'T';
    t.type_ext = ' ';
    t.status = 1;
    t.issueID = issue_id;
    issue_name(t.issue_name, sizeof t.issue_name, n);
    set_dec(t.price, 16, 5, price);
    // qty counts lots here and lot_volume counts units: 3 lots of 10 at 2.50 give 3, 30 and a
    // volume of 75.00.
    set_dec(t.qty, 16, 0, lots);
    set_dec(t.lot_volume, 16, 0, static_cast<double>(lots) * lot);
    set_dec(t.volume, 26, 2, price * lots * lot, true);
    set_dec(t.repurchase, 26, 2, 0, true);
    t.repo_action = ' ';
    t.trade_moment = trading_time(rng());
    t.affirm_moment = t.trade_moment;
    text_ncopy(t.price_currency, "RUB", sizeof t.price_currency);
    text_ncopy(t.payment_currency, "RUB", sizeof t.payment_currency);
    set_dec(t.price_rate, 16, 6, 1.0);
    set_dec(t.payment_rate, 16, 6, 1.0);
    text_ncopy(t.dcc, "CCP", sizeof t.dcc);
    t.init_ID = buyer + 1;
    firm_name(t.init_name, sizeof t.init_name, buyer);
    snprintf(t.init_wks, sizeof t.init_wks, "%s01", t.init_name);
    t.init_action = 'B';
    t.conf_ID = seller + 1;
    firm_name(t.conf_name, sizeof t.conf_name, seller);
    snprintf(t.conf_wks, sizeof t.conf_wks, "%s01", t.conf_name);
    t.conf_action = 'S';
    text_ncopy(t.lstg, "A1", sizeof t.lstg);
    text_ncopy(t.depo_accounts, "DEP", sizeof t.depo_accounts);
    text_ncopy(t.bank_accounts, "BNK", sizeof t.bank_accounts);
    t.visible = 1;
    t.vis_price = 1;
    t.market = 1;
    return t;
}

// issue is an instrument number, not a row id; name and code come from the functions the Issue row
// uses, so they match for the same seed. Firms are dealt out in turn by n % firms, so firms must
// not be 0.
Asset_rec upstream_make_asset(uint32_t n, uint32_t issue, uint32_t firms, uint32_t seed) {
    Asset_rec a;
    Asset_desc.rec_clear(&a);
    const uint32_t firm = n % firms;
    text_ncopy(a.code, "DEPO", sizeof a.code);
    firm_name(a.firm_name, sizeof a.firm_name, firm);
    snprintf(a.acct_num, sizeof a.acct_num, "%s-%05u", a.firm_name, n);
    issue_name(a.name, sizeof a.name, issue);
    issue_code(a.i_code, sizeof a.i_code, issue, seed);
    a.active_type = 'S';
    const double amount = static_cast<double>(issue_lot(issue, seed)) * (1 + mix(n, seed) % 1000);
    // Holds free + blocked = initial from the start; the live changes drawn below keep that sum.
    set_dec(a.initial, 26, 2, amount, true);
    set_dec(a.free, 26, 2, amount, true);
    set_dec(a.blocked, 26, 2, 0, true);
    text_ncopy(a.accounts, "DEP", sizeof a.accounts);
    return a;
}

// A count of 0 skips its table, which then need not exist. The first error stops the work, but
// batches committed by then remain.
core_result upstream_generate(const upstream_counts& counts, uint32_t seed) {
    REPLTBL* issues = table_named("Issue");
    // Read before any issue is added, so that issue number n gets the id first_issue + n.
    const uint32_t first_issue = issues != nullptr ? repl_next_id(issues) : 0;
    core_result rc = CORE_OK;
    if (counts.issues > 0)
        rc = add_rows(issues, counts.issues,
                      [&](uint32_t i) { return upstream_make_issue(i, seed); });
    if (rc == CORE_OK && counts.firms > 0)
        rc = add_rows(table_named("Firm"), counts.firms,
                      [&](uint32_t i) { return upstream_make_firm(i, seed); });
    const uint32_t spread = counts.issues > 0 ? counts.issues : kImpliedIssues;
    const uint32_t firms = counts.firms > 0 ? counts.firms : kFirms;
    auto issue_id = [&](uint32_t n) { return counts.issues > 0 ? first_issue + n : 0; };
    // One stream serves quotes and then trades, so another number of quotes also changes the
    // trades.
    std::mt19937 rng(seed);
    if (rc == CORE_OK && counts.quotes > 0) {
        rc = add_rows(table_named("Quote"), counts.quotes, [&](uint32_t) {
            const uint32_t n = rng() % spread;
            return upstream_make_quote(n, issue_id(n), firms, seed, rng);
        });
    }
    if (rc == CORE_OK && counts.trades > 0) {
        rc = add_rows(table_named("Trade"), counts.trades, [&](uint32_t) {
            const uint32_t n = rng() % spread;
            return upstream_make_trade(n, issue_id(n), firms, seed, rng);
        });
    }
    if (rc == CORE_OK && counts.assets > 0) {
        rc = add_rows(table_named("Asset"), counts.assets, [&](uint32_t i) {
            return upstream_make_asset(i, mix(i, seed + 3) % spread, firms, seed);
        });
    }
    if (rc == CORE_OK) {
        log_printf("upstream: generated %u Issue, %u Quote and %u Trade rows\n", counts.issues,
                   counts.quotes, counts.trades);
        if (counts.firms > 0 || counts.assets > 0)
            log_printf("upstream: generated %u Firm and %u Asset rows\n", counts.firms,
                       counts.assets);
    }
    return rc;
}

namespace {

// A live row of t drawn at random (a few tries), read into rec; false when none was found.
template <class Rec>
bool random_row(REPLTBL* t, std::mt19937& rng, Rec* rec) {
    const uint32_t next = repl_next_id(t);
    if (next <= 1) return false;
    for (int attempt = 0; attempt < 8; ++attempt) {
        repl_table_desc(t)->rec_clear(rec);
        // Ids of deleted rows are drawn as well, which is why a miss is tried again; after eight
        // misses a sparse table counts as having no row.
        rec->id = 1 + rng() % (next - 1);
        int32_t found = 0;
        if (repl_get_rec(t, 0, rec, &found) == CORE_OK && found) return true;
    }
    return false;
}

// Values follow the order of the list, and a name the table lacks is skipped silently. A delete
// passes an empty list.
upstream_change set(const table_desc* desc, upstream_op op, uint32_t id,
                    std::initializer_list<std::pair<const char*, std::string>> values) {
    upstream_change c;
    c.op = op;
    c.desc = desc;
    c.id = id;
    for (const auto& [name, text] : values) {
        for (const field_desc* f = desc->fields; f->name != nullptr; ++f) {
            if (strcmp(f->name, name) == 0) c.values.emplace_back(f, text);
        }
    }
    return c;
}

// op keeps its default, add. The record's bytes are copied into row, so a temporary record may be
// passed; Rec must be plain data.
template <class Rec>
upstream_change add(const table_desc* desc, const Rec& rec) {
    upstream_change c;
    c.desc = desc;
    const auto* bytes = reinterpret_cast<const uint8_t*>(&rec);
    c.row.assign(bytes, bytes + sizeof rec);
    return c;
}

std::string number(double value, int decimals) {
    char text[64];
    snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// The change mark of an update ("+" or "-"), drawn from rng; the other one when the drawn one is
// the row's mark and the update's other values are the row's (same): an update that changes
// nothing is refused.
std::string change_sign(std::mt19937& rng, bool same, char mark) {
    const char drawn = rng() % 2 ? '+' : '-';
    return std::string(1, same && drawn == mark ? (drawn == '+' ? '-' : '+') : drawn);
}

// A firm's trading switched off or on, or an asset's amount moved between free and blocked (two
// in three); nullopt when neither table has a live row.
std::optional<upstream_change> firm_or_asset_change(REPLTBL* firms, REPLTBL* assets,
                                                    std::mt19937& rng) {
    Asset_rec a;
    // The draw comes first, so it is used up even without an Asset table. When no asset is found
    // the firm is tried, but not the other way round: the third that goes to firms yields nullopt
    // if there are none.
    if (rng() % 3 != 0 && assets != nullptr && random_row(assets, rng, &a)) {
        // A tenth or more of the holding is blocked, or the blocked part freed again.
        const double initial = get_dec(a.initial, 26, 2, true);
        // A draw of 3 on a holding of 100.00 blocks 4 tenths, 40.00, and leaves 60.00 free.
        const double blocked =
            get_dec(a.blocked, 26, 2, true) > 0 ? 0 : std::round(initial * (1 + rng() % 10)) / 10;
        return set(&Asset_desc, upstream_op::update, a.id,
                   {{"free", number(initial - blocked, 2)}, {"blocked", number(blocked, 2)}});
    }
    Firm_rec f;
    if (firms != nullptr && random_row(firms, rng, &f)) {
        return set(&Firm_desc, upstream_op::update, f.id,
                   {{"trade_on_off", f.trade_on_off != 0 ? "0" : "1"}});
    }
    return std::nullopt;
}

}  // namespace

// The seed must be the one the tables were generated with, so that new rows match the old in price
// and lot. The pick sets the first choice: below 60 updates a quote, below 70 deletes one, below
// 80 updates an issue, below 90 adds a trade and the rest add a quote. When no row is found,
// control falls through to the next kinds.
upstream_change upstream_random_change(uint32_t seed, std::mt19937& rng) {
    REPLTBL* quotes = table_named("Quote");
    REPLTBL* issues = table_named("Issue");
    REPLTBL* firms = table_named("Firm");
    REPLTBL* assets = table_named("Asset");
    const uint32_t issue_rows = issues != nullptr ? repl_next_id(issues) - 1 : 0;
    const uint32_t firm_rows = firms != nullptr ? repl_next_id(firms) - 1 : 0;
    const uint32_t asset_rows = assets != nullptr ? repl_next_id(assets) - 1 : 0;
    // The draw is made just when such rows exist, so the stream depends on which tables are
    // filled.
    if ((firm_rows > 0 || asset_rows > 0) && rng() % 10 == 0) {
        if (std::optional<upstream_change> c = firm_or_asset_change(firms, assets, rng)) return *c;
    }
    const uint32_t pick = rng() % 100;
    Quote_rec q;
    if (pick < 60 && quotes != nullptr && random_row(quotes, rng, &q)) {
        const double price =
            get_dec(q.price, 16, 5) * (1 + (static_cast<int>(rng() % 21) - 10) / 10'000.0);
        const double qty = std::max(1.0, get_dec(q.qty, 16, 0) - rng() % 5);
        // Compares the texts that will be sent: a price of 1.00 moved by 0.1% is still 1.00 at two
        // decimals, and an update that changes nothing is refused, so change_sign must know.
        const bool same = number(price, 2) == number(get_dec(q.price, 16, 5), 2) &&
                          qty == get_dec(q.qty, 16, 0);
        return set(&Quote_desc, upstream_op::update, q.id,
                   {{"price", number(price, 2)},
                    {"qty", number(qty, 0)},
                    {"change", change_sign(rng, same, q.change)}});
    }
    if (pick < 70 && quotes != nullptr && random_row(quotes, rng, &q))
        return set(&Quote_desc, upstream_op::del, q.id, {});
    Issue_rec is;
    if (pick < 80 && issues != nullptr && random_row(issues, rng, &is)) {
        const double price =
            get_dec(is.trade_price, 16, 5) * (1 + (static_cast<int>(rng() % 101) - 50) / 10'000.0);
        const bool same = number(price, 2) == number(get_dec(is.trade_price, 16, 5), 2);
        return set(&Issue_desc, upstream_op::update, is.id,
                   {{"trade_price", number(price, 2)},
                    {"trade_change", change_sign(rng, same, is.trade_change)}});
    }
    // Rows of generated issues have the ids 1 to issue_rows when the tables were generated.
    const uint32_t spread = issue_rows > 0 ? issue_rows : kImpliedIssues;
    const uint32_t n = rng() % spread;
    const uint32_t issue_id = issue_rows > 0 ? n + 1 : 0;
    // Rows of generated firms likewise have the ids 1 to firm_rows.
    const uint32_t firm_spread = firm_rows > 0 ? firm_rows : kFirms;
    if (pick < 90 && table_named("Trade") != nullptr)
        return add(&Trade_desc, upstream_make_trade(n, issue_id, firm_spread, seed, rng));
    // Reached by picks from 90 up, and by lower ones that found no row when there is no Trade
    // table.
    return add(&Quote_desc, upstream_make_quote(n, issue_id, firm_spread, seed, rng));
}
