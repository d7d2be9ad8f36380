// The upstream tool's command line: what it loads or generates into its tables, how it publishes
// live changes, where it records what it receives. Parsed once on the main thread before the
// service starts; the rest of the tool reads the fields.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// How a publication of several changes travels.
enum class upstream_form {
    compound,  // one REPLC_ONLINE holding every change as a sub-message
    group,     // REPLC_ONLINE_BEGIN, one message per change, REPLC_ONLINE_END
};

struct upstream_settings {
    std::string ini;      // the service's INI file (required)
    std::string load;     // export file loaded into the tables at the start ("" none)
    uint32_t issues = 0;  // rows generated at the start, per table
    uint32_t quotes = 0;
    uint32_t trades = 0;
    uint32_t firms = 0;
    uint32_t assets = 0;
    uint32_t seed = 1;     // of the generated rows and the random changes
    double rate = 0;       // publications a second (0: none unless a script gives them)
    uint32_t changes = 1;  // random changes per publication (1 to 1000)
    upstream_form form = upstream_form::compound;
    std::string script;           // file of publications, one a line ("" none)
    std::vector<std::string> to;  // addresses every publication goes to besides the requesters
    std::string record;           // file of the notifications and alerts received ("" log only)
    // What the server answers besides its tables (for tests of the clients' reactions):
    uint32_t life = 0;        // the database life number it claims (0: its own, read as usual)
    uint32_t version = 0;     // the database version it claims (0: the schema's)
    uint32_t busy = 0;        // the first requests answered REPLC_SERVER_BUSY
    uint32_t busy_after = 0;  // requests answered as usual before those
    uint32_t hold = 0;        // the next requests held until another request comes (30 s at most)
    uint32_t delay = 0;       // milliseconds every request waits before it is answered
};

// What upstream_parse_args found.
enum class upstream_args { run, help, version, error };

// Parses argv (argv[0] is the program). On error, *error holds a one-line reason; settings are
// then partly filled.
upstream_args upstream_parse_args(int argc, char** argv, upstream_settings* settings,
                                  std::string* error);
// The text of --help.
const char* upstream_usage();
