// The form host's `pages` step: the control's property pages in a property frame owned by the
// form. The frame's modal loop runs on the host's thread, so the step's own steps run from a
// message posted to a helper window before the frame opens, which that loop serves:
//   tab:N              show the frame's page N (from 0)
//   type:ID:TEXT       type TEXT into control ID of the page shown (after its text)
//   clear:ID           empty control ID of the page shown, by deleting its characters
//   select:ID:TEXT     click combo box ID until the item TEXT is selected
//   png:FILE           write the frame as it shows
//   apply | ok | cancel   the frame's buttons
// A frame still open after the steps is cancelled, unless no steps were given and a person at
// the display can work it.
#include <cstdlib>
#include <string_view>

#include "platform/com/control/control_interfaces.h"
#include "platform/com/control/propframe.h"
#include "platform/window/controls.h"
#include "platform/window/dialog.h"
#include "platform/window/display.h"
#include "platform/window/paint.h"
#include "tools/formhost/form_hooks.h"

namespace {

constexpr uint32_t kRunSteps = WM_USER + 1;

struct StepsRun {
    std::string caption;
    const std::vector<std::string>* steps;
    std::ostream* out;
    std::string failure;
};

// The words of a step split at its first two colons.
std::vector<std::string> parts(const std::string& step) {
    std::vector<std::string> out;
    size_t start = 0;
    while (out.size() < 2) {
        const size_t colon = step.find(':', start);
        if (colon == std::string::npos) break;
        out.push_back(step.substr(start, colon - start));
        start = colon + 1;
    }
    out.push_back(step.substr(start));
    return out;
}

bool select_item(win_handle combo, const std::string& text) {
    const intptr_t count = win_send(combo, CB_GETCOUNT);
    for (intptr_t i = 0; i <= count; ++i) {
        const intptr_t at = win_send(combo, CB_GETCURSEL);
        if (at >= 0) {
            std::string item(size_t(win_send(combo, CB_GETLBTEXTLEN, uintptr_t(at))) + 1, '\0');
            win_send(combo, CB_GETLBTEXT, uintptr_t(at), reinterpret_cast<intptr_t>(item.data()));
            if (item.c_str() == text) return true;
        }
        win_send(combo, WM_LBUTTONDOWN, 0, win_point_word(1, 1));
    }
    return false;
}

// Runs one step on the open frame; an empty text on success, else why it failed.
std::string run_step(win_handle frame, const std::string& step) {
    const std::vector<std::string> p = parts(step);
    const win_handle page = win_handle(win_send(frame, PSM_GETCURRENTPAGEHWND));
    if (p[0] == "apply" || p[0] == "ok" || p[0] == "cancel") {
        const uint32_t id = p[0] == "apply" ? ID_APPLY_NOW : p[0] == "ok" ? IDOK : IDCANCEL;
        win_send(frame, WM_COMMAND, win_command_word(id, BN_CLICKED));
        return "";
    }
    if (p[0] == "tab" && p.size() == 2) {
        return win_send(frame, PSM_SETCURSEL, uintptr_t(std::strtoul(p[1].c_str(), nullptr, 10))) ? "" : "no such page";
    }
    if (p[0] == "png" && p.size() == 2) return win_write_png(frame, p[1]) ? "" : "cannot write " + p[1];
    if (((p[0] == "type" || p[0] == "select") && p.size() == 3) ||
        (p[0] == "clear" && p.size() == 2)) {
        const win_handle control = win_child(page, uint32_t(std::strtoul(p[1].c_str(), nullptr, 10)));
        if (control == 0) return "the page has no control " + p[1];
        if (p[0] == "select") return select_item(control, p[2]) ? "" : "no item " + p[2];
        if (p[0] == "clear") {
            // As a person empties a field: one deleting character (8) per character of its text.
            for (intptr_t n = win_send(control, WM_GETTEXTLENGTH); n > 0; --n)
                win_send(control, WM_CHAR, 8);
            return win_send(control, WM_GETTEXTLENGTH) == 0 ? ""
                                                            : "control " + p[1] + " did not empty";
        }
        for (char c : p[2]) win_send(control, WM_CHAR, uintptr_t(uint8_t(c)));
        return "";
    }
    return "unknown step";
}

intptr_t runner_proc(win_handle w, uint32_t m, uintptr_t wp, intptr_t lp) {
    if (m != kRunSteps) return win_def_proc(w, m, wp, lp);
    auto& run = *reinterpret_cast<StepsRun*>(win_get_data(w));
    const win_handle frame = win_find(run.caption);
    if (frame == 0) {
        run.failure = "the frame did not open";
        return 0;
    }
    for (const std::string& step : *run.steps) {
        if (!win_is_window(frame)) {
            run.failure = "the frame closed before " + step;
            return 0;
        }
        const std::string failed = run_step(frame, step);
        *run.out << "pages step " << step << (failed.empty() ? "" : ": " + failed) << "\n";
        if (!failed.empty()) {
            run.failure = step + ": " + failed;
            break;
        }
    }
    const bool person = run.steps->empty() && win_has_display();
    if (win_is_window(frame) && !person) win_send(frame, WM_COMMAND, win_command_word(IDCANCEL, BN_CLICKED));
    return 0;
}

}  // namespace

int form_open_pages(win_handle form, IUnknown* control, const std::string& name,
                    const std::vector<std::string>& steps, std::ostream& out) {
    ComPtr<ISpecifyPropertyPages> specify;
    control->QueryInterface(IID_ISpecifyPropertyPages, specify.out_void());
    CAUUID pages{0, nullptr};
    if (!specify || FAILED(specify->GetPages(&pages)) || pages.cElems == 0) {
        CoTaskMemFree(pages.pElems);
        out << name << " has no property pages\n";
        return 0;
    }
    StepsRun run{name + " Properties", &steps, &out, ""};
    win_create_params helper;
    helper.proc = runner_proc;
    const win_handle runner = win_create(helper);
    win_set_data(runner, reinterpret_cast<intptr_t>(&run));
    win_post(runner, kRunSteps);
    const std::u16string caption = utf8_to_utf16(name);
    const win_rect at = win_get_rect(form);
    const HRESULT h = OleCreatePropertyFrame(form, at.x + 20, at.y + 20, caption.c_str(), 1, &control,
                                             pages.cElems, pages.pElems, LOCALE_USER_DEFAULT);
    CoTaskMemFree(pages.pElems);
    win_destroy(runner);
    if (FAILED(h)) {
        out << name << ": the property frame could not open (0x" << std::hex << uint32_t(h) << std::dec << ")\n";
        return 1;
    }
    out << name << " property pages closed\n";
    if (!run.failure.empty()) {
        out << name << " pages: " << run.failure << "\n";
        return 1;
    }
    return 0;
}
