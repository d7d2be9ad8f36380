// Arbitrary texts through the XML readers. The first byte picks a structure with a text form
// (modulo their count), the rest is the text (cut at its first zero byte). Whatever is read and
// can be written again must read back and write the same text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "com/txmsg/txmsg.h"

namespace {

void require(bool ok) {
    if (!ok) abort();
}

std::vector<const txmsg_desc*> with_text() {
    std::vector<const txmsg_desc*> list;
    for (const txmsg_desc& d : txmsg_list) {
        if (d.from_xml != nullptr) list.push_back(&d);
    }
    return list;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::vector<const txmsg_desc*> structures = with_text();
    if (size < 1) return 0;
    const txmsg_desc& d = *structures[data[0] % structures.size()];
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    std::vector<uint64_t> s(d.size / 8 + 1), back(d.size / 8 + 1);
    d.clear(s.data());
    if (d.from_xml(s.data(), text.c_str()) != CORE_OK) return 0;

    std::vector<char> written(d.xml_size), again(d.xml_size);
    const core_result rc = d.to_xml(written.data(), d.xml_size, s.data());
    if (rc != CORE_OK) {
        require(rc != ERR_BUFFER_SHORT);  // the size covers every text
        return 0;
    }
    d.clear(back.data());
    require(d.from_xml(back.data(), written.data()) == CORE_OK);
    require(d.to_xml(again.data(), d.xml_size, back.data()) == CORE_OK);
    require(strcmp(written.data(), again.data()) == 0);
    return 0;
}
