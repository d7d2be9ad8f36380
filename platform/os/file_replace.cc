#include "platform/os/file_replace.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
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

// The folder that holds path ("." for a bare name).
std::string folder_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash + 1);
}

// Gives the unnamed file open as fd a free name beside target (target, ".", six random
// letters) and stores it in *name. A link cannot replace an existing file, so the caller renames
// it over the target next. false (errno set) when it cannot be linked.
bool link_unnamed(int fd, const std::string& target, std::string* name) {
    static constexpr char kLetters[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    char source[32];
    snprintf(source, sizeof source, "/proc/self/fd/%d", fd);
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char random[6];
        if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
            return false;
        std::string candidate = target + ".";
        for (unsigned char r : random)
            candidate += kLetters[r % (sizeof kLetters - 1)];
        if (linkat(AT_FDCWD, source, AT_FDCWD, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            *name = std::move(candidate);
            return true;
        }
        if (errno != EEXIST) return false;
    }
    return false;
}

}  // namespace

OsFileReplacement::OsFileReplacement(const char* path, mode_t new_mode)
    : target_(resolve_target(path)) {
    const std::string folder = folder_of(target_);
    // An unnamed file: the kernel drops it when the writer dies before commit, so a crash loop
    // cannot fill the disk with stale copies. A file system without unnamed files gets a named
    // temporary file instead.
    int fd = open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        temp_ = target_ + ".XXXXXX";
        fd = mkostemp(temp_.data(), O_CLOEXEC);
    }
    if (fd < 0) return;
    struct stat st;
    const mode_t mode = stat(target_.c_str(), &st) == 0 ? (st.st_mode & 07777) : new_mode;
    stream_ = fchmod(fd, mode) == 0 ? fdopen(fd, "w") : nullptr;
    if (stream_ == nullptr) {
        const int error = errno;
        close(fd);
        if (!temp_.empty()) unlink(temp_.c_str());
        errno = error;
    }
}

OsFileReplacement::~OsFileReplacement() {
    if (stream_ == nullptr) return;
    const int error = errno;
    fclose(stream_);
    if (!temp_.empty()) unlink(temp_.c_str());
    errno = error;
}

bool OsFileReplacement::commit() {
    if (stream_ == nullptr) return false;
    FILE* stream = std::exchange(stream_, nullptr);
    // A write that failed earlier (the disk full, a size limit) leaves the stream's error flag.
    bool ok = !ferror(stream) && fflush(stream) == 0 && fsync(fileno(stream)) == 0;
    int error = errno;
    // An unnamed file gets its name only now, just before the rename: only a crash between these
    // two calls can leave it behind.
    if (ok && temp_.empty()) {
        ok = link_unnamed(fileno(stream), target_, &temp_);
        error = errno;
    }
    if (fclose(stream) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (ok && rename(temp_.c_str(), target_.c_str()) != 0) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        if (!temp_.empty()) unlink(temp_.c_str());
        errno = error;
        return false;
    }
    os_sync_folder_of(target_.c_str());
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

void os_sync_folder_of(const char* path) {
    const int fd = open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)fsync(fd);
    close(fd);
}
