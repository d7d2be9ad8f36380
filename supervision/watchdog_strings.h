// The watchdog's string table (ids 1 to 6): the parts of its status texts and of the fatal-error
// box, UTF-8, from the resources of the shutdown window (shutdown_window.wres).
#pragma once

// The text of string id (1 to 6); "" for any other id.
const char* wd_string(int id);
