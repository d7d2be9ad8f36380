/*
 * Turns the command line into an upstream_settings in a single pass from left to right, and holds
 * the help text. Options that take a whole number or a file name are looked up in two local tables
 * that pair a switch with the settings field it fills; the remaining switches are handled by hand
 * in the loop. Numbers go through one strict reader, so a malformed or out-of-range value ends the
 * parse with a one-line reason. Values are stored as they are met, so fields of options not given
 * keep the defaults of the struct.
 */
#include "tools/upstream/upstream_settings.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Adjacent literals joined by the compiler into one string, so every line needs its own \n. Ranges
// and defaults are repeated here by hand: a change to a limit in upstream_parse_args or to a
// default in upstream_settings has to be made in this text too.
constexpr const char* kUsage =
    "usage: upstream [OPTIONS] INIFILE\n"
    "\n"
    "Plays the upstream server and the source of live changes for data servers: a service on the\n"
    "messaging network that holds its tables in memory as a replication master, answers\n"
    "REPLS_START from them, publishes live changes to the data servers and records the\n"
    "notifications and alerts they send. It also plays the exchange's central node: as\n"
    "\"master\" it answers the message scheme request and every transaction message (packed or\n"
    "as XML text) with a reply, and as \"check\" (a second service of its login) it reads the\n"
    "signed messages and the crypto test; each one is checked and logged with its verdict\n"
    "(\"central: ...\" lines).\n"
    "\n"
    "INIFILE is the service's INI file: [Carrow] (the network), [APPLICATION] NAME, PASSWORD and\n"
    "SERVICE (the login; the service defaults to \"master\", so that a login ROOT also receives\n"
    "the alerts sent to \"ROOT.master\"), [options] logfile, and [repl] with mode=master,\n"
    "children= and the server's settings (max_records_to_post, msg_mode,\n"
    "msg_min_size_to_compress). The login must be in the group \"InfoSrc\" for the data servers\n"
    "to take its live changes.\n"
    "\n"
    "Options:\n"
    "  --load FILE       load the tables from an export file at the start\n"
    "  --issues N        generate N Issue rows at the start (after --load)\n"
    "  --quotes N        generate N Quote rows\n"
    "  --trades N        generate N Trade rows\n"
    "  --firms N         generate N Firm rows (MC0000 on), the firms of the generated quotes,\n"
    "                    trades and assets (without it they name 250 firms that have no rows)\n"
    "  --assets N        generate N Asset rows, the firms' holdings of the instruments\n"
    "  --seed N          seed of the generated rows and of the random changes (default 1)\n"
    "  --rate R          publish R times a second (a fraction is allowed): with --script its\n"
    "                    next line, otherwise --changes random changes of the tables\n"
    "  --changes N       random changes per publication (1 to 1000, default 1)\n"
    "  --group           publish as REPLC_ONLINE_BEGIN, one message per change and\n"
    "                    REPLC_ONLINE_END instead of one REPLC_ONLINE compound\n"
    "  --script FILE     publish the file's lines in order: at --rate lines a second, or every\n"
    "                    line at once without --rate\n"
    "  --to ADDRESS      publish to ADDRESS as well (repeatable); every data server that sends\n"
    "                    REPLS_START is published to from then on\n"
    "  --record FILE     append each notification and alert received to FILE\n"
    "  --life N          claim the database life number N (REPLC_WRONG_LIFE to other lives)\n"
    "  --db-version N    claim the database version N (REPLC_WRONG_VERSION to other versions;\n"
    "                    formerly --version N, which now prints the program's version)\n"
    "  --busy N          answer the first N requests with REPLC_SERVER_BUSY\n"
    "  --busy-after N    answer N requests as usual before the busy ones (a replication that\n"
    "                    has begun then waits until the command busy 0)\n"
    "  --hold N          hold each of the next N requests until another request comes (at most\n"
    "                    30 s), then answer them in the order they came: a slow answer\n"
    "  --delay MS        answer every request MS milliseconds after it came, in order; live\n"
    "                    changes go on meanwhile\n"
    "  --help, -h        print this text\n"
    "  --version         print the program's version\n"
    "Publishing starts once there is somebody to publish to.\n"
    "\n"
    "A publication (a script line, or a text command to the service) is one or more changes\n"
    "separated by ';', optionally preceded by the word \"group\" (sent as a group):\n"
    "  add TABLE [COLUMN=VALUE ...]          a new row; id and revision come from the table\n"
    "  update TABLE ID COLUMN=VALUE ...      new values for row ID (REPLC_ONLINE_UPDATE)\n"
    "  delete TABLE ID                       deletes row ID, leaving a deletion marker\n"
    "  remove TABLE ID                       deletes row ID without a marker\n"
    "                                        (REPLC_ONLINE_DELETE_EMPTY)\n"
    "  skip TABLE                            uses up one revision (REPLC_ONLINE_SKIPPED)\n"
    "Values are texts as the export file's [field_init] takes them (decimals \"12.5\", date-times\n"
    "\"YYYY/MM/DD hh:mm:ss.cc\"); a value with blanks is written in double quotes. The changes of\n"
    "one publication are applied to the tables in one transaction: when one fails, none is\n"
    "applied and nothing is sent. '#' starts a comment line in a script.\n"
    "\n"
    "Each REPLS_START is logged with its inputs and next revisions (\"upstream: REPLS_START from\n"
    "'ADDRESS' retry N: INPUT@REV ...\").\n"
    "\n"
    "Text commands (from the console, or from a sender in the admin group):\n"
    "  a publication as above                answers \"*OK* rev N\" (the last revision) or the "
    "error\n"
    "  status                                the tables with rows, next revision and checksum\n"
    "  crc TABLE                             the table's checksum as 0x%08X\n"
    "  to ADDRESS                            publish to ADDRESS as well\n"
    "  life N, version N, busy N, hold N,    as the options --life, --db-version, --busy, --hold,\n"
    "  delay MS, rate R                      --delay and --rate, from now on (rate 0 stops the\n"
    "                                        random changes)\n"
    "\n"
    "The record file holds one line per message received, with \\n and \\\\ escaped:\n"
    "  notify 0xCODE SENDER TEXT             notifications 0x8700 to 0x8702\n"
    "  alert SENDER SOURCE LEVEL TEXT        alerts (0x8340)\n";

// Reads a whole decimal number within [low, high].
bool read_number(const char* text, double low, double high, double* out) {
    // A null text is what the caller passes when the switch was the last argument, so a missing
    // value and an empty one fail alike.
    if (text == nullptr || *text == '\0') return false;
    // strtod reports overflow only through errno and doesn't clear it on success, so a value left
    // by an earlier call would make a good number fail.
    errno = 0;
    char* end = nullptr;
    const double value = strtod(text, &end);
    // The whole text must be consumed: "12x" stops at the x and "abc" stops at its first
    // character, so both fail. The range test is written as a negated "inside" so that NaN, for
    // which every comparison is false, is rejected as well. Fractions pass here; callers that need
    // an integer check for that themselves.
    if (errno != 0 || *end != '\0' || !(value >= low && value <= high)) return false;
    *out = value;
    return true;
}

}  // namespace

// The text is a string literal: it stays valid for the whole run and must not be freed.
const char* upstream_usage() {
    return kUsage;
}

// Works through argv once and stops at the first error, or at the first help or version switch,
// whichever comes first. Repeating a number or file option overwrites the earlier value, while
// --to adds to a list.
upstream_args upstream_parse_args(int argc, char** argv, upstream_settings* s, std::string* error) {
    // One option with an integer value: the exact switch, the field in *s it writes, and the
    // inclusive limits. The limits are doubles because they are compared with what read_number
    // returns; a double holds every uint32_t exactly.
    struct Count {
        const char* name;
        uint32_t* field;
        double low, high;
    };
    // No upper limit may exceed 4294967295, the largest uint32_t, because the accepted number is
    // cast to that type. A new integer option needs just a row here and its line in the help text.
    const Count counts[] = {
        {"--issues", &s->issues, 0, 10'000'000},
        {"--quotes", &s->quotes, 0, 10'000'000},
        {"--trades", &s->trades, 0, 10'000'000},
        {"--firms", &s->firms, 0, 10'000},
        {"--assets", &s->assets, 0, 10'000'000},
        {"--seed", &s->seed, 0, 4294967295.0},
        {"--changes", &s->changes, 1, 1000},
        {"--life", &s->life, 0, 4294967295.0},
        {"--db-version", &s->version, 0, 4294967295.0},
        {"--busy", &s->busy, 0, 1'000'000},
        {"--busy-after", &s->busy_after, 0, 1'000'000},
        {"--hold", &s->hold, 0, 1'000'000},
        {"--delay", &s->delay, 0, 600'000},
    };
    // One option whose value is stored as it stands; whether the file exists isn't checked here.
    struct Text {
        const char* name;
        std::string* field;
    };
    const Text texts[] = {{"--load", &s->load}, {"--script", &s->script}, {"--record", &s->record}};

    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Null when the switch is the last argument; the branches that need a value test for it.
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        // Returns at once, so help and version work without an INIFILE and whatever follows them
        // is ignored. "--version 5" therefore prints the version; the claimed database version is
        // set by --db-version.
        if (arg == "--help" || arg == "-h") return upstream_args::help;
        if (arg == "--version") return upstream_args::version;
        // Takes no value, so it continues here and skips the extra step at the end of the loop,
        // which would swallow the next argument.
        if (arg == "--group") {
            s->form = upstream_form::group;
            continue;
        }
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // leading dash. Anything without one is the INIFILE, which may stand before, between or
        // after the options.
        if (arg.rfind("-", 0) != 0) {
            if (!s->ini.empty()) {
                *error = "more than one INIFILE: '" + s->ini + "' and '" + arg + "'";
                return upstream_args::error;
            }
            s->ini = arg;
            continue;
        }
        // Set by whichever lookup below recognises the switch; if none does, the argument is
        // reported as unknown.
        bool known = false;
        for (const Count& c : counts) {
            if (arg != c.name) continue;
            double number = 0;
            // The order matters: the range check comes first because casting a double outside
            // uint32_t's range is undefined. The comparison after the cast then rejects fractions:
            // "2.5" becomes 2, which differs from 2.5, while "1e3" passes as 1000.
            if (!read_number(value, c.low, c.high, &number) ||
                number != static_cast<double>(static_cast<uint32_t>(number))) {
                *error = arg + " needs a whole number from " +
                         std::to_string(static_cast<uint64_t>(c.low)) + " to " +
                         std::to_string(static_cast<uint64_t>(c.high));
                return upstream_args::error;
            }
            *c.field = static_cast<uint32_t>(number);
            known = true;
        }
        for (const Text& t : texts) {
            if (arg != t.name) continue;
            if (value == nullptr || *value == '\0') {
                *error = arg + " needs a file name";
                return upstream_args::error;
            }
            *t.field = value;
            known = true;
        }
        if (arg == "--rate") {
            // Kept as a double without the whole-number check, so 0.5 is accepted and means one
            // publication every two seconds.
            if (!read_number(value, 0, 1'000'000, &s->rate)) {
                *error = "--rate needs a number from 0 to 1000000";
                return upstream_args::error;
            }
            known = true;
        } else if (arg == "--to") {
            if (value == nullptr || *value == '\0') {
                *error = "--to needs an address";
                return upstream_args::error;
            }
            s->to.emplace_back(value);
            known = true;
        }
        if (!known) {
            *error = "unknown switch '" + arg + "'";
            return upstream_args::error;
        }
        // Reached only by options that had a value, so i + 1 is a valid index. The value is
        // skipped whatever it looks like: in "--seed -1" the -1 fails the range check and is never
        // read as a switch.
        ++i;  // the option's value
    }
    // Can be tested only after the loop, since the INIFILE may be the last argument. An empty
    // argument counts as missing too.
    if (s->ini.empty()) {
        *error = "INIFILE missing";
        return upstream_args::error;
    }
    return upstream_args::run;
}
