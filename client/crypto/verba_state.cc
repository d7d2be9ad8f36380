// The kit state and the configured kit folder, shared by both kit back-ends (the kit binding,
// verba.cc, and the placeholder build's), and the fallback counter of packets' unique ids.
#include <sys/random.h>
#include <unistd.h>

#include "client/crypto/verba.h"

namespace {

struct Binding {
    VerbaKitState state;
    std::string folder;
};

uint64_t random_counter_start() {
    uint64_t v = 0;
    if (getrandom(&v, sizeof v, 0) != sizeof v) v = static_cast<uint64_t>(getpid()) << 32;
    return v;
}

Binding& binding() {
    static Binding b = [] {
        Binding init;
        init.state.counter = random_counter_start();
        return init;
    }();
    return b;
}

}  // namespace

const VerbaKitState& verba_kit_state() {
    return binding().state;
}

VerbaKitState& verba_kit_state_writable() {
    return binding().state;
}

void verba_kit_set_folder(const std::string& folder) {
    binding().folder = folder;
}

const std::string& verba_kit_folder() {
    return binding().folder;
}

uint64_t verba_next_counter() {
    return binding().state.counter++;
}
