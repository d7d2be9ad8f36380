#include "common/channel/channel_watch.h"

#include <cstring>
#include <deque>
#include <map>
#include <string_view>

#include "common/channel/critsec.h"
#include "common/channel/partial_parser.h"
#include "common/channel/refstring.h"

namespace {

struct Watch {
    ChannelWatchCallback callback;
    void* context;
};

// Orders address texts as strcmp does, a string without block counting as "".
struct AddressLess {
    using is_transparent = void;
    static const char* text(const RefString& s) { return s.GetText() ? s.GetText() : ""; }
    static const char* text(const char* s) { return s ? s : ""; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
        return std::strcmp(text(a), text(b)) < 0;
    }
};

using WatchMap = std::map<RefString, std::deque<Watch>, AddressLess>;

struct Registry {
    CritSec lock;  // re-entrant: callbacks call Add and Remove while OnSystemMsg holds it
    WatchMap watches;
    bool firing = false;
};

Registry& registry() {
    static Registry r;
    return r;
}

// Whether the listed name matches the watched address: a name without '.' matches the login part
// of an address with '.', otherwise the whole address must equal it.
bool name_matches(std::string_view watched, std::string_view name) {
    if (name.find('.') == std::string_view::npos) {
        size_t dot = watched.find('.');
        if (dot != std::string_view::npos) return watched.substr(0, dot) == name;
    }
    return watched == name;
}

// Whether the notification's list names the watched address. The list is read from its start
// for every address and ends at the first empty name or at the end of the body.
bool is_listed(CommServMsg* msg, const char* watched, bool network_lost) {
    PartialParseScope parse(msg);
    bool found = false;
    const char* name = nullptr;
    while (!found && PartialParser::Parse(msg, &parse.state, "c", &name) && *name != 0) {
        found = (network_lost && watched[0] == '.') || name_matches(watched, name);
    }
    return found;
}

// Runs the entry's watches from the front, removing each before its callback runs; watches that
// the callbacks add to this entry run too.
void fire(Registry& r, WatchMap::iterator entry) {
    const char* address = AddressLess::text(entry->first);
    std::deque<Watch>& list = entry->second;
    r.firing = true;
    while (!list.empty()) {
        Watch watch = list.front();
        list.pop_front();
        watch.callback(address, watch.context);
    }
    r.firing = false;
}

}  // namespace

void ChannelWatch::Add(const char* address, ChannelWatchCallback callback, void* context) {
    Registry& r = registry();
    ScopedLock lock(r.lock);
    auto entry = r.watches.find(address);
    if (entry == r.watches.end()) entry = r.watches.emplace(address, std::deque<Watch>()).first;
    entry->second.push_back({callback, context});
}

size_t ChannelWatch::Remove(const char* address, void* context) {
    Registry& r = registry();
    ScopedLock lock(r.lock);
    auto entry = r.watches.find(address);
    if (entry == r.watches.end()) return 0;
    return std::erase_if(entry->second, [context](const Watch& w) { return w.context == context; });
}

bool ChannelWatch::Contains(const char* address, void* context) {
    Registry& r = registry();
    ScopedLock lock(r.lock);
    if (r.firing) return false;
    auto entry = r.watches.find(address);
    if (entry == r.watches.end()) return false;
    for (const Watch& w : entry->second) {
        if (w.context == context) return true;
    }
    return false;
}

void ChannelWatch::OnSystemMsg(CommServMsg* msg) {
    if (msg->msgClass != COMMSERV_CLASS_SYSTEM) return;
    if (msg->code != COMMSERV_NET_LOST && msg->code != COMMSERV_ADDRESSES_GONE) return;
    const bool network_lost = msg->code == COMMSERV_NET_LOST;
    Registry& r = registry();
    ScopedLock lock(r.lock);
    // Callbacks may add entries (the iterators stay valid); only this loop erases them.
    for (auto entry = r.watches.begin(); entry != r.watches.end();) {
        bool listed = is_listed(msg, AddressLess::text(entry->first), network_lost);
        if (listed == network_lost) {
            ++entry;
            continue;
        }
        fire(r, entry);
        entry = r.watches.erase(entry);
    }
}
