// Replacing a file as a whole: the new content is written to a temporary file beside the target,
// flushed to the disk and renamed over it, so the target is always either the old file or the new
// one, and a crash or a failed write leaves the old one. The temporary file has no name until
// commit (where the file system allows it), so a writer killed while writing leaves nothing behind.
// A symbolic link is followed (the file it points to is replaced, the link stays) and an existing
// file's permission bits are kept. One object per replacement, used by one thread.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>
#include <string_view>

class OsFileReplacement {
  public:
    // Opens the temporary file in path's folder (close-on-exec); a new file gets new_mode.
    // stream() is null when it cannot be created (errno set).
    explicit OsFileReplacement(const char* path, mode_t new_mode = 0644);
    // Removes the temporary file unless commit was called.
    ~OsFileReplacement();
    OsFileReplacement(const OsFileReplacement&) = delete;
    OsFileReplacement& operator=(const OsFileReplacement&) = delete;

    // Where the new content goes; null when the temporary file could not be created.
    FILE* stream() const { return stream_; }
    // Flushes and syncs the new content and renames it over the target, then syncs the folder.
    // false (errno set) when a write or any step failed: the target is then untouched and the
    // temporary file removed. Call it once.
    bool commit();

  private:
    std::string target_;
    std::string temp_;
    FILE* stream_ = nullptr;
};

// Replaces the file at path by content in one step (OsFileReplacement). false with errno set when
// it could not be written; the file is then unchanged.
bool os_file_replace(const char* path, std::string_view content, mode_t new_mode = 0644);

// Makes a finished rename durable: syncs the folder that holds path.
void os_sync_folder_of(const char* path);
