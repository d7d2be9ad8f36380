/*
 * Sorts a command's arguments in one pass into plain words and switch values, and stops with a
 * reason at the first one that breaks the spec. The upper word limit is tested as each word
 * arrives, the lower one after the loop.
 */
#include "tools/carrow-site/site_args.h"

#include <algorithm>

std::string site_args::value(std::string_view name, std::string fallback) const {
    const auto it = values.find(name);
    return it == values.end() ? fallback : it->second;
}

bool site_args_read(const site_args_spec& spec, const std::vector<std::string>& args,
                    site_args* out, std::string* error) {
    *out = {};
    bool switches_end = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (switches_end || arg.empty() || arg[0] != '-') {
            if (out->words.size() == spec.max_words) {
                *error = "unexpected word '" + arg + "'";
                return false;
            }
            out->words.push_back(arg);
        } else if (arg == "--") {
            switches_end = true;
        } else if (std::find(spec.switches.begin(), spec.switches.end(), arg) ==
                   spec.switches.end()) {
            *error = "unknown switch '" + arg + "'";
            return false;
        } else if (i + 1 == args.size() || args[i + 1].rfind("--", 0) == 0) {
            *error = arg + " needs a value";
            return false;
        } else if (!out->values.emplace(arg, args[i + 1]).second) {
            *error = arg + " is given twice";
            return false;
        } else {
            // The value was stored with its switch, so the loop must step over it or it would be
            // read as a word.
            ++i;
        }
    }
    const size_t words = out->words.size();
    // With 1 to 3 words and min_or_max set, 2 words end here too.
    if (words < spec.min_words ||
        (spec.min_or_max && words != spec.min_words && words != spec.max_words)) {
        *error = "too few words";
        return false;
    }
    return true;
}
