// Runs the steps of an automation script in the calling thread's single-threaded apartment, the
// way a scripting host drives objects: by ProgID, by name and through IDispatch only. Results go
// to standard output (`NAME.MEMBER = value`, and the events of advised objects); the first step
// that fails stops the script with `ovescript: SOURCE:LINE: what failed` on standard error. The
// objects are unadvised and released, last created first, before it returns.
#pragma once

#include <string>
#include <vector>

#include "tools/ovescript/script.h"

// true when every step ran; source names the script in error lines.
bool script_run(const std::vector<ScriptStep>& steps, const std::string& source);
