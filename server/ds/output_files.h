// The files a data server writes while it runs or at its stop: the archive of the flat-file
// configuration ([cache] archive_name), the save file ([ds] save_file) and the export folder
// ([ds] export_folder). Each is written as a whole new file beside its target
// (platform/os/file_replace.h), so its folder must exist and take new files. The start checks
// every one that is configured before the service goes online, so that a stop never finds that
// it cannot keep the run's changes.
#pragma once

#include <string>

// The archive's path when the tables run in the flat-file configuration, else "".
std::string ds_archive_path();

// True when every configured output can be written: a new file can be made in the archive's and
// the save file's folder and in the export folder (nothing is left behind). Otherwise false
// with *error naming the setting, the path and the reason; also when the flat-file
// configuration has no archive path.
bool ds_outputs_writable(std::string* error);
