// The form host's form: a top-level window with named controls placed on it through their
// container sites, and the steps that a form script runs against it (see formhost.cc for the
// step language). Runs on one thread, a single-threaded apartment that owns the form window.
#pragma once

#include <chrono>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "platform/com/control/control_site.h"

class Form {
  public:
    explicit Form(std::ostream& out) : out_(out) {}
    ~Form();
    Form(const Form&) = delete;
    Form& operator=(const Form&) = delete;

    // Runs one step (its words); 0 when it succeeded, else 1 with the reason on the error stream.
    int run(const std::vector<std::string>& words, std::ostream& err);

  private:
    struct Placed {
        std::string progid;
        ComPtr<ControlSite> site;
        ComPtr<IDispatch> events;  // the event printer advised on the control
        ComPtr<IConnectionPoint> event_point;
        uint32_t event_cookie = 0;
    };

    bool ensure_form(int width, int height, const std::string& caption);
    HRESULT place(const std::string& name, const std::string& progid, const win_rect& rect, IStream* stored);
    void remove(const std::string& name);
    Placed* find(const std::string& name, std::ostream& err);
    // Dispatches the form thread's window and apartment messages for up to ms, or until done().
    bool pump(std::chrono::milliseconds ms, const std::function<bool()>& done);
    HRESULT invoke(Placed& placed, const std::string& member, uint16_t flags, std::vector<std::string> args,
                   VARIANT* result);
    int save(const std::string& path, std::ostream& err);
    int load(const std::string& path, std::ostream& err);

    std::ostream& out_;
    win_handle form_ = 0;
    std::map<std::string, Placed> controls_;
    std::vector<std::string> order_;           // placing order, for saving
    std::multiset<std::string> seen_events_;  // "NAME.Event", for wait-for
};

// A VARIANT as the host prints it: texts as they are, arrays as [a|b|c], objects as (object).
std::string form_value_text(const VARIANT& value);
