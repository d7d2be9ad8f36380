// Flat form of a whole message (on the wire: do not change), written and read with FLAT_LAYOUT:
//
//   flat := code:u16 sendId:u32 priority:u8 address:text subaddress:text origin:text
//           length:u32 body:byte[length]
//   text := byte* 0x00        (a lone 0 byte for a null text)
//
// Integers are little-endian (common/layout.cc).
#include "common/msg.h"

#include <cstring>

#include "common/sys.h"

namespace {

// The digits give a field's width in bytes, each c is a text with its 0 byte, and d is a length
// followed by that many bytes. The arguments in msg_to_flat and msg_from_flat must keep this
// order.
constexpr const char FLAT_LAYOUT[] = "241cccd";  // on the wire: do not change
// Code, sendId, priority and the length before the body: 11 bytes in each flat message, whatever
// its texts and body hold.
constexpr uint32_t FLAT_FIXED_BYTES = 2 + 4 + 1 + 4;

void release_text(char** field) {
    // A new size of 0 releases the block. The setters also come here with fields that are still
    // null, so this relies on mem_realloc taking a null pointer.
    mem_realloc(*field, 0);
    *field = nullptr;
}

// Replaces *field by a private copy of text (null for null or ""). Copies before releasing, so
// text may be the field's own text.
core_result set_text(char** field, const char* text) {
    // Stays null for an empty text and for a failed allocation alike, so the store at the end
    // leaves the field null in both cases.
    char* copy = nullptr;
    core_result rc = CORE_OK;
    if (text != nullptr && *text != 0) {
        const size_t n = strlen(text) + 1;
        copy = static_cast<char*>(mem_realloc(nullptr, n));
        if (copy != nullptr) {
            memcpy(copy, text, n);
        } else {
            rc = ERR_NO_MEMORY;
        }
    }
    release_text(field);
    *field = copy;
    return rc;
}

// Runs op on the message's body as a layout_body and stores the body back; a released body takes
// the cursor back to 0.
template <class Op>
auto on_body(COREMSG* msg, Op op) {
    // The operation may move or release the buffer, so the three values are stored back even when
    // it fails; otherwise msg would keep a pointer to released memory.
    layout_body body{msg->body, msg->length, msg->capacity};
    auto result = op(&body);
    msg->body = body.data;
    msg->length = body.length;
    msg->capacity = body.capacity;
    if (msg->cursor > msg->length) msg->cursor = 0;
    return result;
}

// Gives dst src's fields through the setters. src may be dst.
core_result assign_fields(COREMSG* dst, const COREMSG* src) {
    // Read first because msg_set_body sets dst's cursor to 0, and that is src's own cursor when
    // both are the same message.
    const uint32_t cursor = src->cursor;
    dst->code = src->code;
    dst->sendId = src->sendId;
    dst->priority = src->priority;
    dst->flags = src->flags;
    // The first setter that fails ends the chain, and the fields after it keep what dst held
    // before.
    core_result rc = msg_set_address(dst, src->address);
    if (rc == CORE_OK) rc = msg_set_subaddress(dst, src->subaddress);
    if (rc == CORE_OK) rc = msg_set_origin(dst, src->origin);
    if (rc == CORE_OK) rc = msg_set_body(dst, src->body, src->length);
    if (rc == CORE_OK) dst->cursor = cursor;
    return rc;
}

// Counts the closing 0 byte: "ab" takes 3 bytes, a null text 1.
uint32_t flat_text_bytes(const char* text) {
    return text != nullptr ? static_cast<uint32_t>(strlen(text)) + 1 : 1;
}

}  // namespace

void msg_init(COREMSG* msg) {
    *msg = COREMSG{};
}

core_result msg_set_address(COREMSG* msg, const char* text) {
    return set_text(&msg->address, text);
}

core_result msg_set_subaddress(COREMSG* msg, const char* text) {
    return set_text(&msg->subaddress, text);
}

core_result msg_set_origin(COREMSG* msg, const char* text) {
    return set_text(&msg->origin, text);
}

core_result msg_set_body(COREMSG* msg, const void* data, uint32_t n) {
    // on_body only corrects a cursor beyond the new length: an old cursor of 2 would survive into
    // a new body of 10 bytes.
    msg->cursor = 0;
    return on_body(msg, [&](layout_body* body) { return layout_set(body, data, n); });
}

void msg_clear_body(COREMSG* msg) {
    msg->length = 0;
    msg->cursor = 0;
}

void msg_free(COREMSG* msg) {
    release_text(&msg->address);
    release_text(&msg->subaddress);
    release_text(&msg->origin);
    // This is a local view that is not stored back, so the message's own fields are cleared by
    // hand below.
    layout_body body{msg->body, msg->length, msg->capacity};
    layout_free(&body);
    msg->body = nullptr;
    msg->length = 0;
    msg->capacity = 0;
    msg->cursor = 0;
}

void msg_reset(COREMSG* msg) {
    // Must come before msg_init, which overwrites the pointers without releasing what they point
    // to.
    msg_free(msg);
    msg_init(msg);
}

void msg_move(COREMSG* dst, COREMSG* src) {
    *dst = *src;
    // After the plain copy both messages point to the same blocks. Clearing src's pointers leaves
    // dst the only owner, so a later msg_free of src releases nothing that dst uses.
    src->address = nullptr;
    src->subaddress = nullptr;
    src->origin = nullptr;
    src->body = nullptr;
    src->length = 0;
    src->capacity = 0;
    src->cursor = 0;
}

void msg_rewind(COREMSG* msg) {
    msg->cursor = 0;
}

core_result msg_vcompose(COREMSG* msg, const char* layout, va_list args) {
    return on_body(msg, [&](layout_body* body) { return layout_vcompose(body, layout, args); });
}

core_result msg_append(COREMSG* msg, size_t n, uint8_t** field) {
    return on_body(msg, [&](layout_body* body) {
        // layout_append takes a 32-bit count, so without this test a request for 4294967300 bytes
        // would be cut to 4.
        if (n <= UINT32_MAX) return layout_append(body, static_cast<uint32_t>(n), field);
        layout_free(body);
        *field = nullptr;
        return ERR_NO_MEMORY;
    });
}

// The result is an offset and not a pointer because fields appended later may make the body grow
// and move.
uint32_t msg_partial_begin(COREMSG* msg, char code) {
    return on_body(msg, [&](layout_body* body) { return layout_reserve(body, code); });
}

void msg_partial_end(COREMSG* msg, uint32_t offset, char code, uint32_t value) {
    // The store changes bytes already in the body, never its length or buffer, so nothing has to
    // be written back to msg.
    layout_body body{msg->body, msg->length, msg->capacity};
    layout_store_int(&body, offset, code, value);
}

core_result msg_compound_add(COREMSG* msg, const COREMSG* sub) {
    // A sub-message with a 5-byte body adds 2 + 4 + 5 = 11 bytes. Its texts, sendId, priority and
    // flags are not carried.
    return msg_compose(msg, "2d", sub->code, sub->body, sub->length);
}

core_result msg_vparse(COREMSG* msg, const char* layout, va_list args) {
    return layout_vparse(msg->body, msg->length, &msg->cursor, layout, args);
}

core_result msg_compound_get(COREMSG* msg, COREMSG* sub) {
    msg_reset(sub);
    // Only an exactly used-up body is the normal end; a single leftover byte goes on to msg_parse
    // and gives ERR_MSG_FORMAT.
    if (msg->cursor == msg->length) return ERR_NOT_FOUND;
    uint16_t code;
    const void* data;
    uint32_t n;
    core_result rc = msg_parse(msg, "2d", &code, &data, &n);
    if (rc == CORE_OK) rc = msg_set_body(sub, data, n);
    if (rc == CORE_OK) {
        sub->code = code;
    } else {
        msg_reset(sub);
    }
    return rc;
}

core_result msg_copy(COREMSG* dst, const COREMSG* src) {
    // The setters release what a field holds, so dst must be zeroed before they run. After a
    // failure dst may still own texts copied before it, and the caller has to release them.
    msg_init(dst);
    return assign_fields(dst, src);
}

core_result msg_assign(COREMSG* dst, const COREMSG* src) {
    const core_result rc = assign_fields(dst, src);
    if (rc != CORE_OK) msg_reset(dst);
    return rc;
}

void msg_move_assign(COREMSG* dst, COREMSG* src) {
    msg_free(dst);
    msg_move(dst, src);
}

uint32_t msg_flat_size(const COREMSG* msg) {
    // With address "ab", two null texts and a 5-byte body this is 11 + 3 + 1 + 1 + 5 = 21.
    return FLAT_FIXED_BYTES + flat_text_bytes(msg->address) + flat_text_bytes(msg->subaddress) +
           flat_text_bytes(msg->origin) + msg->length;
}

core_result msg_to_flat(const COREMSG* msg, uint8_t** bytes, uint32_t* size) {
    *bytes = nullptr;
    *size = 0;
    // Composed into a buffer of exactly the flat size, so the growth rule never applies.
    COREMSG flat;
    msg_init(&flat);
    flat.capacity = msg_flat_size(msg);
    flat.body = static_cast<uint8_t*>(mem_realloc(nullptr, flat.capacity));
    if (flat.body == nullptr) return ERR_NO_MEMORY;
    const core_result rc =
        msg_compose(&flat, FLAT_LAYOUT, msg->code, msg->sendId, msg->priority, msg->address,
                    msg->subaddress, msg->origin, msg->body, msg->length);
    if (rc != CORE_OK) return rc;  // the body was released
    *bytes = flat.body;
    *size = flat.length;
    return CORE_OK;
}

core_result msg_from_flat(COREMSG* msg, const uint8_t* bytes, uint32_t size) {
    // A read-only view of the bytes: FLAT_LAYOUT has no `o` field, so parsing writes nothing.
    COREMSG flat;
    msg_init(&flat);
    // The bytes stay the caller's, so flat must never be passed to msg_free or msg_reset.
    flat.body = const_cast<uint8_t*>(bytes);
    flat.length = size;
    flat.capacity = size;
    uint16_t code;
    uint32_t send_id;
    uint8_t priority;
    const char* address;
    const char* subaddress;
    const char* origin;
    const void* body;
    uint32_t length;
    core_result rc = msg_parse(&flat, FLAT_LAYOUT, &code, &send_id, &priority, &address,
                               &subaddress, &origin, &body, &length);
    // The parsed pointers lie inside bytes; the setters copy what they point to, so msg does not
    // depend on bytes afterwards.
    if (rc == CORE_OK) rc = msg_set_address(msg, address);
    if (rc == CORE_OK) rc = msg_set_subaddress(msg, subaddress);
    if (rc == CORE_OK) rc = msg_set_origin(msg, origin);
    if (rc == CORE_OK) rc = msg_set_body(msg, body, length);
    if (rc != CORE_OK) {
        msg_reset(msg);
        return rc;
    }
    msg->code = code;
    msg->sendId = send_id;
    msg->priority = priority;
    return CORE_OK;
}

namespace msg_detail {

// The variable arguments carry no types, so msg_vcompose reads them by layout alone; the
// msg_compose template checks that the two match before it calls this.
core_result compose(COREMSG* msg, const char* layout, ...) {
    va_list args;
    va_start(args, layout);
    const core_result rc = msg_vcompose(msg, layout, args);
    va_end(args);
    return rc;
}

core_result parse(COREMSG* msg, const char* layout, ...) {
    va_list args;
    va_start(args, layout);
    const core_result rc = msg_vparse(msg, layout, args);
    va_end(args);
    return rc;
}

}  // namespace msg_detail
