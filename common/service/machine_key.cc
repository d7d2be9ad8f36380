// The machine key is built from facts that stay put while the machine keeps its hardware and its
// system installation:
//   1. the physical memory in whole GiB, rounded (the kernel's count of usable memory moves by a
//      few megabytes between kernel versions; the installed size does not);
//   2. XOR (processor type XOR number of configured processors) << 20;
//   3. XOR the serial number of the root filesystem (the system volume);
//   4. XOR TextHash of the machine identity (/etc/machine-id), which the system installation
//      creates once; it takes the place of the network adapters' addresses that the enumeration
//      of the Windows build hashed, which change with every container or virtual network here.
// A stored password made before any of these changed no longer passes its check, and the
// service asks for the password tool to be run again.
#include "common/service/machine_key.h"

#include "common/service/credentials.h"
#include "platform/os/machine.h"

namespace {

constexpr uint64_t kGiB = uint64_t{1} << 30;

}  // namespace

uint32_t GetMachineKey() {
    uint32_t key = 0;
    os_memory_info memory{};
    if (os_memory_status(&memory)) {
        key = static_cast<uint32_t>((memory.total_physical + kGiB / 2) / kGiB);
    }
    key ^= (os_processor_type() ^ os_processor_count()) << 20;
    uint32_t serial = 0;
    if (os_root_volume_serial(&serial)) key ^= serial;
    char id[128];
    if (os_machine_id(id, sizeof id)) key ^= TextHash(id);
    return key;
}
