#!/usr/bin/env python3
"""Generates a module's object-layer C++ from its interface description file.

Usage: gen_idl.py DESCRIPTION OUT_HEADER OUT_SOURCE [GROUPS...]

The description file, line by line ('#' starts a comment; texts in double quotes):

    library NAME GUID MAJOR.MINOR LCID "help"
    enum NAME [hidden]                          constants, one per line: NAME = VALUE; then `end`
    interface NAME GUID [dual] [hidden] "help"  members, then `end`
    dispinterface NAME GUID [hidden] "help"     members (events), then `end`
    coclass NAME GUID "help"                    attributes, then `end`
    module NAME                                 names the generated C++ (prefix of its globals)
    string ID "text"                            an entry of the module's string table
    members NAME                                a named group of members, then `end`; an
                                                interface takes them in place with `use NAME`

GROUPS files hold only `members` groups (generated ones, such as properties made from a
structure's description) for the description's interfaces to use.

Members:   KIND NAME DISPID "help" (PARAM, ...)   KIND is method, propget or propput
Params:    [in|out|retval|optional ...] TYPE NAME [= DEFAULT]
           TYPE one of TYPES below, an enum of the library (travels as a long) or an interface of
           the library (a typed interface pointer); `*` for out. An optional parameter with a
           DEFAULT (an integer) receives it when the caller leaves the argument out.
Coclass attributes: default IFACE | source IFACE | implements IFACE | progid TEXT |
    threading Apartment|Both|Free | factory ordinary|singleton | aggregatable |
    control BITMAP | propertypage | implementation CPPCLASS (the class exists; the module
    defines CPPCLASS_create)

Emits: the interfaces as abstract classes (dual ones derive from IDispatch; members are get_X,
put_X and methods returning HRESULT), their IIDs, one Invoke function per dual interface (the
switch over dispids: arguments read in reverse order, property puts, by-reference outs, optional
arguments), the type library's ordered description tables, the class table, each class's registry
entries and the string table.
"""

import re
import shlex
import sys

# IDL type -> (C++ in type, VARTYPE, VARIANT member)
TYPES = {
    "long": ("int32_t", "VT_I4", "lVal"),
    "int": ("int32_t", "VT_I4", "lVal"),
    "intptr": ("int64_t", "VT_I8", "llVal"),
    "unsigned": ("uint32_t", "VT_UI4", "ulVal"),
    "short": ("int16_t", "VT_I2", "iVal"),
    "ushort": ("uint16_t", "VT_UI2", "uiVal"),
    "byte": ("uint8_t", "VT_UI1", "bVal"),
    "double": ("double", "VT_R8", "dblVal"),
    "BSTR": ("BSTR", "VT_BSTR", "bstrVal"),
    "VARIANT_BOOL": ("VARIANT_BOOL", "VT_BOOL", "boolVal"),
    "VARIANT": ("const VARIANT&", "VT_VARIANT", None),
    "IUnknown": ("IUnknown*", "VT_UNKNOWN", "punkVal"),
    "IDispatch": ("IDispatch*", "VT_DISPATCH", "pdispVal"),
}
OUT_TYPES = {  # type -> C++ local type of an out value
    "long": "int32_t", "int": "int32_t", "intptr": "int64_t", "unsigned": "uint32_t",
    "short": "int16_t", "ushort": "uint16_t", "byte": "uint8_t", "double": "double",
    "BSTR": "BSTR", "VARIANT_BOOL": "VARIANT_BOOL", "VARIANT": "VARIANT",
    "IUnknown": "IUnknown*", "IDispatch": "IDispatch*",
}
KINDS = {"enum": "TKIND_ENUM", "interface": "TKIND_DISPATCH", "dispinterface": "TKIND_DISPATCH",
         "coclass": "TKIND_COCLASS", "custom": "TKIND_INTERFACE"}


class DescError(Exception):
    pass


def guid_parts(text):
    if not re.fullmatch(r"[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}", text):
        raise DescError("malformed GUID " + text)
    return text.upper()


def cstr(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def parse_params(text, where):
    params = []
    text = text.strip()
    if not text:
        return params
    for item in text.split(","):
        default = None
        if "=" in item:
            item, default_text = item.split("=", 1)
            try:
                default = int(default_text.strip(), 0)
            except ValueError:
                raise DescError(f"{where}: default of '{item.strip()}' is not an integer")
        words = item.split()
        attrs = []
        while words and words[0] in ("in", "out", "retval", "optional"):
            attrs.append(words.pop(0))
        if len(words) != 2:
            raise DescError(f"{where}: bad parameter '{item.strip()}'")
        typ, name = words
        out = typ.endswith("*")
        base = typ.rstrip("*")
        if base not in TYPES and not base[0].isupper():
            raise DescError(f"{where}: unknown type {typ}")
        if "out" in attrs and not out:
            raise DescError(f"{where}: out parameter {name} is not a pointer")
        if default is not None and "optional" not in attrs:
            raise DescError(f"{where}: default of {name} on a parameter that is not optional")
        if not attrs:
            attrs = ["out"] if out else ["in"]
        # A library type name is resolved once the whole file is read (resolve_types).
        params.append(dict(name=name, type=base, attrs=attrs, default=default, where=where))
    return params


def parse(path, groups, only_groups=False):
    """Reads one file; `members` groups go into groups (by name). A groups file holds nothing
    else."""
    lib = None
    module = None
    types = []
    strings = []
    current = None
    with open(path, encoding="utf-8") as f:
        for number, raw in enumerate(f, 1):
            line = raw.split("#", 1)[0].strip() if not raw.strip().startswith('"') else raw.strip()
            if not line:
                continue
            where = f"{path}:{number}"
            if current is None:
                words = shlex.split(line)
                head = words[0]
                if only_groups and head != "members":
                    raise DescError(f"{where}: a groups file holds only members groups")
                if head == "members":
                    if len(words) != 2 or words[1] in groups:
                        raise DescError(f"{where}: a group needs a name of its own")
                    current = dict(what="members", name=words[1], members=[])
                elif head == "library":
                    _, name, guid, version, lcid, help_text = words
                    major, minor = version.split(".")
                    lib = dict(name=name, guid=guid_parts(guid), major=int(major), minor=int(minor),
                               lcid=int(lcid, 0), help=help_text)
                elif head == "module":
                    module = words[1]
                elif head == "string":
                    if len(words) != 3:
                        raise DescError(f"{where}: a string needs an id and a text")
                    strings.append((int(words[1], 0), words[2]))
                elif head in ("enum", "interface", "dispinterface", "coclass"):
                    flags = [w for w in words[2:] if w in ("dual", "hidden")]
                    rest = [w for w in words[2:] if w not in ("dual", "hidden")]
                    guid = guid_parts(rest.pop(0)) if head != "enum" else None
                    help_text = rest.pop(0) if rest else ""
                    if rest:
                        raise DescError(f"{where}: unexpected {rest}")
                    current = dict(what=head, name=words[1], guid=guid, flags=flags, help=help_text,
                                   members=[], constants=[], attrs={}, implemented=[])
                else:
                    raise DescError(f"{where}: unknown line '{line}'")
                continue
            if line == "end":
                if current["what"] == "members":
                    groups[current["name"]] = current["members"]
                else:
                    types.append(current)
                current = None
                continue
            if current["what"] == "enum":
                m = re.fullmatch(r"(\w+)\s*=\s*(-?\w+)", line)
                if not m:
                    raise DescError(f"{where}: bad constant")
                current["constants"].append((m.group(1), int(m.group(2), 0)))
            elif current["what"] in ("interface", "dispinterface", "members") and line.startswith("use "):
                current["members"].append(dict(use=line.split()[1], where=where))
            elif current["what"] in ("interface", "dispinterface", "members"):
                m = re.fullmatch(r'(method|propget|propput)\s+(\w+)\s+(-?\w+)\s+"([^"]*)"\s*\((.*)\)', line)
                if not m:
                    raise DescError(f"{where}: bad member")
                current["members"].append(dict(kind=m.group(1), name=m.group(2), dispid=int(m.group(3), 0),
                                               help=m.group(4), params=parse_params(m.group(5), where)))
            else:
                words = shlex.split(line)
                key = words[0]
                if key in ("default", "source", "implements"):
                    current["implemented"].append((words[1], key == "default", key == "source"))
                elif key in ("progid", "threading", "factory", "control", "implementation"):
                    current["attrs"][key] = words[1]
                elif key in ("aggregatable", "propertypage"):
                    current["attrs"][key] = True
                else:
                    raise DescError(f"{where}: unknown coclass attribute {key}")
    if current is not None:
        raise DescError(f"{path}: missing end")
    if only_groups:
        return None
    if lib is None or module is None:
        raise DescError(f"{path}: needs a library and a module line")
    return lib, module, types, strings


def expand_groups(members, groups, seen=()):
    """The members with each `use NAME` replaced by the group's members."""
    out = []
    for m in members:
        if "use" not in m:
            out.append(m)
            continue
        name = m["use"]
        if name not in groups:
            raise DescError(f"{m['where']}: no members group {name}")
        if name in seen:
            raise DescError(f"{m['where']}: group {name} uses itself")
        out += expand_groups(groups[name], groups, seen + (name,))
    return out


def parse_all(description, group_files):
    groups = {}
    for path in group_files:
        parse(path, groups, only_groups=True)
    lib, module, types, strings = parse(description, groups)
    for t in types:
        t["members"] = expand_groups(t["members"], groups)
    resolve_types(types)
    return lib, module, types, strings


def resolve_types(types):
    """Turns the library's own type names in parameters into longs (enums) or interfaces."""
    by_name = {t["name"]: t for t in types}
    for t in types:
        for m in t["members"]:
            for p in m["params"]:
                if p["type"] in TYPES:
                    continue
                named = by_name.get(p["type"])
                if named is None:
                    raise DescError(f"{p['where']}: unknown type {p['type']}")
                if named["what"] == "enum":
                    p["type"] = "long"
                elif named["what"] == "interface":
                    p["iface"] = named["name"]
                    p["dual"] = "dual" in named["flags"]
                else:
                    raise DescError(f"{p['where']}: {p['type']} cannot be a parameter's type")


def type_of(p):
    """(C++ in type, VARTYPE, VARIANT member) of a parameter; an interface travels as its pointer
    in a VT_DISPATCH (dual) or VT_UNKNOWN."""
    if "iface" in p:
        return (f"{p['iface']}*", "VT_DISPATCH" if p["dual"] else "VT_UNKNOWN",
                "pdispVal" if p["dual"] else "punkVal")
    return TYPES[p["type"]]


def out_type_of(p):
    return f"{p['iface']}*" if "iface" in p else OUT_TYPES[p["type"]]


def guid_init(text):
    return f'make_guid("{text}")'


def visible(params):
    return [p for p in params if "retval" not in p["attrs"]]


def method_name(m):
    return {"propget": "get_", "propput": "put_"}.get(m["kind"], "") + m["name"]


def cpp_signature(m):
    args = []
    for p in m["params"]:
        cpp, _, _ = type_of(p)
        if "out" in p["attrs"] or "retval" in p["attrs"]:
            args.append(f"{out_type_of(p)}* {p['name']}")
        else:
            args.append(f"{cpp} {p['name']}")
    return f"virtual HRESULT {method_name(m)}({', '.join(args)}) = 0;"


def variant_from(p, value, target):
    """Statements that set VARIANT `target` from C++ value `value` of p's type."""
    _, vt, member = type_of(p)
    if p["type"] == "VARIANT":
        return [f"{target} = {value};"]
    return [f"{target}.vt = {vt};", f"{target}.{member} = {value};"]


def typed_interface(variant, member, iface, local):
    """Lines that ask the object in `variant` for interface iface into ComPtr `local` (empty for
    a null object); an object without it is a type mismatch."""
    return [f"ComPtr<{iface}> {local};",
            f"if ({variant}.{member} && FAILED({variant}.{member}->QueryInterface({iface}::iid, {local}.out_void())))",
            "    return DISP_E_TYPEMISMATCH;"]


def invoke_member(m, out):
    """Body lines of one member's call inside the Invoke switch."""
    params = m["params"]
    vis = visible(params)
    body = []
    if m["kind"] == "propput":
        p = params[0]
        _, vt, member = type_of(p)
        body.append("Variant value;")
        body.append(f"HRESULT h = disp_put_value(params, {vt}, value, arg_err);")
        body.append("if (FAILED(h)) return h;")
        if "iface" in p:
            body += typed_interface("value", member, p["iface"], "typed")
            arg = "typed.get()"
        else:
            arg = "value" if p["type"] == "VARIANT" else f"value.{member}"
        body.append(f"return self->{method_name(m)}({arg});")
        return body
    body.append(f"if (disp_positional_count(params) > {len(vis)}) return DISP_E_BADPARAMCOUNT;")
    body.append("HRESULT h = S_OK;")
    call_args = []
    after = []
    for p in params:
        _, vt, member = type_of(p)
        i = params.index(p)
        if "retval" in p["attrs"]:
            local = out_type_of(p)
            if p["type"] == "VARIANT":
                body.append(f"Variant r{i};")
            else:
                body.append(f"{local} r{i}{{}};")
            call_args.append(f"&r{i}")
            after.append("{")
            if p["type"] == "VARIANT":
                after.append(f"    VARIANT& v = r{i};")
            else:
                after.append("    VARIANT v;")
                after.append("    VariantInit(&v);")
                after += ["    " + s for s in variant_from(p, f"r{i}", "v")]
            after.append("    if (result && SUCCEEDED(h)) {")
            after.append("        VariantClear(result);")
            after.append("        *result = v;")
            after.append("        VariantInit(&v);")
            after.append("    }")
            after.append("    VariantClear(&v);")
            after.append("}")
        elif "out" in p["attrs"]:
            pos = vis.index(p)
            local = out_type_of(p)
            body.append(f"VARIANT* o{i} = nullptr;")
            body.append(f"h = disp_out(params, {pos}, {vt}, &o{i}, arg_err);")
            body.append("if (h == DISP_E_TYPEMISMATCH) return h;")
            if p["type"] == "VARIANT":
                body.append(f"Variant v{i};")
            else:
                body.append(f"{local} v{i}{{}};")
            call_args.append(f"&v{i}")
            after.append("{")
            if p["type"] == "VARIANT":
                after.append(f"    disp_store_out(o{i}, v{i});")
            else:
                after.append("    VARIANT v;")
                after.append("    VariantInit(&v);")
                after += ["    " + s for s in variant_from(p, f"v{i}", "v")]
                after.append(f"    disp_store_out(o{i}, v);")
            after.append("}")
        else:
            pos = vis.index(p)
            optional = "true" if "optional" in p["attrs"] else "false"
            body.append(f"Variant a{i};")
            if p["default"] is not None:
                body.append(f"h = disp_in_default(params, {pos}, {vt}, {p['default']}, a{i}, arg_err);")
            else:
                body.append(f"h = disp_in(params, {pos}, {vt}, {optional}, a{i}, arg_err);")
            body.append("if (FAILED(h)) return h;")
            if "iface" in p:
                body += typed_interface(f"a{i}", member, p["iface"], f"t{i}")
                call_args.append(f"t{i}.get()")
            else:
                call_args.append(f"a{i}" if p["type"] == "VARIANT" else f"a{i}.{member}")
    body.append(f"h = self->{method_name(m)}({', '.join(call_args)});")
    body += after
    body.append("return h;")
    return body


def emit(lib, module, types, strings, header_path, source_path):
    by_name = {t["name"]: t for t in types}
    interfaces = [t for t in types if t["what"] == "interface"]
    duals = [t for t in interfaces if "dual" in t["flags"]]
    coclasses = [t for t in types if t["what"] == "coclass"]
    for c in coclasses:
        for name, _, _ in c["implemented"]:
            if name not in by_name:
                raise DescError(f"coclass {c['name']}: unknown interface {name}")

    h = []
    h.append(f"// Generated by platform/com/gen_idl.py from {module}'s interface description: do not edit.")
    h.append("#pragma once")
    h.append("")
    h.append('#include "platform/com/dispatch.h"')
    h.append('#include "platform/com/connpoint.h"')
    h.append('#include "platform/com/proxy.h"')
    h.append('#include "platform/com/server.h"')
    h.append('#include "platform/com/strings.h"')
    h.append("")
    h.append(f"inline constexpr GUID LIBID_{lib['name']} = {guid_init(lib['guid'])};")
    for t in types:
        if t["what"] in ("interface", "dispinterface"):
            h.append(f"inline constexpr IID IID_{t['name']} = {guid_init(t['guid'])};")
        elif t["what"] == "coclass":
            h.append(f"inline constexpr CLSID CLSID_{t['name']} = {guid_init(t['guid'])};")
    h.append("")
    for t in interfaces:  # members may name interfaces declared later
        h.append(f"struct {t['name']};")
    h.append("")
    for t in interfaces:
        base = "IDispatch" if "dual" in t["flags"] else "IUnknown"
        h.append(f"struct {t['name']} : {base} {{")
        h.append(f"    static constexpr IID iid = IID_{t['name']};")
        for m in t["members"]:
            h.append("    " + cpp_signature(m))
        h.append("};")
        h.append("")
    for t in duals:
        h.append(f"// Calls the member of {t['name']} that id and flags name (IDispatch::Invoke).")
        h.append(f"HRESULT {t['name']}_invoke({t['name']}* self, DISPID id, uint16_t flags, "
                 "DISPPARAMS* params, VARIANT* result, uint32_t* arg_err);")
    events = [t for t in types if t["what"] == "dispinterface"]
    for t in events:
        for m in t["members"]:
            args = ", ".join(f"{type_of(p)[0]} {p['name']}" for p in m["params"])
            h.append(f"// Fires {t['name']}.{m['name']} to every sink of point (dispid {m['dispid']}).")
            h.append(f"void fire_{t['name']}_{m['name']}(const ConnectionPoint& point{', ' if args else ''}{args});")
    h.append("")
    h.append(f"// The type library {lib['name']}, its types in the library's order.")
    h.append(f"extern const TypeLibDesc {module}_typelib;")
    h.append("// The module's lock count (defined by the module's own code).")
    h.append(f"ComModule& {module}_module();")
    for t in duals:
        n = t["name"]
        h.append(f"// IDispatch of {n} over its description: derive the class from {n}Dispatch.")
        h.append(f"struct {n}Dispatch : {n} {{")
        h.append("    HRESULT GetTypeInfoCount(uint32_t* count) override;")
        h.append("    HRESULT GetTypeInfo(uint32_t index, LCID lcid, ITypeInfo** info) override;")
        h.append("    HRESULT GetIDsOfNames(const IID& iid, char16_t** names, uint32_t count, LCID lcid,")
        h.append("                          DISPID* ids) override;")
        h.append("    HRESULT Invoke(DISPID id, const IID& iid, LCID lcid, uint16_t flags, DISPPARAMS* params,")
        h.append("                   VARIANT* result, EXCEPINFO* excep, uint32_t* arg_err) override;")
        h.append("};")
    h.append("// The module's string table, by id.")
    h.append(f"extern const std::span<const StringDesc> {module}_strings;")
    h.append("// The module's classes in the order of its class table.")
    h.append(f"extern const std::span<const ComClassEntry> {module}_classes;")
    for c in coclasses:
        impl = c["attrs"].get("implementation")
        if impl:
            h.append(f"HRESULT {impl}_create(ComModule& module, IUnknown* outer, const IID& iid, void** out);")
    h.append("")

    s = []
    s.append(f"// Generated by platform/com/gen_idl.py from {module}'s interface description: do not edit.")
    s.append(f'#include "{header_path.split("/gen/")[-1]}"')
    s.append("")
    s.append("namespace {")
    s.append("constexpr uint8_t IN = uint8_t(ParamFlag::in), OUT = uint8_t(ParamFlag::out),")
    s.append("                  RETVAL = uint8_t(ParamFlag::retval), OPT = uint8_t(ParamFlag::optional),")
    s.append("                  HASDEFAULT = uint8_t(ParamFlag::hasdefault);")
    s.append("[[maybe_unused]] constexpr uint8_t unused_flags = IN | OUT | RETVAL | OPT | HASDEFAULT;")
    # member, constant and implemented tables
    for t in types:
        n = t["name"]
        for mi, m in enumerate(t["members"]):
            if m["params"]:
                items = []
                for p in m["params"]:
                    _, vt, _ = type_of(p)
                    flags = " | ".join({"in": "IN", "out": "OUT", "retval": "RETVAL", "optional": "OPT"}[a]
                                       for a in p["attrs"])
                    if p["default"] is not None:
                        flags += " | HASDEFAULT"
                    vt_text = f"VARTYPE({vt} | VT_BYREF)" if ("out" in p["attrs"] or "retval" in p["attrs"]) else vt
                    default = p["default"] if p["default"] is not None else 0
                    items.append(f"{{{cstr(p['name'])}, {vt_text}, uint8_t({flags}), {default}}}")
                s.append(f"const ParamDesc {n}_p{mi}[] = {{{', '.join(items)}}};")
        if t["members"]:
            s.append(f"const MemberDesc {n}_members[] = {{")
            for mi, m in enumerate(t["members"]):
                params = f"{n}_p{mi}" if m["params"] else "{}"
                s.append(f"    {{{cstr(m['name'])}, {m['dispid']}, MemberKind::{m['kind']}, {cstr(m['help'])}, {params}}},")
            s.append("};")
        if t["constants"]:
            s.append(f"const ConstantDesc {n}_constants[] = {{")
            for cn, cv in t["constants"]:
                s.append(f"    {{{cstr(cn)}, {cv}}},")
            s.append("};")
        if t["implemented"]:
            items = ", ".join(f"{{{cstr(i)}, {str(d).lower()}, {str(src).lower()}}}" for i, d, src in t["implemented"])
            s.append(f"const ImplementedDesc {n}_implemented[] = {{{items}}};")
    s.append("")
    s.append("const TypeDesc types[] = {")
    for t in types:
        n = t["name"]
        kind = "TKIND_ENUM" if t["what"] == "enum" else "TKIND_COCLASS" if t["what"] == "coclass" else \
            "TKIND_DISPATCH" if (t["what"] == "dispinterface" or "dual" in t["flags"]) else "TKIND_INTERFACE"
        flags = []
        if "hidden" in t["flags"]:
            flags.append("TYPEFLAG_FHIDDEN")
        if "dual" in t["flags"]:
            flags += ["TYPEFLAG_FDUAL", "TYPEFLAG_FOLEAUTOMATION"]
        if t["what"] == "coclass":
            flags.append("TYPEFLAG_FCANCREATE")
            if t["attrs"].get("aggregatable"):
                flags.append("TYPEFLAG_FAGGREGATABLE")
            if "control" in t["attrs"]:
                flags.append("TYPEFLAG_FCONTROL")
        guid = guid_init(t["guid"]) if t["guid"] else "GUID{}"
        members = f"{n}_members" if t["members"] else "{}"
        constants = f"{n}_constants" if t["constants"] else "{}"
        implemented = f"{n}_implemented" if t["implemented"] else "{}"
        flag_text = " | ".join(flags) if flags else "0"
        s.append(f"    {{{cstr(n)}, {kind}, {guid}, {cstr(t['help'])}, uint16_t({flag_text}), {members}, {constants}, {implemented}}},")
    s.append("};")
    s.append("")

    # registry entries per class
    libid = "{" + lib["guid"] + "}"
    for c in coclasses:
        progid = c["attrs"].get("progid")
        if not progid:  # a class of the layer itself: created by class id, never registered
            continue
        desc = progid.split(".")[-1] + " Class"
        clsid = "{" + c["guid"] + "}"
        key = "CLSID\\\\" + clsid
        versioned = progid + ".1"
        control = "control" in c["attrs"]
        page = c["attrs"].get("propertypage", False)
        threading = c["attrs"].get("threading", "Apartment")
        e = []
        if not page:
            e.append((versioned, "", desc))
            e.append((versioned + "\\\\CLSID", "", clsid))
            if control:
                e.append((versioned + "\\\\Insertable", None, None))
            e.append((progid, "", desc))
            e.append((progid + "\\\\CLSID", "", clsid))
            e.append((progid + "\\\\CurVer", "", versioned))
        else:
            e.append((versioned, "", desc))
            e.append((versioned + "\\\\CLSID", "", clsid))
            e.append((progid, "", desc))
            e.append((progid + "\\\\CLSID", "", clsid))
            e.append((progid + "\\\\CurVer", "", versioned))
        e.append((key, "", desc))
        if not page:
            e.append((key + "\\\\ProgID", "", versioned))
            e.append((key + "\\\\VersionIndependentProgID", "", progid))
        e.append((key + "\\\\Programmable", None, None))
        e.append((key + "\\\\InprocServer32", "", "%MODULE%"))
        e.append((key + "\\\\InprocServer32", "ThreadingModel", threading))
        if control:
            e.append((key + "\\\\Control", None, None))
            e.append((key + "\\\\Insertable", None, None))
            e.append((key + "\\\\ToolboxBitmap32", "", "%MODULE%, " + c["attrs"]["control"]))
            e.append((key + "\\\\MiscStatus", "", "0"))
            e.append((key + "\\\\MiscStatus\\\\1", "", "132497"))
            e.append((key + "\\\\Version", "", "1.0"))
        if not page:
            e.append((key + "\\\\TypeLib", "", libid))
        s.append(f"const RegistryEntry {c['name']}_entries[] = {{")
        for k, name, value in e:
            name_text = "nullptr" if name is None else cstr(name)
            value_text = "nullptr" if value is None else cstr(value)
            s.append(f'    {{"{k}", {name_text}, {value_text}}},')
        s.append("};")
        s.append(f'const char* const {c["name"]}_owned[] = {{"{key}", "{versioned}", "{progid}"}};')
    s.append("")

    if strings:
        s.append("const StringDesc strings[] = {")
        for sid, text in strings:
            s.append(f"    {{{sid}, u{cstr(text)}}},")
        s.append("};")
        s.append("")
    s.append("const ComClassEntry classes[] = {")
    for c in coclasses:
        a = c["attrs"]
        impl = a.get("implementation")
        create = f"{impl}_create" if impl else "nullptr"
        kind = "ClassFactory::Kind::singleton" if a.get("factory") == "singleton" else "ClassFactory::Kind::ordinary"
        script = (f"{{{c['name']}_entries, {c['name']}_owned, CLSID_{c['name']}}}" if c["attrs"].get("progid")
                  else f"{{{{}}, {{}}, CLSID_{c['name']}}}")
        s.append(f"    {{CLSID_{c['name']}, {cstr(c['name'])}, {create}, {kind}, {script}}},")
    s.append("};")
    s.append("")
    s.append("}  // namespace")
    s.append("")
    s.append(f"const TypeLibDesc {module}_typelib = {{{cstr(lib['name'])}, {guid_init(lib['guid'])}, "
             f"{lib['major']}, {lib['minor']}, {lib['lcid']:#x}, {cstr(lib['help'])}, types}};")
    for i, t in enumerate(types):
        if t in duals:
            n = t["name"]
            s.append(f"HRESULT {n}Dispatch::GetTypeInfoCount(uint32_t* count) {{")
            s.append("    return disp_type_info_count(count);")
            s.append("}")
            s.append(f"HRESULT {n}Dispatch::GetTypeInfo(uint32_t index, LCID, ITypeInfo** info) {{")
            s.append(f"    return disp_type_info({module}_typelib, {module}_module(), {i}, index, info);")
            s.append("}")
            s.append(f"HRESULT {n}Dispatch::GetIDsOfNames(const IID&, char16_t** names, uint32_t count, LCID, DISPID* ids) {{")
            s.append(f"    return disp_ids_of_names(types[{i}], names, count, ids);")
            s.append("}")
            s.append(f"HRESULT {n}Dispatch::Invoke(DISPID id, const IID& iid, LCID, uint16_t flags, DISPPARAMS* params,")
            s.append("                   VARIANT* result, EXCEPINFO* excep, uint32_t* arg_err) {")
            s.append("    if (!(iid == IID_NULL)) return DISP_E_UNKNOWNINTERFACE;")
            s.append(f"    return disp_finish({n}_invoke(this, id, flags, params, result, arg_err), excep);")
            s.append("}")
    s.append(f"const std::span<const ComClassEntry> {module}_classes = classes;")
    s.append(f"const std::span<const StringDesc> {module}_strings = "
             f"{'strings' if strings else 'std::span<const StringDesc>()'};")
    s.append("")
    for t in events:
        for m in t["members"]:
            args = ", ".join(f"{type_of(p)[0]} {p['name']}" for p in m["params"])
            s.append(f"void fire_{t['name']}_{m['name']}(const ConnectionPoint& point{', ' if args else ''}{args}) {{")
            if m["params"]:
                s.append(f"    VARIANT args[{len(m['params'])}];")
                for i, p in enumerate(m["params"]):
                    if p["type"] == "VARIANT":
                        s.append(f"    args[{i}] = {p['name']};")
                    else:
                        s.append(f"    VariantInit(&args[{i}]);")
                        for line in variant_from(p, p["name"], f"args[{i}]"):
                            s.append("    " + line)
                s.append(f"    com_fire_event(point, {m['dispid']}, args);")
            else:
                s.append(f"    com_fire_event(point, {m['dispid']}, {{}});")
            s.append("}")
            s.append("")
    s.append("namespace {")
    s.append("")
    for t in interfaces:
        n = t["name"]
        dual = "dual" in t["flags"]
        s.append(f"// Runs every call of {n} in the object's apartment.")
        s.append(f"class {n}Proxy final : public {n}, public ComProxyRoot {{")
        s.append("  public:")
        s.append(f"    {n}Proxy(const ApartmentPtr& home, IUnknown* target) : ComProxyRoot(home, target, {n}::iid) {{}}")
        s.append(f"    COM_PROXY_UNKNOWN({'true' if dual else 'false'})")
        if dual:
            s.append("    HRESULT GetTypeInfoCount(uint32_t* count) override {")
            s.append(f"        return forward([&] {{ return target<{n}>()->GetTypeInfoCount(count); }});")
            s.append("    }")
            s.append("    HRESULT GetTypeInfo(uint32_t index, LCID lcid, ITypeInfo** info) override {")
            s.append(f"        return forward([&] {{ return target<{n}>()->GetTypeInfo(index, lcid, info); }});")
            s.append("    }")
            s.append("    HRESULT GetIDsOfNames(const IID& iid, char16_t** names, uint32_t count, LCID lcid, DISPID* ids) override {")
            s.append(f"        return forward([&] {{ return target<{n}>()->GetIDsOfNames(iid, names, count, lcid, ids); }});")
            s.append("    }")
            s.append("    HRESULT Invoke(DISPID id, const IID& iid, LCID lcid, uint16_t flags, DISPPARAMS* params,")
            s.append("                   VARIANT* result, EXCEPINFO* excep, uint32_t* arg_err) override {")
            s.append("        return forward_invoke(id, iid, lcid, flags, params, result, excep, arg_err);")
            s.append("    }")
        for m in t["members"]:
            sig = cpp_signature(m).replace("virtual ", "").replace(" = 0;", " override {")
            s.append("    " + sig)
            call = []
            after = []
            for p in m["params"]:
                name = p["name"]
                is_out = "out" in p["attrs"] or "retval" in p["attrs"]
                is_object = p["type"] in ("IUnknown", "IDispatch") or "iface" in p
                iface = p.get("iface", p["type"])
                iid = f"{iface}::iid"
                if is_object and not is_out:
                    s.append(f"        ComPtr<IUnknown> m_{name} = com_marshal_argument({name}, {iid});")
                    call.append(f"static_cast<{iface}*>(m_{name}.get())")
                else:
                    call.append(name)
                if is_out and is_object:
                    after.append(f"        if (SUCCEEDED(h) && {name}) marshal_result(reinterpret_cast<IUnknown**>({name}), {iid});")
                if is_out and p["type"] == "VARIANT":
                    after.append(f"        if (SUCCEEDED(h) && {name} && ({name}->vt == VT_DISPATCH || {name}->vt == VT_UNKNOWN))")
                    after.append(f"            marshal_result(&{name}->punkVal, {name}->vt == VT_DISPATCH ? IID_IDispatch : IID_IUnknown);")
            s.append(f"        HRESULT h = forward([&] {{ return target<{n}>()->{method_name(m)}({', '.join(call)}); }});")
            s += after
            s.append("        return h;")
            s.append("    }")
        s.append("};")
        s.append("")
    s.append("// Registers the proxies while the module is loaded.")
    s.append("struct ProxyRegistrar {")
    s.append("    ProxyRegistrar() {")
    for t in interfaces:
        n = t["name"]
        s.append(f"        com_register_proxy({n}::iid, [](const ApartmentPtr& home, IUnknown* target, void** out) {{")
        s.append(f"            *out = static_cast<{n}*>(new {n}Proxy(home, target));")
        s.append("            return S_OK;")
        s.append("        });")
    s.append("    }")
    s.append("    ~ProxyRegistrar() {")
    for t in interfaces:
        s.append(f"        com_register_proxy({t['name']}::iid, nullptr);")
    s.append("    }")
    s.append("} proxy_registrar;")
    s.append("")
    s.append("}  // namespace")
    s.append("")
    for t in duals:
        s.append(f"HRESULT {t['name']}_invoke([[maybe_unused]] {t['name']}* self, DISPID id, "
                 "[[maybe_unused]] uint16_t flags, [[maybe_unused]] DISPPARAMS* params, "
                 "[[maybe_unused]] VARIANT* result, [[maybe_unused]] uint32_t* arg_err) {")
        s.append("    switch (id) {")
        dispids = []
        for m in t["members"]:
            if m["dispid"] not in dispids:
                dispids.append(m["dispid"])
        for d in dispids:
            s.append(f"        case {d}:")
            for m in [m for m in t["members"] if m["dispid"] == d]:
                cond = {"propget": "DISPATCH_PROPERTYGET | DISPATCH_METHOD", "method": "DISPATCH_METHOD",
                        "propput": "DISPATCH_PROPERTYPUT"}[m["kind"]]
                s.append(f"            if (flags & ({cond})) {{")
                for line in invoke_member(m, s):
                    s.append("                " + line)
                s.append("            }")
            s.append("            return DISP_E_MEMBERNOTFOUND;")
        s.append("        default: return DISP_E_MEMBERNOTFOUND;")
        s.append("    }")
        s.append("}")
        s.append("")

    with open(header_path, "w", encoding="utf-8") as f:
        f.write("\n".join(h) + "\n")
    with open(source_path, "w", encoding="utf-8") as f:
        f.write("\n".join(s) + "\n")


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    try:
        lib, module, types, strings = parse_all(sys.argv[1], sys.argv[4:])
        emit(lib, module, types, strings, sys.argv[2], sys.argv[3])
    except (DescError, ValueError, KeyError) as e:
        sys.exit(f"gen_idl.py: {e}")


if __name__ == "__main__":
    main()
