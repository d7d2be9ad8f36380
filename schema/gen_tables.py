#!/usr/bin/env python3
"""Generates the record schema's C++ from schema/tables.def, and the transaction message
structures' C++ from their description file.

Usage: gen_tables.py TABLES_DEF OUT_HEADER OUT_SOURCE
       gen_tables.py --messages TABLES_DEF MESSAGES_DEF OUT_HEADER OUT_CODEC OUT_XML

The first form writes one header with every table's record structure, descriptor and routine
declarations, and one source with the routines (straight-line code over each record's members,
every offset, size and decimal format a constant), the column and index arrays, the descriptors and
the table list. The second writes the message structures (with their binding offsets asserted),
their codec and record conversions into the tables, and their XML text form. The rules by which
each routine follows from a column's type are the RULES table below; fields of messages follow the
same rules as columns.
"""

import sys

HISTORY_COLUMNS = [("history_id", "u", 4, 0), ("history_event", "u", 4, 0),
                   ("history_moment", "t", 0, 0), ("history_action", "a", 0, 0)]
ID_COLUMNS = [("id", "u", 4, 0), ("rev", "u", 4, 0)]
ID_INDEXES = [("IDX_ID", True, ["id"]), ("IDX_REV", True, ["rev"])]
MAX_KEY_COLUMNS = 10


class DefError(Exception):
    pass


# What each routine does with a column, by its type: C++ fragments in which {r} names a record,
# {a} and {b} two records, {m} the member, {len} the column's length, {units} its UTF-16 units
# (len + 1), {prec} its decimal format, {bits} its integer width and {at} its offset in a key.
#   code       layout code (on the wire)        member     declaration in the record structure
#   local      parse: local that locates a text or decimal in the body, or None
#   parse_arg  parse: the codec's argument      store      parse: moves the located value in
#   compose    compose: the codec's argument(s) check      condition under which the check fails
#   measure    compose: local holding a text's length, or None
#   size       compose: the field's bytes            put        compose: the straight writer's call
#   hash       hash step(s)                     differs    condition under which a != b
#   nonempty   condition: not the empty value   empty      statement setting the empty value
#   key_cmp    key order of a against b         key_put    statement writing the key bytes
#   stored_check  the check's condition for a value that parse has just stored (a text's copy is
#              terminated and zero-filled, so only what the copy cannot ensure is left); when
#              absent, the check
# A missing step is None: the type has no check, or cannot be an index column.
RULES = {
    "u": dict(
        put="layout_put_int(p, {len}, static_cast<uint32_t>({r}->{m}))", size="{len}", measure=None,
        code="{len}", member="uint{bits}_t {m};", local=None, parse_arg="&{r}->{m}", store=None,
        compose="static_cast<uint32_t>({r}->{m})", check=None,
        hash="hash_step(&h, {r}->{m});", differs="{a}->{m} != {b}->{m}",
        nonempty="{r}->{m} != 0", empty="{r}->{m} = 0;",
        key_cmp="rec_cmp_unsigned({a}->{m}, {b}->{m})",
        key_put="rec_key_put{bits}(k + {at}, {r}->{m});"),
    "i": dict(
        put="layout_put_int(p, 1, static_cast<uint32_t>(static_cast<uint8_t>({r}->{m})))", size="1",
        measure=None,
        code="1", member="int8_t {m};", local=None,
        parse_arg="reinterpret_cast<uint8_t*>(&{r}->{m})", store=None,
        compose="static_cast<uint32_t>(static_cast<uint8_t>({r}->{m}))", check=None,
        hash="hash_step(&h, static_cast<uint32_t>(static_cast<int32_t>({r}->{m})));",
        differs="{a}->{m} != {b}->{m}", nonempty="{r}->{m} != 0", empty="{r}->{m} = 0;",
        key_cmp=None, key_put=None),
    "a": dict(
        put="layout_put_int(p, 1, static_cast<uint32_t>(static_cast<uint8_t>({r}->{m})))", size="1",
        measure=None,
        code="1", member="char {m};", local=None,
        parse_arg="reinterpret_cast<uint8_t*>(&{r}->{m})", store=None,
        compose="static_cast<uint32_t>(static_cast<uint8_t>({r}->{m}))",
        check="!char_is_printable(static_cast<unsigned char>({r}->{m}))",
        hash="hash_step(&h, static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>({r}->{m}))));",
        differs="{a}->{m} != {b}->{m}", nonempty="{r}->{m} != ' '", empty="{r}->{m} = ' ';",
        key_cmp="static_cast<signed char>({a}->{m}) - static_cast<signed char>({b}->{m})",
        key_put="k[{at}] = static_cast<uint8_t>({r}->{m});"),
    "c": dict(
        put="layout_put_bytes(p, {r}->{m}, n_{m})", size="n_{m}",
        measure="const size_t n_{m} = strlen({r}->{m}) + 1;",
        code="c", member="char {m}[{size}];", local="const char* p_{m} = nullptr;",
        parse_arg="&p_{m}", store="text_ncopy({r}->{m}, p_{m}, sizeof {r}->{m});",
        compose="{r}->{m}", check="text_check_c({r}->{m}, sizeof {r}->{m}) != CORE_OK",
        stored_check="!text_is_printable({r}->{m})",
        hash="hash_bytes(&h, {r}->{m}, sizeof {r}->{m});",
        differs="!rec_text_equal({a}->{m}, {b}->{m}, sizeof {a}->{m})",
        nonempty="{r}->{m}[0] != 0", empty="memset({r}->{m}, 0, sizeof {r}->{m});",
        key_cmp="strncmp({a}->{m}, {b}->{m}, {len})", key_put="memcpy(k + {at}, {r}->{m}, {len});"),
    "w": dict(
        put="layout_put_bytes(p, {r}->{m}, n_{m})", size="n_{m}",
        measure="const size_t n_{m} = strlen({r}->{m}) + 1;",
        code="c", member="char {m}[{size}];", local="const char* p_{m} = nullptr;",
        parse_arg="&p_{m}", store="text_ncopy({r}->{m}, p_{m}, sizeof {r}->{m});",
        compose="{r}->{m}", check="text_check_w({r}->{m}, sizeof {r}->{m}) != CORE_OK",
        stored_check=None,
        hash="hash_bytes(&h, {r}->{m}, sizeof {r}->{m});",
        differs="!rec_text_equal({a}->{m}, {b}->{m}, sizeof {a}->{m})",
        nonempty="{r}->{m}[0] != 0", empty="memset({r}->{m}, 0, sizeof {r}->{m});",
        key_cmp=None, key_put=None),
    "o": dict(  # the hash takes the first len + 1 bytes only: the replication checksum's form
        put="layout_put_wide(p, {r}->{m}, u_{m})", size="2 * (u_{m} + 2)",
        measure="const size_t u_{m} = layout_wide_units({r}->{m});",
        code="o", member="char16_t {m}[{units}];", local="const char16_t* p_{m} = nullptr;",
        parse_arg="&p_{m}", store="rec_wide_ncopy({r}->{m}, p_{m}, {units});",
        compose="{r}->{m}", check="wide_check_o({r}->{m}, {units}) != CORE_OK",
        stored_check=None,
        hash="hash_bytes(&h, {r}->{m}, {units});",
        differs="!rec_wide_equal({a}->{m}, {b}->{m}, {units})",
        nonempty="{r}->{m}[0] != 0", empty="memset({r}->{m}, 0, sizeof {r}->{m});",
        key_cmp=None, key_put=None),
    "t": dict(
        put="layout_put_bytes(p, &{r}->{m}, 8)", size="8", measure=None,
        code="t", member="DATETIME {m};", local=None, parse_arg="&{r}->{m}", store=None,
        compose="&{r}->{m}", check="dt_check(&{r}->{m}) != CORE_OK",
        hash="dt_hash(&h, &{r}->{m});", differs="dt_cmp(&{a}->{m}, &{b}->{m}) != 0",
        nonempty="!dt_is_null(&{r}->{m})", empty="dt_clear(&{r}->{m});",
        key_cmp="dt_cmp(&{a}->{m}, &{b}->{m})", key_put="rec_key_put_dt(k + {at}, &{r}->{m});"),
    "d": dict(
        put="layout_put_bytes(p, {r}->{m}, {size})", size="{size}", measure=None,
        code="%", member="uint8_t {m}[{size}];", local="const void* p_{m} = nullptr;",
        parse_arg="&p_{m}, {size}u", store="memcpy({r}->{m}, p_{m}, sizeof {r}->{m});",
        compose="{r}->{m}, {size}u", check="bcd_check({r}->{m}, {prec}) != CORE_OK",
        hash="hash_bytes(&h, {r}->{m}, sizeof {r}->{m});",
        differs="memcmp({a}->{m}, {b}->{m}, sizeof {a}->{m}) != 0",
        nonempty="!bcd_is_zero({r}->{m}, {prec})", empty="bcd_zero({r}->{m}, {prec});",
        key_cmp="memcmp({a}->{m}, {b}->{m}, sizeof {a}->{m})",
        key_put="memcpy(k + {at}, {r}->{m}, sizeof {r}->{m});"),
}
RULES["s"] = dict(RULES["d"], key_cmp=None, key_put=None)


class Column:
    def __init__(self, number, name, type_, length, scale):
        self.number, self.name, self.type, self.len, self.scale = number, name, type_, length, scale
        if type_ not in RULES:
            raise DefError(f"column {name}: unknown type {type_}")
        if type_ == "u" and length not in (1, 2, 4) or type_ == "i" and length != 1:
            raise DefError(f"column {name}: integer of {length} bytes")
        if type_ in "at" and length != 0 or type_ in "cwods" and length < 1:
            raise DefError(f"column {name}: bad length {length}")
        if type_ not in "ds" and scale != 0 or type_ in "ds" and scale >= length:
            raise DefError(f"column {name}: bad scale {scale}")

    @property
    def size(self):
        return {"u": self.len, "i": 1, "a": 1, "c": self.len + 1, "w": self.len + 1,
                "o": 2 * self.len + 2, "t": 8, "d": (self.len + 1) // 2,
                "s": (self.len + 1) // 2}[self.type]

    @property
    def align(self):
        return {"u": self.len, "o": 2, "t": 2}.get(self.type, 1)

    @property
    def key_len(self):
        if RULES[self.type]["key_put"] is None:
            raise DefError(f"column {self.name} of type {self.type} cannot be an index column")
        return {"u": self.len, "a": 1, "c": self.len, "t": 8, "d": self.size}[self.type]

    def rule(self, step, r="r", a="a", b="b", at=0):
        """The column's C++ fragment for a step of RULES, or None."""
        if step == "stored_check" and step not in RULES[self.type]:
            step = "check"
        text = RULES[self.type][step]
        if text is None:
            return None
        return text.format(r=r, a=a, b=b, m=self.name, len=self.len, units=self.len + 1,
                           size=self.size, bits=8 * self.len, prec=self.prec, at=at)

    @property
    def prec(self):
        """The decimal format word of a d or s column, as C++."""
        return f"0x{(self.len << 16) | self.scale | (0x8000 if self.type == 's' else 0):X}u"

    @property
    def code(self):
        return self.rule("code")


def natural_layout(columns):
    """Each column's offset in a structure under natural alignment, its size and alignment."""
    at, align, offsets = 0, 1, []
    for c in columns:
        at = (at + c.align - 1) // c.align * c.align
        offsets.append(at)
        at += c.size
        align = max(align, c.align)
    return offsets, (at + align - 1) // align * align, align


class Index:
    def __init__(self, table, name, unique, column_names):
        self.name, self.unique = name, unique
        by_name = {c.name: c for c in table.columns}
        if not 1 <= len(column_names) <= MAX_KEY_COLUMNS:
            raise DefError(f"index {name}: {len(column_names)} columns")
        try:
            self.columns = [by_name[c] for c in column_names]
        except KeyError as e:
            raise DefError(f"index {name}: no column {e}") from None
        self.key_len = sum(c.key_len for c in self.columns)


class Table:
    def __init__(self, name, kind):
        self.name, self.kind = name, kind
        self.columns, self.indexes, self.groups = [], [], {}
        self.first = 0 if kind == "plain" else 2  # first column of diffs, emptiness and group 0

    def add_column(self, name, type_, length, scale):
        if any(c.name == name for c in self.columns):
            raise DefError(f"table {self.name}: column {name} twice")
        self.columns.append(Column(len(self.columns), name, type_, length, scale))

    def add_index(self, name, unique, column_names):
        if any(i.name == name for i in self.indexes):
            raise DefError(f"table {self.name}: index {name} twice")
        self.indexes.append(Index(self, name, unique, column_names))

    def add_group(self, group, column_names):
        if group < 1 or group > 0xFFFFFFFF:
            raise DefError(f"table {self.name}: init group {group}")
        by_name = {c.name: c for c in self.columns}
        members = self.groups.setdefault(group, [])
        for c in column_names:
            if c not in by_name:
                raise DefError(f"table {self.name}: init group {group}: no column {c}")
            if by_name[c] not in members:
                members.append(by_name[c])

    @property
    def data_columns(self):
        return self.columns[self.first:]

    @property
    def layout(self):
        return "".join(c.code for c in self.columns)

    @property
    def rec_size(self):
        """sizeof of the record structure under natural alignment."""
        return natural_layout(self.columns)[1]

    @property
    def diff_groups(self):
        cols = self.data_columns
        return [cols[i:i + 8] for i in range(0, len(cols), 8)]


def read_def(path):
    """Returns ((version, previous version), tables in definition order)."""
    tables, version, table = [], None, None
    by_name = {}
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            words = line.split("#", 1)[0].split()
            if not words:
                continue
            try:
                head = words[0]
                if head == "version":
                    version = (int(words[1]), int(words[2]))
                elif head in ("table", "plain", "history"):
                    if head == "history" and (len(words) != 4 or words[2] != "of"):
                        raise DefError("history NAME of BASE")
                    if len(words) != (4 if head == "history" else 2):
                        raise DefError(f"{head} NAME")
                    if words[1] in by_name:
                        raise DefError(f"table {words[1]} twice")
                    table = Table(words[1], head)
                    if head != "plain":
                        base = by_name.get(words[3]) if head == "history" else None
                        if head == "history" and (base is None or base.kind != "table"):
                            raise DefError(f"history of unknown table {words[3]}")
                        for col in ID_COLUMNS:
                            table.add_column(*col)
                        if base:
                            for c in base.columns[2:]:
                                table.add_column(c.name, c.type, c.len, c.scale)
                            for col in HISTORY_COLUMNS:
                                table.add_column(*col)
                        for name, unique, cols in ID_INDEXES:
                            table.add_index(name, unique, cols)
                        if base:
                            for group, cols in base.groups.items():
                                table.add_group(group, [c.name for c in cols])
                    tables.append(table)
                    by_name[table.name] = table
                elif table is None:
                    raise DefError("statement outside a table")
                elif head == "index":
                    unique = len(words) > 2 and words[2] == "unique"
                    table.add_index(words[1], unique, words[3 if unique else 2:])
                elif head == "init":
                    table.add_group(int(words[1]), words[2:])
                else:
                    if table.kind == "history":
                        raise DefError("a history table takes its columns from its base")
                    numbers = [int(w) for w in words[2:]]
                    if len(words) < 2 or len(numbers) > 2:
                        raise DefError("COLUMN TYPE [LEN [SCALE]]")
                    table.add_column(words[0], words[1], *(numbers + [0, 0])[:2])
            except (DefError, ValueError, IndexError) as e:
                raise SystemExit(f"{path}:{number}: {e}") from None
    if version is None:
        raise SystemExit(f"{path}: no version statement")
    for t in tables:
        if len(t.columns) > 255:
            raise SystemExit(f"{path}: table {t.name} has more columns than check codes")
    return version, tables


def out(lines, text=""):
    lines.append(text)


def gen_header(version, tables):
    h = []
    out(h, "// Generated by schema/gen_tables.py from schema/tables.def: do not edit.")
    out(h, "// Every table's record structure (members in column order, natural alignment), its")
    out(h, "// descriptor and its record routines. Callers normally reach the routines through the")
    out(h, "// descriptors (schema/schema.h); the records belong to their callers.")
    out(h, "#pragma once")
    out(h)
    out(h, "#include <cstddef>")
    out(h, "#include <cstdint>")
    out(h)
    out(h, '#include "common/dt.h"')
    out(h, '#include "schema/schema.h"')
    out(h)
    out(h, "// The schema's version and the one before it; a peer of another version cannot replicate.")
    out(h, f"inline constexpr uint32_t SCHEMA_VERSION = {version[0]};")
    out(h, f"inline constexpr uint32_t SCHEMA_PREV_VERSION = {version[1]};")
    for t in tables:
        out(h)
        out(h, f"struct {t.name}_rec {{")
        for c in t.columns:
            out(h, f"    {c.rule('member')}")
        out(h, "};")
        out(h, f"static_assert(sizeof({t.name}_rec) == {t.rec_size});")
        out(h, f"extern const table_desc {t.name}_desc;")
        n = t.name
        out(h, f"[[nodiscard]] core_result {n}_parse(void* rec, COREMSG* msg);")
        out(h, f"[[nodiscard]] core_result {n}_compose(COREMSG* msg, const void* rec);")
        out(h, f"uint32_t {n}_hash(const void* rec);")
        out(h, f"int {n}_equal(const void* a, const void* b);")
        out(h, f"void {n}_clear(void* rec);")
        out(h, f"[[nodiscard]] core_result {n}_check(void* rec);")
        out(h, f"int {n}_is_empty(const void* rec);")
        out(h, f"[[nodiscard]] core_result {n}_parse_diff(void* rec, const void* base, COREMSG* msg);")
        out(h, f"[[nodiscard]] core_result {n}_compose_diff(COREMSG* msg, const void* new_rec, const void* old_rec);")
        out(h, f"void {n}_init(void* rec, uint32_t group);")
        for i in t.indexes:
            out(h, f"int {n}_{i.name}_compare(const void* a, const void* b);")
            out(h, f"void {n}_{i.name}_make_key(void* key, const void* rec);")
    listed = sum(1 for t in tables if t.kind != "plain")
    out(h)
    out(h, "// The tables the data server keeps, in the order in which it creates, opens, initialises and")
    out(h, "// closes them, each with the slot for its open handle; ended by two null pointers. The slots")
    out(h, "// belong to the data server, which reads and writes them on its one messaging thread.")
    out(h, f"inline constexpr size_t TABLE_LIST_COUNT = {listed};")
    out(h, "extern const table_list_entry table_list[TABLE_LIST_COUNT + 1];")
    out(h)
    return "\n".join(h)


def gen_parse_fill(s, columns):
    """Parse steps over record r: the fields read one after another in layout order with the
    codec's one-field reader (msg_parse's rules: on a short body the cursor stays after the fields
    read, which are delivered), then the located texts and decimals moved in."""
    reads = []
    for c in columns:
        if c.rule("local"):
            out(s, f"    {c.rule('local')}")
        reads.append(f"layout_parse_field(data, length, &at, '{c.code}', {c.rule('parse_arg')})")
    out(s, "    uint8_t* const data = msg->body;")
    out(s, "    const uint32_t length = msg->length;")
    out(s, "    uint32_t at = msg->cursor;")
    out(s, "    const bool read = " + " &&\n                      ".join(reads) + ";")
    out(s, "    msg->cursor = at;")
    out(s, "    if (!read) return ERR_MSG_FORMAT;")
    for c in columns:
        if c.rule("store"):
            out(s, f"    {c.rule('store')}")


def gen_stored_checks(s, columns):
    """The checks of the values parse has just stored, in column order: the first failing one
    returns its column's code."""
    for c in columns:
        if c.rule("stored_check"):
            out(s, f"    if ({c.rule('stored_check')}) return err_invalid_field({c.number});")


def gen_clear_steps(s, columns):
    """Clear steps over record r: every byte 0, then the types whose empty value is not."""
    out(s, "    memset(r, 0, sizeof *r);")
    for c in columns:
        if c.type in "as":
            out(s, f"    {c.rule('empty')}")


def gen_compose_fill(s, columns, r="r"):
    """Compose steps over record r: the texts measured, the fields' total appended at once, then
    each field written straight after the one before (the byte forms of the codec's compose)."""
    fixed, sizes = 0, []
    for c in columns:
        if c.rule("measure", r=r):
            out(s, f"    {c.rule('measure', r=r)}")
        size = c.rule("size", r=r)
        if size.isdigit():
            fixed += int(size)
        else:
            sizes.append(size)
    out(s, "    uint8_t* p = nullptr;")
    out(s, f"    const core_result rc = msg_append(msg, {' + '.join([str(fixed)] + sizes)}, &p);")
    out(s, "    if (rc != CORE_OK) return rc;")
    for i, c in enumerate(columns):
        out(s, f"    {'p = ' if i + 1 < len(columns) else '(void)'}{c.rule('put', r=r)};")
    out(s, "    return CORE_OK;")


def gen_table(s, t):
    n, R = t.name, f"{t.name}_rec"
    cast = lambda var, arg, const=True: (
        f"    {'const ' if const else ''}auto* {var} = static_cast<{'const ' if const else ''}{R}*>({arg});")

    # Parse: the fields read, then the located texts and decimals moved in, then the checks.
    out(s, f"core_result {n}_parse(void* rec, COREMSG* msg) {{")
    out(s, cast("r", "rec", False))
    gen_parse_fill(s, t.columns)
    gen_stored_checks(s, t.columns)
    out(s, "    return CORE_OK;")
    out(s, "}")
    out(s)

    # Compose: the fields written straight.
    out(s, f"core_result {n}_compose(COREMSG* msg, const void* rec) {{")
    out(s, cast("r", "rec"))
    gen_compose_fill(s, t.columns)
    out(s, "}")
    out(s)

    out(s, f"uint32_t {n}_hash(const void* rec) {{")
    out(s, cast("r", "rec"))
    out(s, "    uint32_t h = 0;")
    for c in t.columns:
        out(s, f"    {c.rule('hash')}")
    out(s, "    return h;")
    out(s, "}")
    out(s)

    out(s, f"int {n}_equal(const void* a, const void* b) {{")
    out(s, cast("x", "a"))
    out(s, cast("y", "b"))
    for c in t.columns:
        out(s, f"    if ({c.rule('differs', a='x', b='y')}) return 0;")
    out(s, "    return 1;")
    out(s, "}")
    out(s)

    out(s, f"void {n}_clear(void* rec) {{")
    out(s, cast("r", "rec", False))
    gen_clear_steps(s, t.columns)
    out(s, "}")
    out(s)

    out(s, f"core_result {n}_check(void* rec) {{")
    checked = [c for c in t.columns if c.rule("check")]
    if checked:
        out(s, cast("r", "rec", False))
    else:
        out(s, "    (void)rec;")
    for c in checked:
        out(s, f"    if ({c.rule('check')}) return err_invalid_field({c.number});")
    out(s, "    return CORE_OK;")
    out(s, "}")
    out(s)

    out(s, f"int {n}_is_empty(const void* rec) {{")
    out(s, cast("r", "rec"))
    for c in t.data_columns:
        out(s, f"    if ({c.rule('nonempty')}) return 0;")
    out(s, "    return 1;")
    out(s, "}")
    out(s)

    # Diff: per group of eight columns a mask byte and the values of the columns whose bits are set.
    out(s, f"core_result {n}_parse_diff(void* rec, const void* /*base*/, COREMSG* msg) {{")
    out(s, cast("r", "rec", False))
    out(s, "    core_result rc = CORE_OK;")
    for group in t.diff_groups:
        out(s, f"    {{  // columns {group[0].number}-{group[-1].number}")
        out(s, "        uint8_t mask = 0;")
        out(s, '        if ((rc = msg_parse(msg, "1", &mask)) != CORE_OK) return rc;')
        for bit, c in enumerate(group):
            out(s, f"        if (mask & 0x{1 << bit:02X}) {{")
            if c.rule("local"):
                out(s, f"            {c.rule('local')}")
            out(s, f'            if ((rc = msg_parse(msg, "{c.code}", {c.rule("parse_arg")})) != CORE_OK) return rc;')
            if c.rule("store"):
                out(s, f"            {c.rule('store')}")
            if c.rule("check"):
                out(s, f"            if ({c.rule('check')}) return err_invalid_field({c.number});")
            out(s, "        }")
        out(s, "    }")
    out(s, "    return CORE_OK;")
    out(s, "}")
    out(s)

    out(s, f"core_result {n}_compose_diff(COREMSG* msg, const void* new_rec, const void* old_rec) {{")
    out(s, cast("a", "new_rec"))
    out(s, cast("b", "old_rec"))
    out(s, "    core_result rc = CORE_OK;")
    for group in t.diff_groups:
        out(s, f"    {{  // columns {group[0].number}-{group[-1].number}")
        out(s, "        const uint32_t at = msg_partial_begin(msg, '1');")
        out(s, "        if (at == LAYOUT_NO_OFFSET) return ERR_NO_MEMORY;")
        out(s, "        uint32_t mask = 0;")
        for bit, c in enumerate(group):
            out(s, f"        if ({c.rule('differs')}) {{")
            out(s, f"            mask |= 0x{1 << bit:02X};")
            out(s, f'            if ((rc = msg_compose(msg, "{c.code}", {c.rule("compose", r="a")})) != CORE_OK) return rc;')
            out(s, "        }")
        out(s, "        msg_partial_end(msg, at, '1', mask);")
        out(s, "    }")
    out(s, "    return CORE_OK;")
    out(s, "}")
    out(s)

    out(s, f"void {n}_init(void* rec, uint32_t group) {{")
    out(s, cast("r", "rec", False))
    out(s, "    switch (group) {")
    for g, cols in sorted([(0, t.data_columns)] + list(t.groups.items())):
        out(s, f"        case {g}:")
        for c in cols:
            out(s, f"            {c.rule('empty')}")
        out(s, "            break;")
    out(s, "        default:")
    out(s, "            break;")
    out(s, "    }")
    out(s, "}")
    out(s)

    for i in t.indexes:
        out(s, f"int {n}_{i.name}_compare(const void* a, const void* b) {{")
        out(s, cast("x", "a"))
        out(s, cast("y", "b"))
        last = i.columns[-1]
        if len(i.columns) > 1:
            out(s, "    int c = 0;")
        for c in i.columns[:-1]:
            out(s, f"    if ((c = {c.rule('key_cmp', a='x', b='y')}) != 0) return c;")
        out(s, f"    return {last.rule('key_cmp', a='x', b='y')};")
        out(s, "}")
        out(s)
        out(s, f"void {n}_{i.name}_make_key(void* key, const void* rec) {{")
        out(s, cast("r", "rec"))
        out(s, "    auto* k = static_cast<uint8_t*>(key);")
        at = 0
        for c in i.columns:
            out(s, f"    {c.rule('key_put', at=at)}")
            at += c.key_len
        out(s, "}")
        out(s)

    # Descriptors.
    out(s, "namespace {")
    out(s, f"const field_desc {n}_fields[] = {{")
    for c in t.columns:
        out(s, f'    {{"{c.name}", FIELD_{c.type.upper()}, {c.len}, {c.scale}, '
               f"offsetof({R}, {c.name}), sizeof({R}::{c.name})}},")
    out(s, "    {nullptr, field_type{}, 0, 0, 0, 0},")
    out(s, "};")
    for c in t.columns:
        out(s, f"static_assert(sizeof({R}::{c.name}) == {c.size});")
    out(s, f"const index_desc {n}_indexes[] = {{")
    for i in t.indexes:
        cols = [str(c.number) for c in i.columns] + ["-1"] * (MAX_KEY_COLUMNS - len(i.columns))
        out(s, f'    {{"{i.name}", {1 if i.unique else 0}, {{{", ".join(cols)}}}, {i.key_len}, '
               f"{n}_{i.name}_compare, {n}_{i.name}_make_key}},")
    out(s, f"    {{nullptr, 0, {{{', '.join(['-1'] * MAX_KEY_COLUMNS)}}}, 0, nullptr, nullptr}},")
    out(s, "};")
    out(s, "}  // namespace")
    out(s)
    out(s, f"const table_desc {n}_desc = {{")
    out(s, f'    "{n}", 0, sizeof({R}), {n}_fields, {n}_indexes, 0,')
    ops = ["parse", "compose", "hash", "equal", "clear", "check", "is_empty", "parse_diff",
           "compose_diff", "init"]
    out(s, "    " + ", ".join(f"{n}_{op}" for op in ops) + ",")
    out(s, "};")
    out(s)


def gen_source(tables):
    s = []
    out(s, "// Generated by schema/gen_tables.py from schema/tables.def: do not edit.")
    out(s, "// Each table's record routines: straight-line code over the record's members, following")
    out(s, "// the per-type rules of schema/gen_tables.py. The routines never allocate or log.")
    out(s)
    out(s, "#include <cstddef>")
    out(s, "#include <cstring>")
    out(s)
    out(s, '#include "common/bcd.h"')
    out(s, '#include "common/msg.h"')
    out(s, '#include "common/text.h"')
    out(s, '#include "schema/record_ops.h"')
    out(s, '#include "schema/tables.h"')
    out(s)
    for t in tables:
        out(s, f"// {'-' * 95}")
        out(s, f"// {t.name}: layout \"{t.layout}\"")
        out(s)
        gen_table(s, t)
    listed = [t for t in tables if t.kind != "plain"]
    out(s, "namespace {")
    out(s, "// The data server's handle of each listed table, in list order.")
    out(s, f"void* table_handles[{len(listed)}];")
    out(s, "}  // namespace")
    out(s)
    out(s, "const table_list_entry table_list[TABLE_LIST_COUNT + 1] = {")
    for k, t in enumerate(listed):
        out(s, f"    {{&{t.name}_desc, &table_handles[{k}]}},")
    out(s, "    {nullptr, nullptr},")
    out(s, "};")
    out(s)
    return "\n".join(s)


# ------------------------------------------------------------------------------------------------
# Transaction message structures (--messages).

# The XML text form of a field by its type: the conversion in the writer's format and its
# arguments ({r} names the structure).
XML_RULES = {
    "a": ("%c", "static_cast<int>({r}->{m} != 0 ? {r}->{m} : ' ')"),
    "u": ("%d", "static_cast<int>(static_cast<int32_t>({r}->{m}))"),
    "c": ("%s", "{r}->{m}"),
    "w": ("%s", "{r}->{m}"),
    "d": ("%b", "{r}->{m}, {prec}"),
    "s": ("%b", "{r}->{m}, {prec}"),
    "t": ("%t", "&{r}->{m}"),
}


def xml_width(c):
    """Characters of the widest value text of the field (a %t of a date-time that fails its check
    may print wider parts than a valid one, so that width is allowed for)."""
    if c.type == "a":
        return 1
    if c.type == "u":
        return {1: 3, 2: 5, 4: 11}[c.len]
    if c.type in "cw":
        return c.len
    if c.type in "ds":
        whole = max(c.len - c.scale, 1)
        return whole + (c.scale + 1 if c.scale else 0) + (1 if c.type == "s" else 0)
    return 25  # t: "YYYYY/MMM/DDD hhh:mmm:sss" covers any eight bytes


class Message:
    def __init__(self, name, size, align, layout, target_name, xml):
        self.name, self.size, self.align, self.layout = name, size, align, layout
        self.target_name, self.target, self.xml = target_name, None, xml
        self.fields, self.offsets = [], {}

    def add_field(self, name, type_, length, scale, offset):
        if any(c.name == name for c in self.fields):
            raise DefError(f"message {self.name}: field {name} twice")
        self.fields.append(Column(len(self.fields), name, type_, length, scale))
        if offset is not None:
            self.offsets[name] = offset

    def verify(self, tables):
        offsets, size, align = natural_layout(self.fields)
        codes = "".join(c.code for c in self.fields)
        if codes != self.layout:
            raise DefError(f"message {self.name}: fields give layout {codes}, not {self.layout}")
        if (size, align) != (self.size, self.align):
            raise DefError(f"message {self.name}: {size} bytes aligned {align}, "
                           f"not {self.size} aligned {self.align}")
        if len(self.fields) > 255:
            raise DefError(f"message {self.name} has more fields than check codes")
        for c, at in zip(self.fields, offsets):
            if self.offsets.get(c.name, at) != at:
                raise DefError(f"message {self.name}: {c.name} lies at {at}")
        if self.xml:
            for c in self.fields:
                if c.type not in XML_RULES:
                    raise DefError(f"message {self.name}: {c.name} of type {c.type} has no text")
        if self.target_name is not None:
            table = tables.get(self.target_name)
            if table is None:
                raise DefError(f"message {self.name}: no table {self.target_name}")
            self.target = table
            columns = {col.name: col for col in table.columns}
            for c in self.fields:
                col = columns.get(c.name)
                if col and (col.type, col.len, col.scale) != (c.type, c.len, c.scale):
                    raise DefError(f"message {self.name}: {c.name} differs from {table.name}'s")

    @property
    def xml_fixed(self):
        """Characters of the text besides the values."""
        return (2 * len(self.name) + 7 +
                sum(2 * len(c.name) + 6 for c in self.fields))

    @property
    def xml_size(self):
        """Bytes of the widest text with its terminator."""
        return self.xml_fixed + sum(xml_width(c) for c in self.fields) + 1


def read_messages(path, tables):
    messages, message = [], None
    by_table = {t.name: t for t in tables}
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            words = line.split("#", 1)[0].split()
            if not words:
                continue
            try:
                if words[0] == "message":
                    rest = words[5:]
                    target = None
                    if rest[:1] == ["to"]:
                        target, rest = rest[1], rest[2:]
                    if rest not in ([], ["xml"]) or len(words) < 5:
                        raise DefError("message NAME SIZE ALIGN LAYOUT [to TABLE] [xml]")
                    if any(m.name == words[1] for m in messages):
                        raise DefError(f"message {words[1]} twice")
                    message = Message(words[1], int(words[2]), int(words[3]), words[4], target,
                                      rest == ["xml"])
                    messages.append(message)
                elif message is None:
                    raise DefError("field outside a message")
                else:
                    offset = None
                    if words[-1].startswith("@"):
                        offset = int(words.pop()[1:])
                    numbers = [int(w) for w in words[2:]]
                    if len(words) < 2 or len(numbers) > 2:
                        raise DefError("FIELD TYPE [LEN [SCALE]] [@OFFSET]")
                    message.add_field(words[0], words[1], *(numbers + [0, 0])[:2], offset)
            except (DefError, ValueError, IndexError) as e:
                raise SystemExit(f"{path}:{number}: {e}") from None
    for m in messages:
        try:
            m.verify(by_table)
        except DefError as e:
            raise SystemExit(f"{path}: {e}") from None
    return messages


def gen_message_header(messages):
    h = []
    out(h, "// Generated by schema/gen_tables.py from com/txmsg/messages.def: do not edit.")
    out(h, "// The transaction message structures (fields in order, natural alignment; every size and")
    out(h, "// offset asserted, as the memory images are signed) and their routines; contracts in")
    out(h, "// com/txmsg/txmsg.h.")
    out(h, "#pragma once")
    out(h)
    out(h, "#include <cstddef>")
    out(h, "#include <cstdint>")
    out(h)
    out(h, '#include "common/dt.h"')
    out(h, '#include "common/msg.h"')
    out(h, '#include "common/result.h"')
    out(h, '#include "schema/tables.h"')
    for m in messages:
        n = m.name
        offsets, _, _ = natural_layout(m.fields)
        out(h)
        out(h, f"struct {n} {{")
        for c in m.fields:
            out(h, f"    {c.rule('member')}")
        out(h, "};")
        out(h, f"static_assert(sizeof({n}) == {m.size} && alignof({n}) == {m.align});")
        for c, at in zip(m.fields, offsets):
            out(h, f"static_assert(offsetof({n}, {c.name}) == {at} && sizeof({n}::{c.name}) == {c.size});")
        out(h, f'inline constexpr char {n}_layout[] = "{m.layout}";')
        out(h, f"[[nodiscard]] core_result {n}_tomsg(COREMSG* msg, const {n}* s);")
        out(h, f"[[nodiscard]] core_result {n}_frommsg({n}* s, COREMSG* msg);")
        out(h, f"void {n}_clear({n}* s);")
        if m.target is not None:
            out(h, f"void {n}_torec_new(const {n}* s, {m.target.name}_rec* rec);")
            out(h, f"void {n}_torec_update(const {n}* s, {m.target.name}_rec* rec);")
        if m.xml:
            out(h, f"inline constexpr uint32_t {n}_xml_size = {m.xml_size};")
            out(h, f"[[nodiscard]] core_result _struct_to_xml_{n}(char* buf, uint32_t size, "
                   f"const {n}* s);")
            out(h, f"[[nodiscard]] core_result _xml_to_struct_{n}({n}* s, const char* text);")
    out(h)
    out(h, f"inline constexpr size_t TXMSG_COUNT = {len(messages)};")
    out(h)
    return "\n".join(h)


def copy_step(c, dst="rec", src="s"):
    if c.type in "uiat":
        return f"{dst}->{c.name} = {src}->{c.name};"
    return f"memcpy({dst}->{c.name}, {src}->{c.name}, sizeof {dst}->{c.name});"


def gen_message_codec(messages):
    s = []
    out(s, "// Generated by schema/gen_tables.py from com/txmsg/messages.def: do not edit.")
    out(s, "// Each message structure's pack, unpack, clear and record conversions: straight-line code")
    out(s, "// following the per-type rules of schema/gen_tables.py.")
    out(s)
    out(s, "#include <cstddef>")
    out(s, "#include <cstring>")
    out(s)
    out(s, '#include "com/txmsg/txmsg.h"')
    out(s, '#include "common/bcd.h"')
    out(s, '#include "common/text.h"')
    out(s, '#include "schema/record_ops.h"')
    out(s)
    for m in messages:
        n = m.name
        out(s, f"// {'-' * 95}")
        out(s, f"// {n}: layout \"{m.layout}\"")
        out(s)
        out(s, f"core_result {n}_tomsg(COREMSG* msg, const {n}* r) {{")
        gen_compose_fill(s, m.fields)
        out(s, "}")
        out(s)
        out(s, f"core_result {n}_frommsg({n}* r, COREMSG* msg) {{")
        gen_parse_fill(s, m.fields)
        gen_stored_checks(s, m.fields)
        out(s, "    return CORE_OK;")
        out(s, "}")
        out(s)
        out(s, f"void {n}_clear({n}* r) {{")
        gen_clear_steps(s, m.fields)
        out(s, "}")
        out(s)
        if m.target is not None:
            t = m.target
            fields = {c.name: c for c in m.fields}
            out(s, f"void {n}_torec_new(const {n}* s, {t.name}_rec* rec) {{")
            for col in t.columns:
                if col.name in fields:
                    out(s, f"    {copy_step(col)}")
                else:
                    out(s, f"    {col.rule('empty', r='rec')}")
            out(s, "}")
            out(s)
            out(s, f"void {n}_torec_update(const {n}* s, {t.name}_rec* rec) {{")
            carried = [col for col in t.columns if col.name in fields]
            if not carried:
                out(s, "    (void)s;")
                out(s, "    (void)rec;")
            for col in carried:
                out(s, f"    {copy_step(col)}")
            out(s, "}")
            out(s)

    # The descriptors: each structure's routines behind one signature.
    out(s, "namespace {")
    for m in messages:
        n = m.name
        out(s, f"const field_desc {n}_fields[] = {{")
        for c in m.fields:
            out(s, f'    {{"{c.name}", FIELD_{c.type.upper()}, {c.len}, {c.scale}, '
                   f"offsetof({n}, {c.name}), sizeof({n}::{c.name})}},")
        out(s, "    {nullptr, field_type{}, 0, 0, 0, 0},")
        out(s, "};")
    out(s, "}  // namespace")
    out(s)
    out(s, "const txmsg_desc txmsg_list[TXMSG_COUNT] = {")
    for m in messages:
        n = m.name
        out(s, f'    {{"{n}", sizeof({n}), {n}_layout, {n}_fields,')
        out(s, f"     [](COREMSG* msg, const void* v) {{ return {n}_tomsg(msg, static_cast<const {n}*>(v)); }},")
        out(s, f"     [](void* v, COREMSG* msg) {{ return {n}_frommsg(static_cast<{n}*>(v), msg); }},")
        out(s, f"     [](void* v) {{ {n}_clear(static_cast<{n}*>(v)); }},")
        if m.target is not None:
            t = f"{m.target.name}_rec"
            out(s, f"     &{m.target.name}_desc,")
            out(s, f"     [](const void* v, void* rec) {{ {n}_torec_new(static_cast<const {n}*>(v), static_cast<{t}*>(rec)); }},")
            out(s, f"     [](const void* v, void* rec) {{ {n}_torec_update(static_cast<const {n}*>(v), static_cast<{t}*>(rec)); }},")
        else:
            out(s, "     nullptr, nullptr, nullptr,")
        if m.xml:
            out(s, f"     {n}_xml_size,")
            out(s, f"     [](char* buf, uint32_t size, const void* v) {{ return _struct_to_xml_{n}(buf, size, static_cast<const {n}*>(v)); }},")
            out(s, f"     [](void* v, const char* text) {{ return _xml_to_struct_{n}(static_cast<{n}*>(v), text); }}}},")
        else:
            out(s, "     0, nullptr, nullptr},")
    out(s, "};")
    out(s)
    return "\n".join(s)


def gen_message_xml(messages):
    s = []
    out(s, "// Generated by schema/gen_tables.py from com/txmsg/messages.def: do not edit.")
    out(s, "// The XML text form of the message structures that have one (form in com/txmsg/xml_text.h).")
    out(s)
    out(s, "#include <cstring>")
    out(s)
    out(s, '#include "com/txmsg/txmsg.h"')
    out(s, '#include "com/txmsg/xml_text.h"')
    out(s, '#include "common/fmt.h"')
    out(s)
    for m in messages:
        if not m.xml:
            continue
        n = m.name
        fmt = f"<{n}>\\n" + "".join(
            f"<{c.name}>{XML_RULES[c.type][0]}</{c.name}>\\n" for c in m.fields) + f"</{n}>\\n"
        out(s, f"// {n}: {m.xml_fixed} characters besides the values.")
        out(s, f"core_result _struct_to_xml_{n}(char* buf, uint32_t size, const {n}* s) {{")
        for c in m.fields:
            if c.type == "a":
                out(s, f"    if (!xml_char_ok(s->{c.name})) "
                       f"return xml_refuse(buf, size, err_invalid_field({c.number}));")
            elif c.type in "cw":
                out(s, f"    if (!xml_text_ok(s->{c.name}, sizeof s->{c.name})) "
                       f"return xml_refuse(buf, size, err_invalid_field({c.number}));")
        out(s, f"    char text[{n}_xml_size + 1];")
        args = ", ".join(XML_RULES[c.type][1].format(r="s", m=c.name, prec=c.prec)
                         for c in m.fields)
        out(s, f'    const int n = core_snprintf(text, sizeof text, "{fmt}", {args});')
        out(s, f"    if (n >= static_cast<int>({n}_xml_size)) return xml_refuse(buf, size, ERR_BUFFER_SHORT);")
        out(s, "    return xml_deliver(buf, size, text, static_cast<uint32_t>(n));")
        out(s, "}")
        out(s)
        out(s, f"core_result _xml_to_struct_{n}({n}* s, const char* text) {{")
        out(s, "    xml_cursor c;")
        out(s, "    xml_start(&c, text);")
        out(s, f'    if (!xml_root(&c, "<{n}>")) return ERR_DATA_FORMAT;')
        for c in m.fields:
            tags = f'"<{c.name}>", "</{c.name}>"'
            fail = f"return err_invalid_field({c.number});"
            if c.type == "a":
                out(s, f"    if (!xml_read_char(&c, {tags}, &s->{c.name})) {fail}")
            elif c.type == "u":
                out(s, "    {")
                out(s, "        uint32_t v = 0;")
                out(s, f"        if (!xml_read_uint(&c, {tags}, &v)) {fail}")
                out(s, f"        s->{c.name} = static_cast<uint{8 * c.len}_t>(v);")
                out(s, "    }")
            elif c.type in "cw":
                out(s, f"    if (!xml_read_text(&c, {tags}, s->{c.name}, sizeof s->{c.name}, "
                       f"{1 if c.type == 'c' else 0})) {fail}")
            elif c.type in "ds":
                out(s, f"    if (!xml_read_bcd(&c, {tags}, s->{c.name}, {c.prec})) {fail}")
            else:
                out(s, f"    if (!xml_read_dt(&c, {tags}, &s->{c.name})) {fail}")
        out(s, "    return CORE_OK;")
        out(s, "}")
        out(s)
    return "\n".join(s)


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def main(argv):
    if len(argv) == 7 and argv[1] == "--messages":
        _, tables = read_def(argv[2])
        messages = read_messages(argv[3], tables)
        write_if_changed(argv[4], gen_message_header(messages))
        write_if_changed(argv[5], gen_message_codec(messages))
        write_if_changed(argv[6], gen_message_xml(messages))
        return
    if len(argv) != 4:
        raise SystemExit(__doc__)
    version, tables = read_def(argv[1])
    write_if_changed(argv[2], gen_header(version, tables))
    write_if_changed(argv[3], gen_source(tables))


if __name__ == "__main__":
    main(sys.argv)
