// Test helper: a message definition of the message scheme built in the test, and the field
// texts of a filled body read back by the definition's type texts.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "client/vesk/vesk.h"
#include "common/msg.h"
#include "common/text.h"
#include "common/typed.h"

namespace vesk_testing {

class TestMsgDef {
  public:
    TestMsgDef(const char* name, uint16_t type_id,
               std::initializer_list<std::pair<const char*, const char*>> fields)
        : fields_(fields.size()) {
        size_t i = 0;
        for (const auto& [field, type] : fields) {
            text_ncopy(fields_[i].name, field, sizeof fields_[i].name);
            text_ncopy(fields_[i].type, type, sizeof fields_[i].type);
            ++i;
        }
        text_ncopy(def_.name, name, sizeof def_.name);
        def_.fieldsCount = static_cast<uint32_t>(fields_.size());
        def_.typeId = type_id;
        def_.fields = fields_.data();
    }
    TestMsgDef(const TestMsgDef&) = delete;
    TestMsgDef& operator=(const TestMsgDef&) = delete;

    const MsgDef& def() const { return def_; }

    // The body's fields as "name=text" joined by blanks, read from the start; "(unreadable)" for
    // a field that cannot be read.
    std::string Read(COREMSG* msg) const {
        msg_rewind(msg);
        std::string out;
        for (const MsgFieldDef& f : fields_) {
            char text[128];
            const bool read = msg_parse_text(msg, f.type, text, sizeof text) != 0;
            out += (out.empty() ? "" : " ") + std::string(f.name) + "=" +
                   (read ? text : "(unreadable)");
        }
        if (msg->cursor != msg->length) out += " (bytes left)";
        return out;
    }

  private:
    std::vector<MsgFieldDef> fields_;
    MsgDef def_{};
};

}  // namespace vesk_testing
