// Fuzzes the import reader: each input is imported as an export file into open flat-file tables
// inside a transaction that is rolled back. Inputs that begin with the signature get their two
// checksums set right half of the time, so that the sections and the directory are reached too.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/ini.h"
#include "common/text.h"
#include "schema/tables.h"
#include "server/cache/ctbl.h"
#include "server/cache/impex.h"

namespace {

std::string g_file;

void put_le32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char dir[] = "/tmp/import-fuzz-XXXXXX";
    if (!mkdtemp(dir)) abort();
    const std::string ini = std::string(dir) + "/fuzz.ini";
    g_file = std::string(dir) + "/input";
    FILE* f = fopen(ini.c_str(), "w");
    if (!f) abort();
    fputs(
        "[options]\nconsole=-1\n[cache]\nflat_file=1\ntrlog=64\n"
        "[field_subst]\nFirm.old=name\n[field_init]\nFirm.phone=1\n[trace]\n"
        "ctbl: startup=0\nctbl: created table %s=0\nctbl: init%s table %s=0\nimporting %s=0\n",
        f);
    fclose(f);
    if (ini_startup(ini.c_str(), INI_QUIET) != CORE_OK || ctbl_startup(0) != CORE_OK) abort();
    CTBL* t = nullptr;
    for (const table_desc* d : {&ReplReg_desc, &ReplDeleted_desc, &Firm_desc, &Quote_desc})
        if (ctbl_open_table(&t, d) != CORE_OK) abort();
    if (ctbl_begintrans() != CORE_OK) abort();
    for (int32_t i = 0; (t = ctbl_table_at(i)); ++i)
        if (ctbl_init_table(t) != CORE_OK) abort();
    if (ctbl_commit() != CORE_OK) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string bytes(reinterpret_cast<const char*>(data), size);
    auto* p = reinterpret_cast<uint8_t*>(bytes.data());
    if (size >= 29 && size % 2 == 0 && memcmp(p, "KVXexport", 9) == 0) {
        uint32_t body_crc = 0;
        hash_bytes(&body_crc, p + 29, size - 29);
        put_le32(p + 9, static_cast<uint32_t>(size - 29));
        put_le32(p + 13, body_crc);
        uint32_t hdr_crc = 0;
        hash_bytes(&hdr_crc, p + 9, 16);
        put_le32(p + 25, hdr_crc);
    }
    FILE* f = fopen(g_file.c_str(), "wb");
    if (!f) abort();
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    if (ctbl_begintrans() != CORE_OK) abort();
    (void)_impex(g_file.c_str(), nullptr, 1, size % 3 == 0 ? "u" : "");
    if (ctbl_rollback() != CORE_OK) abort();
    return 0;
}
