// Facts of this machine: memory, processors, and the stable identities that the stored
// credentials' machine key is built from. Plain functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

// Memory in bytes. The page file of Windows corresponds to physical memory plus swap here.
struct os_memory_info {
    uint32_t load_percent;  // share of physical memory in use, 0 to 100
    uint64_t total_physical;
    uint64_t available_physical;
    uint64_t total_page_file;
    uint64_t available_page_file;
};

// Fills *info from the system. False (errno set) when the system does not tell.
bool os_memory_status(os_memory_info* info);

// Number of processors the system has (configured, not only online), at least 1.
uint32_t os_processor_count();

// The processor type number of the Windows system information: 8664 on x86-64, 586 on 32-bit x86.
uint32_t os_processor_type();

// Copies the machine's identity, /etc/machine-id (or /var/lib/dbus/machine-id), into buf as one
// terminated line without its line end. False when neither file can be read or the text does not
// fit.
bool os_machine_id(char* buf, size_t size);

// A 32-bit serial number of the root filesystem, the volume serial number of the system drive:
// the first 8 hexadecimal digits of the root filesystem's UUID, found in /dev/disk/by-uuid by its
// device number; where that list does not exist (containers), the filesystem id that statfs
// reports for "/", its two halves XORed. False when neither can be read.
bool os_root_volume_serial(uint32_t* serial);
