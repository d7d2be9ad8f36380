/*
 * Gives a test a disk that really runs full: the constructor mounts a size-limited tmpfs, fill
 * grows one filler file until writes fall short, and free deletes that file. After a failed mount
 * the folder is an ordinary one, so check mounted before filling, or the filler grows on the
 * parent's file system.
 */
#include "testing/small_disk.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

namespace carrow_testing {

namespace {

const char* kFiller = "/filler";

}  // namespace

SmallDisk::SmallDisk(const std::string& parent, int size_mb) {
    dir_ = parent + "/small-disk";
    std::filesystem::create_directories(dir_);
    const std::string options = "size=" + std::to_string(size_mb) + "m,mode=1777";
    if (mount("tmpfs", dir_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
        why_ = "cannot mount a small tmpfs on " + dir_ + ": " + strerror(errno) +
               " (the full-disk tests need root)";
        return;
    }
    mounted_ = true;
}

SmallDisk::~SmallDisk() {
    // A lazy detach works even while a process still has files open there; the folder itself
    // stays.
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
}

void SmallDisk::fill(size_t room) {
    // Appending makes a repeated fill continue at the filler's present end.
    const int fd = open((dir_ + kFiller).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    // Large blocks first, then single pages, until not even one byte finds room.
    const std::vector<char> block(1 << 20, 'f');
    for (size_t size : {block.size(), size_t{4096}, size_t{1}}) {
        while (write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
        }
    }
    // Cutting the file's end frees the room's pages.
    struct stat st;
    if (room > 0 && fstat(fd, &st) == 0 && static_cast<size_t>(st.st_size) >= room)
        (void)ftruncate(fd, st.st_size - static_cast<off_t>(room));
    close(fd);
}

void SmallDisk::free() {
    unlink((dir_ + kFiller).c_str());
}

}  // namespace carrow_testing
