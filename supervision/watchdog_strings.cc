/*
 * Maps a string id to its resource text; a failed load gives "" too, never null.
 */
#include "supervision/watchdog_strings.h"

#include "platform/window/resources.h"
#include "supervision/shutdown_window_res.h"

const char* wd_string(int id) {
    const char* text = id > 0 ? win_load_string(shutdown_window_resources, uint32_t(id)) : nullptr;
    return text != nullptr ? text : "";
}
