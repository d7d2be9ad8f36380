#include "platform/os/file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

namespace {

// The file a replacement goes to: the target of a symbolic link, so that the link stays.
std::string resolve_target(const char* path) {
    char resolved[PATH_MAX];
    struct stat st;
    if (lstat(path, &st) == 0 && S_ISLNK(st.st_mode) && realpath(path, resolved) != nullptr) {
        return resolved;
    }
    return path;
}

// Makes a finished rename durable: syncs the folder that holds path.
void sync_folder(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)fsync(fd);
    close(fd);
}

}  // namespace

OsFileReplacement::OsFileReplacement(const char* path, mode_t new_mode)
    : target_(resolve_target(path)), temp_(target_ + ".XXXXXX") {
    const int fd = mkostemp(temp_.data(), O_CLOEXEC);
    if (fd < 0) return;
    struct stat st;
    const mode_t mode = stat(target_.c_str(), &st) == 0 ? (st.st_mode & 07777) : new_mode;
    stream_ = fchmod(fd, mode) == 0 ? fdopen(fd, "w") : nullptr;
    if (stream_ == nullptr) {
        const int error = errno;
        close(fd);
        unlink(temp_.c_str());
        errno = error;
    }
}

OsFileReplacement::~OsFileReplacement() {
    if (stream_ == nullptr) return;
    const int error = errno;
    fclose(stream_);
    unlink(temp_.c_str());
    errno = error;
}

bool OsFileReplacement::commit() {
    if (stream_ == nullptr) return false;
    FILE* stream = std::exchange(stream_, nullptr);
    // A write that failed earlier (the disk full, a size limit) leaves the stream's error flag.
    bool ok = !ferror(stream) && fflush(stream) == 0 && fsync(fileno(stream)) == 0;
    int error = errno;
    if (fclose(stream) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (ok && rename(temp_.c_str(), target_.c_str()) != 0) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        unlink(temp_.c_str());
        errno = error;
        return false;
    }
    sync_folder(target_);
    return true;
}

bool os_file_replace(const char* path, std::string_view content, mode_t new_mode) {
    OsFileReplacement file(path, new_mode);
    if (file.stream() == nullptr) return false;
    if (!content.empty() &&
        fwrite(content.data(), 1, content.size(), file.stream()) != content.size()) {
        return false;
    }
    return file.commit();
}
