/*
 * Answers message boxes from a script, from a modal dialog or from a fallback value.
 * win_message_box records the box and takes the next scripted answer; when that is "wait", or
 * there is none but a display exists, show_box builds a dialog that box_proc ends with the id of
 * the chosen button. The script is one object for the whole process under its own lock, so the
 * boxes of all threads draw on the same sequence.
 */
#include "platform/window/msgbox.h"

#include <cairo.h>
#include <strings.h>

#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>

#include "platform/os/msgbox.h"
#include "platform/window/cairo_dc.h"
#include "platform/window/controls.h"
#include "platform/window/dialog.h"
#include "platform/window/display.h"

namespace {

// Below zero, to differ from 0 for an empty script and from the button ids, which win_message_box
// expects above 0.
constexpr int kWait = -1;  // script word "wait"

struct Script {
    std::mutex lock;
    // Set once the answers come from the environment or from win_set_box_script; from then on the
    // environment is not read.
    bool loaded = false;
    std::deque<int> answers;
};

Script& script() {
    // Never freed, so a box opened while the process exits still finds it.
    static auto* s = new Script;
    return *s;
}

// One unknown word rejects the whole text, while empty parts are skipped: "yes, ,NO" gives
// OS_IDYES and OS_IDNO.
std::optional<std::deque<int>> parse(const std::string& text) {
    static const struct {
        const char* word;
        int answer;
    } kWords[] = {{"ok", OS_IDOK},         {"cancel", OS_IDCANCEL}, {"abort", OS_IDABORT},
                  {"retry", OS_IDRETRY},   {"ignore", OS_IDIGNORE}, {"yes", OS_IDYES},
                  {"no", OS_IDNO},         {"wait", kWait}};
    std::deque<int> answers;
    std::stringstream in(text);
    std::string word;
    while (std::getline(in, word, ',')) {
        word.erase(0, word.find_first_not_of(" \t"));
        // For a word of blanks only, the erase above has already emptied it; here npos + 1 wraps
        // to 0, which erases from the start and is harmless.
        word.erase(word.find_last_not_of(" \t") + 1);
        if (word.empty()) continue;
        bool known = false;
        for (const auto& w : kWords) {
            if (strcasecmp(w.word, word.c_str()) == 0) {
                answers.push_back(w.answer);
                known = true;
            }
        }
        if (!known) return std::nullopt;
    }
    return answers;
}

// The next scripted answer, 0 when the script has none.
int next_scripted() {
    Script& s = script();
    std::lock_guard guard(s.lock);
    if (!s.loaded) {
        // Set before parsing, so the variable is read once even when a word in it is unknown; the
        // script then stays empty.
        s.loaded = true;
        const char* env = getenv("MERIDEL_BOX_SCRIPT");
        if (auto answers = parse(env != nullptr ? env : "")) s.answers = *answers;
    }
    if (s.answers.empty()) return 0;
    const int answer = s.answers.front();
    s.answers.pop_front();
    return answer;
}

// The buttons of a box type, left to right, with their texts.
struct Button {
    int id;
    const char* text;
};
std::vector<Button> buttons_of(unsigned flags) {
    // The low four bits choose the set of buttons; a value without a case gets a single OK.
    switch (flags & 0xF) {
        case OS_MB_OKCANCEL: return {{OS_IDOK, "OK"}, {OS_IDCANCEL, "Cancel"}};
        case OS_MB_ABORTRETRYIGNORE:
            return {{OS_IDABORT, "Abort"}, {OS_IDRETRY, "Retry"}, {OS_IDIGNORE, "Ignore"}};
        case OS_MB_YESNOCANCEL: return {{OS_IDYES, "Yes"}, {OS_IDNO, "No"}, {OS_IDCANCEL, "Cancel"}};
        case OS_MB_YESNO: return {{OS_IDYES, "Yes"}, {OS_IDNO, "No"}};
        case OS_MB_RETRYCANCEL: return {{OS_IDRETRY, "Retry"}, {OS_IDCANCEL, "Cancel"}};
        default: return {{OS_IDOK, "OK"}};
    }
}

// The box's icon, drawn once: a disc with a sign (question, exclamation, error, information).
const win_icon* icon_of(unsigned flags) {
    const unsigned kind = flags & 0xF0;
    if (kind == 0) return nullptr;
    static std::mutex lock;
    // A map's entries stay in place when others are added, so the pointers handed out remain valid
    // without the lock.
    static std::map<unsigned, win_icon> made;
    std::lock_guard guard(lock);
    auto it = made.find(kind);
    if (it != made.end()) return &it->second;
    constexpr unsigned kExclamation = 0x30, kInformation = 0x40;
    const bool error = kind == OS_MB_ICONHAND, warning = kind == kExclamation;
    const win_color disc = error ? win_color{200, 0, 0} : warning ? win_color{230, 190, 0}
                                                                  : win_color{30, 80, 200};
    const char* sign = error ? "x" : warning ? "!" : kind == kInformation ? "i" : "?";
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 32, 32);
    cairo_t* cr = cairo_create(surface);
    {
        // The block ends this drawing context before cr, which it draws through, is destroyed.
        WinCairoDc cairo_dc(cr);
        win_dc& dc = cairo_dc;
        dc.ellipse(win_rect{1, 1, 30, 30}, disc);
        dc.set_font("Sans Bold", 16);
        dc.text(16, 3, sign, win_align::center, WIN_COLOR_HIGHLIGHT_TEXT);
    }
    cairo_destroy(cr);
    // Cairo needs the flush before the pixels are read directly from memory.
    cairo_surface_flush(surface);
    win_icon icon{32, 32, std::vector<uint32_t>(32 * 32)};
    const unsigned char* data = cairo_image_surface_get_data(surface);
    // The stride is in bytes and may exceed the width of the pixels, so each row is located with
    // it.
    const int stride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            const uint32_t p = reinterpret_cast<const uint32_t*>(data + y * stride)[x];
            // Edge pixels become solid or clear: an icon's alpha is all or nothing.
            icon.pixels[size_t(y) * 32 + x] = (p >> 24) >= 0x80 ? (p | 0xFF000000u) : 0;
        }
    }
    cairo_surface_destroy(surface);
    return &made.emplace(kind, std::move(icon)).first->second;
}

// Ends the dialog on a button click. A click with an id that the box lacks is consumed without
// effect: the close box of a Yes/No box leaves it open.
intptr_t box_proc(win_handle box, uint32_t m, uintptr_t wp, intptr_t) {
    if (m != WM_COMMAND || (wp >> 16) != BN_CLICKED) return 0;
    const int id = int(wp & 0xFFFF);
    // Only the box's own buttons answer it (IDCANCEL comes from the close box too).
    if (win_child(box, uint32_t(id)) != 0) win_end_dialog(box, id);
    return 1;
}

// Makes the box as a dialog laid out in dialog units around the measured text and runs it:
// the answer, -1 when the box went with its owner, 0 when it could not be made.
intptr_t show_box(win_handle owner, const std::string& text, const std::string& caption,
                  unsigned flags) {
    const char* font = "MS Sans Serif";
    const int points = 8;
    const win_size base = win_dialog_base_units(font, points);
    const win_size measured = win_measure_text(font, points, text, 320);
    // A horizontal dialog unit is a quarter of the base width, a vertical one an eighth of the
    // base height. Rounding up keeps the text from losing its edge: 100 pixels at base width 6
    // give 67 units, where 66 would cover only 99 pixels.
    const int text_cx = (measured.width * 4 + base.width - 1) / base.width;
    const int text_cy = (measured.height * 8 + base.height - 1) / base.height;
    const std::vector<Button> buttons = buttons_of(flags);
    const bool has_icon = icon_of(flags) != nullptr;
    const int text_x = has_icon ? 35 : 7;
    // Buttons are 50 units wide with gaps of 4, so three take 158, and the box is then at least
    // 172 wide.
    const int buttons_cx = int(buttons.size()) * 54 - 4;
    const int cx = std::max(text_x + text_cx + 7, buttons_cx + 14);
    // The buttons start 8 units below the text or below the icon, which ends at 27, whichever
    // reaches lower.
    const int buttons_y = std::max(9 + text_cy, 27) + 8;
    std::vector<win_dialog_item> items;
    // The items and the template hold plain pointers into text, caption and the button texts,
    // which must live until the dialog has been created.
    items.push_back({0xFFFF, "static", text_x, 9, text_cx, text_cy, WS_CHILD | WS_VISIBLE | SS_LEFT,
                     text.c_str()});
    if (has_icon) items.push_back({0xFFFE, "static", 7, 7, 21, 20, WS_CHILD | WS_VISIBLE | SS_ICON, nullptr});
    // Bits 8 to 11 give the default button's index: 0x100 picks the second. An index past the last
    // button falls back to the first.
    const unsigned pick = (flags >> 8) & 0xF;
    for (size_t i = 0; i < buttons.size(); ++i) {
        const bool is_default = i == (pick < buttons.size() ? pick : 0);
        items.push_back({uint32_t(buttons[i].id), "button",
                         (cx - buttons_cx) / 2 + int(i) * 54, buttons_y, 50, 14,
                         WS_CHILD | WS_VISIBLE | WS_TABSTOP |
                             (is_default ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON),
                         buttons[i].text});
    }
    const win_dialog_template tmpl{0,  caption.c_str(), font, points, 0, 0, cx, buttons_y + 21,
                                   WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER,
                                   WS_EX_TOPMOST, items.data(), items.size()};
    const win_handle box = win_create_dialog_indirect(tmpl, nullptr, owner, box_proc, 0);
    if (box == 0) return 0;
    if (has_icon) {
        // The control gets only the address; icon_of keeps the icon for the life of the process.
        win_send(win_child(box, 0xFFFE), STM_SETICON, reinterpret_cast<uintptr_t>(icon_of(flags)));
    }
    return win_run_modal(box);
}

}  // namespace

int win_message_box(win_handle owner, const std::string& text, const std::string& caption,
                    unsigned flags, int unattended) {
    // Comes first, so that boxes answered by the script are recorded too.
    os_message_box(text.c_str(), caption.c_str(), flags);
    const int scripted = next_scripted();
    if (scripted > 0) return scripted;
    // A "wait" entry opens the box even without a display; it then stays until a WM_COMMAND
    // answers it or its owner goes.
    if (scripted == kWait || win_has_display()) {
        const intptr_t answer = show_box(owner, text, caption, flags);
        // The -1 of a box that went with its owner becomes 0. A box that could not be made goes on
        // to the unattended answer below.
        if (answer != 0) return answer > 0 ? int(answer) : 0;
    }
    return unattended != 0 ? unattended : os_message_box_default(flags);
}

bool win_set_box_script(const std::string& text) {
    // Parsed before anything is touched, so a bad text leaves the current script in force.
    std::optional<std::deque<int>> answers = parse(text);
    if (!answers) return false;
    Script& s = script();
    std::lock_guard guard(s.lock);
    // Keeps the first box from replacing this script with the environment's, even when this one is
    // empty.
    s.loaded = true;
    s.answers = std::move(*answers);
    return true;
}
