// The benchmarks' table: 1,000,000 Quote records in a flat-file (memory-only) table cache, built
// once per program, with the records' generator and a seconds clock.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "common/ini.h"
#include "schema/tables.h"
#include "server/cache/ctbl.h"
#include "server/cache/ctbl_ops.h"

inline constexpr uint32_t kQuotes = 1'000'000;

using BenchClock = std::chrono::steady_clock;
inline double seconds_since(BenchClock::time_point start) {
    return std::chrono::duration<double>(BenchClock::now() - start).count();
}

// A valid Quote record: issue, firm and price spread so that every index has ties and spread.
inline Quote_rec make_quote(uint32_t id, uint32_t rev, std::mt19937& rng) {
    Quote_rec q;
    Quote_desc.rec_clear(&q);
    q.id = id;
    q.rev = rev;
    q.type = rng() % 2 ? 'B' : 'S';
    q.issueID = rng() % 200;
    snprintf(q.issue_name, sizeof q.issue_name, "IS%u", q.issueID);
    q.firmID = rng() % 1000;
    snprintf(q.firm_name, sizeof q.firm_name, "F%u", q.firmID);
    snprintf(q.wks, sizeof q.wks, "WKS%u", static_cast<unsigned>(rng() % 5000));
    q.catalyst = static_cast<uint8_t>(rng() % 2);
    uint32_t price = rng() % 100000000;  // the low 8 of the 16 digits
    for (int i = 7; i >= 4; --i, price /= 100)
        q.price[i] = static_cast<uint8_t>((price / 10 % 10) << 4 | price % 10);
    return q;
}

// The temporary directory of the run, with an INI file for the flat-file cache and no console log.
inline std::string bench_dir() {
    static const std::string dir = [] {
        char name[] = "/tmp/meridel-bench-XXXXXX";
        if (!mkdtemp(name)) abort();
        const std::string ini = std::string(name) + "/bench.ini";
        FILE* f = fopen(ini.c_str(), "w");
        if (!f) abort();
        fputs(
            "[options]\nconsole=-1\n[cache]\nflat_file=1\ntrlog=256\n[trace]\n"
            "ctbl: startup=0\nctbl: created table %s=0\nctbl: init%s table %s=0\n"
            "exporting %s=0\nimporting %s=0\n",
            f);
        fclose(f);
        if (ini_startup(ini.c_str(), INI_QUIET) != CORE_OK) abort();
        return std::string(name);
    }();
    return dir;
}

// The cache's Quote table holding records 1 to kQuotes (committed), built on first use.
inline CTBL* quote_table() {
    static CTBL* table = [] {
        bench_dir();
        CTBL* t = nullptr;
        if (ctbl_startup(0) != CORE_OK || ctbl_open_table(&t, &Quote_desc) != CORE_OK) abort();
        if (ctbl_begintrans() != CORE_OK || ctbl_init_table(t) != CORE_OK) abort();
        std::mt19937 rng(5);
        for (uint32_t id = 1; id <= kQuotes; ++id) {
            const Quote_rec q = make_quote(id, id, rng);
            if (ctbl_add_rec(t, &q) != CORE_OK) abort();
            if (id % 100000 == 0 && (ctbl_commit() != CORE_OK || ctbl_begintrans() != CORE_OK))
                abort();
        }
        if (ctbl_commit() != CORE_OK) abort();
        return t;
    }();
    return table;
}
