// The kit state and the configured kit folder, shared by both kit back-ends (the kit binding,
// verba.cc, and the placeholder build's), and the fallback counter of packets' unique ids.
#include <sys/random.h>
#include <unistd.h>

#include <new>

#include "client/crypto/verba.h"
#include "platform/crypto/gost.h"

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

// The binding is never destroyed: a host's signing object in static storage, made before the
// binding's first use and so destroyed after everything made since, still ends and unloads the kit
// through it at exit. The kit is unloaded at the process's end, or when this library is unloaded,
// by an exit handler registered once OpenSSL is set up (by loading the engine), so that it runs
// before any exit clean-up of OpenSSL's; the signing object then finds the kit unloaded.
Binding& binding() {
    alignas(Binding) static unsigned char storage[sizeof(Binding)];
    static Binding* const b = [] {
        (void)gost::engine();
        Binding* made = new (storage) Binding;
        made->state.counter = random_counter_start();
        return made;
    }();
    static const struct KitUnloadedAtEnd {
        ~KitUnloadedAtEnd() { verba_kit_unload(); }
    } kit_unloaded_at_end;
    return *b;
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
