// The arguments of one carrow-site command, after the command's name: its plain words (the site
// file first) and its switches, each of which takes the next argument as its value ("--port
// 4222"). Every argument that begins with '-' is a switch, up to "--", after which every argument
// is a plain word (a login named "-x"). Refused, with the reason: a switch the command does not
// take, a switch without its value (nothing follows, or a switch does), a switch given twice, and
// another number of plain words than the command takes. Plain functions, no state.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

struct site_args_spec {
    size_t min_words = 1;  // plain words taken, the site file among them
    size_t max_words = 1;
    std::vector<std::string_view> switches{};  // those taken, each with a value
    bool min_or_max = false;                   // only min_words or max_words, none between
};

struct site_args {
    std::vector<std::string> words;
    std::map<std::string, std::string, std::less<>> values;  // switch -> value

    // The value of the switch name, or fallback when it was not given.
    std::string value(std::string_view name, std::string fallback = "") const;
    bool has(std::string_view name) const { return values.find(name) != values.end(); }
};

// Reads args as spec takes them; false with the reason in *error ("unknown switch '--bogus'").
bool site_args_read(const site_args_spec& spec, const std::vector<std::string>& args,
                    site_args* out, std::string* error);
