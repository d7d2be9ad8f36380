#!/usr/bin/env python3
"""Generates a module's window resources (platform/window/resources.h) from its description.

Usage: gen_res.py DESCRIPTION OUT_HEADER OUT_SOURCE

The description file, line by line ('#' starts a comment outside texts; texts in double quotes
with the escapes \\" \\\\ \\n):

    resources NAME                  the C++ table is NAME_resources (declared in OUT_HEADER)
    language NUMBER
    string ID "text"
    dialog ID X Y CX CY "caption" font "face" POINTS style FLAGS [exstyle FLAGS]
        control ID CLASS X Y CX CY FLAGS ["text"]       (CLASS: static edit listbox combobox
        ...                                              button; ID -1 for none)
    end
    icon "name" WIDTH HEIGHT        then HEIGHT rows of WIDTH characters: 0-9 a-f pick a colour
    bitmap "name" WIDTH HEIGHT      of the 16-colour palette, '.' is transparent

FLAGS are names joined by '|' (WS_CHILD|WS_VISIBLE|LBS_SORT), written into the C++ as they are,
so that the compiler checks them against the layer's constants; 0 for none. Dialog positions and
sizes are dialog units.
"""

import re
import sys

# The 16-colour palette (index -> 0xRRGGBB).
PALETTE = [0x000000, 0x800000, 0x008000, 0x808000, 0x000080, 0x800080, 0x008080, 0xC0C0C0,
           0x808080, 0xFF0000, 0x00FF00, 0xFFFF00, 0x0000FF, 0xFF00FF, 0x00FFFF, 0xFFFFFF]
CLASSES = {"static", "edit", "listbox", "combobox", "button"}


class DescriptionError(Exception):
    pass


def flags(text, where):
    if text == "0":
        return "0u"
    names = text.split("|")
    for name in names:
        if not re.fullmatch(r"[A-Z][A-Z0-9_]*", name):
            raise DescriptionError(f"{where}: bad flag {name!r}")
    return "(" + " | ".join(names) + ")"


def number(text, where):
    try:
        return int(text, 0)
    except ValueError:
        raise DescriptionError(f"{where}: not a number: {text!r}") from None


def c_text(text):
    out = '"'
    for byte in text.encode("utf-8"):
        ch = chr(byte)
        if ch in '"\\':
            out += "\\" + ch
        elif ch == "\n":
            out += "\\n"
        elif 0x20 <= byte < 0x7F:
            out += ch
        else:
            out += '""\\x%02x""' % byte
    return out + '"'


def image_rows(rows, width, height, where):
    if len(rows) != height:
        raise DescriptionError(f"{where}: {len(rows)} rows, {height} expected")
    pixels = []
    for row in rows:
        if len(row) != width:
            raise DescriptionError(f"{where}: a row of {len(row)} pixels, {width} expected")
        for ch in row:
            if ch == ".":
                pixels.append(0)
            elif ch in "0123456789abcdef":
                pixels.append(0xFF000000 | PALETTE[int(ch, 16)])
            else:
                raise DescriptionError(f"{where}: bad pixel {ch!r}")
    return pixels


TOKEN = re.compile(r'\s*(?:(#.*)|"((?:[^"\\]|\\.)*)"|([^\s"#]+))')
ESCAPES = {"n": "\n", '"': '"', "\\": "\\"}


def tokenize(line, where):
    """The words of a line; a quoted text is one word, with its escapes resolved."""
    words = []
    pos = 0
    while pos < len(line.rstrip()):
        m = TOKEN.match(line, pos)
        if m is None or m.end() == pos:
            raise DescriptionError(f"{where}: cannot read {line[pos:]!r}")
        pos = m.end()
        if m.group(1) is not None:
            break
        if m.group(3) is not None:
            words.append(m.group(3))
            continue
        text, k = "", 0
        raw = m.group(2)
        while k < len(raw):
            if raw[k] == "\\":
                if raw[k + 1] not in ESCAPES:
                    raise DescriptionError(f"{where}: unknown escape \\{raw[k + 1]}")
                text += ESCAPES[raw[k + 1]]
                k += 2
            else:
                text += raw[k]
                k += 1
        words.append(text)
    return words


def parse(path):
    res = {"name": None, "language": 0, "strings": [], "dialogs": [], "icons": [], "bitmaps": []}
    lines = open(path, encoding="utf-8").read().split("\n")
    i = 0
    while i < len(lines):
        where = f"{path}:{i + 1}"
        words = tokenize(lines[i], where)
        i += 1
        if not words:
            continue
        kind = words[0]
        if kind == "resources" and len(words) == 2:
            res["name"] = words[1]
        elif kind == "language" and len(words) == 2:
            res["language"] = number(words[1], where)
        elif kind == "string" and len(words) == 3:
            res["strings"].append((number(words[1], where), words[2]))
        elif kind == "dialog":
            if len(words) not in (12, 14) or words[7] != "font" or words[10] != "style":
                raise DescriptionError(f"{where}: dialog ID X Y CX CY \"caption\" font \"face\" "
                                       "POINTS style FLAGS [exstyle FLAGS]")
            dialog = {"id": number(words[1], where),
                      "rect": [number(w, where) for w in words[2:6]], "caption": words[6],
                      "font": words[8], "points": number(words[9], where),
                      "style": flags(words[11], where),
                      "exstyle": flags(words[13], where) if len(words) == 14 else "0u",
                      "controls": []}
            while True:
                if i >= len(lines):
                    raise DescriptionError(f"{where}: dialog without end")
                inner = f"{path}:{i + 1}"
                cw = tokenize(lines[i], inner)
                i += 1
                if not cw:
                    continue
                if cw == ["end"]:
                    break
                if cw[0] != "control" or len(cw) not in (8, 9) or cw[2] not in CLASSES:
                    raise DescriptionError(f"{inner}: control ID CLASS X Y CX CY FLAGS [\"text\"]")
                dialog["controls"].append({
                    "id": number(cw[1], inner) & 0xFFFF, "class": cw[2],
                    "rect": [number(w, inner) for w in cw[3:7]], "style": flags(cw[7], inner),
                    "text": cw[8] if len(cw) == 9 else None})
            res["dialogs"].append(dialog)
        elif kind in ("icon", "bitmap") and len(words) == 4:
            width, height = number(words[2], where), number(words[3], where)
            rows = [lines[i + k].strip() for k in range(height) if i + k < len(lines)]
            pixels = image_rows(rows, width, height, where)
            i += height
            res[kind + "s"].append((words[1], width, height, pixels))
        else:
            raise DescriptionError(f"{where}: cannot read {lines[i - 1]!r}")
    if res["name"] is None:
        raise DescriptionError(f"{path}: no `resources NAME` line")
    return res


def emit(res, header_path, source_path, header_include):
    name = res["name"]
    with open(header_path, "w", encoding="utf-8") as h:
        h.write("// Generated by platform/window/gen_res.py: do not edit.\n#pragma once\n\n"
                '#include "platform/window/resources.h"\n\n'
                f"extern const win_resources {name}_resources;\n")
    out = ["// Generated by platform/window/gen_res.py: do not edit.",
           f'#include "{header_include}"', "",
           '#include "platform/window/controls.h"', '#include "platform/window/dialog.h"', "",
           "namespace {", ""]
    for d in res["dialogs"]:
        out.append(f"const win_dialog_item dialog_{d['id']}_items[] = {{")
        for c in d["controls"]:
            text = c_text(c["text"]) if c["text"] is not None else "nullptr"
            x, y, cx, cy = c["rect"]
            out.append(f"    {{{c['id']}u, \"{c['class']}\", {x}, {y}, {cx}, {cy}, "
                       f"{c['style']}, {text}}},")
        if not d["controls"]:
            out.append("    {0u, \"static\", 0, 0, 0, 0, 0u, nullptr},")
        out.append("};")
    out.append("const win_dialog_template dialogs[] = {")
    for d in res["dialogs"]:
        x, y, cx, cy = d["rect"]
        out.append(f"    {{{d['id']}u, {c_text(d['caption'])}, {c_text(d['font'])}, {d['points']}, "
                   f"{x}, {y}, {cx}, {cy}, {d['style']}, {d['exstyle']}, dialog_{d['id']}_items, "
                   f"{len(d['controls'])}}},")
    if not res["dialogs"]:
        out.append("    {0u, \"\", \"\", 0, 0, 0, 0, 0, 0u, 0u, nullptr, 0},")
    out.append("};")
    out.append("const win_string_entry strings[] = {")
    for sid, text in res["strings"]:
        out.append(f"    {{{sid}u, {c_text(text)}}},")
    if not res["strings"]:
        out.append('    {0u, ""},')
    out.append("};")
    for kind in ("icons", "bitmaps"):
        for n, (_, width, height, pixels) in enumerate(res[kind]):
            out.append(f"const uint32_t {kind}_{n}[] = {{")
            for k in range(0, len(pixels), 8):
                out.append("    " + ", ".join("0x%08Xu" % p for p in pixels[k:k + 8]) + ",")
            out.append("};")
        out.append(f"const win_image_entry {kind}[] = {{")
        for n, (image_name, width, height, _) in enumerate(res[kind]):
            out.append(f"    {{{c_text(image_name)}, {width}, {height}, {kind}_{n}}},")
        if not res[kind]:
            out.append('    {"", 0, 0, nullptr},')
        out.append("};")
    out += ["", "}  // namespace", "",
            f"const win_resources {name}_resources = {{",
            f"    {res['language']}u,",
            f"    dialogs, {len(res['dialogs'])},",
            f"    strings, {len(res['strings'])},",
            f"    icons, {len(res['icons'])},",
            f"    bitmaps, {len(res['bitmaps'])},",
            "};", ""]
    with open(source_path, "w", encoding="utf-8") as s:
        s.write("\n".join(out))


def main():
    if len(sys.argv) != 4:
        sys.exit("usage: gen_res.py DESCRIPTION OUT_HEADER OUT_SOURCE")
    try:
        res = parse(sys.argv[1])
    except (DescriptionError, ValueError, OSError) as e:
        sys.exit(f"gen_res.py: {e}")
    header = sys.argv[2]
    include = header[header.rindex("/gen/") + 5:] if "/gen/" in header else header
    emit(res, header, sys.argv[3], include)


if __name__ == "__main__":
    main()
