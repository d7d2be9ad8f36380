// What the form host hands to the data-binding and property-page pieces: binding a data consumer
// to a placed control (a data source), and opening a placed control's property pages in a
// property frame over the form. Each prints what it does on out and returns 0 on success.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "platform/com/unknown.h"
#include "platform/window/window.h"

// `bind NAME CONSUMER [ARGS...]`: binds the named consumer to control.
int form_bind_consumer(IUnknown* control, const std::string& name, const std::vector<std::string>& consumer,
                       std::ostream& out);

// `pages NAME [STEPS...]`: the control's property pages in a frame owned by form.
int form_open_pages(win_handle form, IUnknown* control, const std::string& name,
                    const std::vector<std::string>& steps, std::ostream& out);
