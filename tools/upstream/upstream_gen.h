// Generated trading data for the upstream tool: Firm, Issue, Quote, Trade and Asset rows with
// plausible values (member firms, instruments with a reference price and lot, quotes around it,
// trades between firms, the firms' holdings of the instruments), reproducible from a seed, and
// the random live changes made of them. Runs on the thread that
// owns the replication engine; the engine must run as master with the tables open.
#pragma once

#include <cstdint>
#include <random>

#include "common/result.h"
#include "schema/tables.h"
#include "tools/upstream/upstream_change.h"

// The instrument with number n (0-based) of a run seeded with seed: its row, without id and rev.
Issue_rec upstream_make_issue(uint32_t n, uint32_t seed);
// The member firm with number n (0-based), named like the firms of the quotes and trades.
Firm_rec upstream_make_firm(uint32_t n, uint32_t seed);
// A quote or trade on instrument n (issue_id: that instrument's row id, 0 when there is none) by
// firms drawn from rng among the first `firms` (firm f has the id f + 1).
Quote_rec upstream_make_quote(uint32_t n, uint32_t issue_id, uint32_t firms, uint32_t seed,
                              std::mt19937& rng);
Trade_rec upstream_make_trade(uint32_t n, uint32_t issue_id, uint32_t firms, uint32_t seed,
                              std::mt19937& rng);
// Holding n: firm n % firms's position in instrument `issue`, all of it free.
Asset_rec upstream_make_asset(uint32_t n, uint32_t issue, uint32_t firms, uint32_t seed);

struct upstream_counts {
    uint32_t issues = 0, quotes = 0, trades = 0, firms = 0, assets = 0;
};

// Adds the rows through the engine's master-mode adds (each gets the table's next id and
// revision), issues first, in transactions of 10,000 rows. Quotes, trades and assets are spread
// over the issues generated now, or over 100 instruments without issue rows when none are, and
// over the firms generated now, or 250 firms without rows when none are. 0, or the first failure
// (that transaction rolled back; earlier ones stay).
[[nodiscard]] core_result upstream_generate(const upstream_counts& counts, uint32_t seed);

// One random change of the tables: mostly new prices and quantities of quotes, some withdrawn
// and new quotes, new trades, new last prices of issues; when Firm or Asset has rows, one change
// in ten is a firm's trading switched off or on or an asset's amount moved between free and
// blocked. Reads the tables (a TBL transaction must
// be open). Always gives a change (a new quote when nothing else can be drawn).
upstream_change upstream_random_change(uint32_t seed, std::mt19937& rng);
