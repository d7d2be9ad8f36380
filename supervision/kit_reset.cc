// The watchdog's reset of the keys loaded in the crypto kit, at its end (RESET_KEYS). The kit is
// loaded only from the configured folder, never along a search path.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "platform/carrow/carrow.h"
#include "platform/crypto/kit/kit_entries.h"
#include "supervision/watchdog_service.h"

namespace {

// GetDrvInfo fills at most this many slots: its buffer holds 512 bytes.
constexpr uint16_t kSlots = 512 / kit::kDrvSlotSize;

void* load_kit(const char* folder) {
    if (folder == nullptr || folder[0] == '\0') return nullptr;
    const std::string dir = std::string(folder) + "/";
    for (const char* name : {"wbotho.so", "wsigno.so"}) {
        const std::string path = dir + name;
        if (access(path.c_str(), F_OK) != 0) continue;
        if (void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) return module;
    }
    return nullptr;
}

}  // namespace

void wd_reset_kit_keys(const char* folder) {
    void* module = load_kit(folder);
    if (module == nullptr) {
        CommServPrint("[WD] Can't load Verba library for key reset\n");
        return;
    }
    auto* reset = reinterpret_cast<kit::ResetKeyEx_t*>(dlsym(module, "ResetKeyEx"));
    auto* info = reinterpret_cast<kit::GetDrvInfo_t*>(dlsym(module, "GetDrvInfo"));
    if (reset == nullptr || info == nullptr) {
        CommServPrint("[WD] invalid Verba library\n");
        dlclose(module);
        return;
    }
    uint8_t slots[kSlots * kit::kDrvSlotSize] = {};
    uint16_t count = kSlots;
    const uint16_t rc = info(slots, &count);
    if (rc != 0) {
        CommServPrint("[WD] GetDrvInfo return error %X\n", rc);
    } else if (count == 0) {
        CommServPrint("[WD] There were no loaded Verba keys\n");
    } else {
        if (count > kSlots) {
            CommServPrint("[WD] GetDrvInfo reports %u keys; the buffer holds %u\n", count, kSlots);
            count = kSlots;
        }
        for (uint16_t i = 0; i < count; ++i) {
            const uint8_t* slot = slots + i * kit::kDrvSlotSize;
            // Two key ids per slot, at 0 and at kDrvSlotKeyIdOffset, each read within the slot.
            const struct {
                size_t offset, size;
            } ids[] = {{0, kit::kDrvSlotKeyIdOffset},
                       {kit::kDrvSlotKeyIdOffset, kit::kDrvSlotSize - kit::kDrvSlotKeyIdOffset}};
            for (const auto& id : ids) {
                const char* text = reinterpret_cast<const char*>(slot + id.offset);
                const std::string key(text, strnlen(text, id.size));
                if (!key.empty()) reset(key.c_str(), 1);
            }
        }
        CommServPrint("[WD] Verba keys was reset\n");
    }
    dlclose(module);
}
