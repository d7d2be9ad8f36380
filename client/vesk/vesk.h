// Vesk, the client library (libvesk.so): the interface a host program sees, through dlopen or by
// linking. A host logs in, registers its callback, opens the library, subscribes to tables of the
// data server at ".ds", reads its table scheme, reads the central node's message scheme and sends
// transaction messages to the central node, signed when a signing object is open. Every export
// may be called from any thread; events arrive on the messaging library's callback thread (or on
// the host's own thread when it runs the dispatcher itself through the manual forms). Exports
// return non-zero or a pointer on success and 0 or NULL on failure, the reason then in
// veskGetReplyError().
#pragma once

#include <stddef.h>
#include <stdint.h>

// A record of the messaging library (platform/carrow/carrow.h).
typedef struct CommServMsg CommServMsg;

// The host's callback: the event number and its data words, which, with everything they point to,
// live only during the call. The result is not used.
typedef int32_t (*VESK_CALLBACK)(int32_t event, const uintptr_t* data);

// A table subscription ("connection"): a non-zero number naming the connection object; every
// event of the connection carries it as its first data word.
typedef uintptr_t VESK_HANDLE;

// Events and their data words ("arg": the second argument of the dispatch call, 0 for idle calls
// and posted records).
enum {
    VESK_EV_PING = 8,                  // 0, arg
    VESK_EV_NET_INTEGRITY_OK = 14,     // text of the notification, 0
    VESK_EV_NET_INTEGRITY_LOST = 15,   // 0, arg
    VESK_EV_DS_CONNECTED = 16,         // 0
    VESK_EV_DS_DISCONNECTED = 17,      // 0
    VESK_EV_SCHEME = 18,               // TableScheme* or NULL, 0
    VESK_EV_MSG_SCHEME = 19,           // MsgScheme* or NULL, 0
    VESK_EV_ERROR = 20,                // handle, error text, 0
    VESK_EV_BEGIN = 21,                // handle, 0
    VESK_EV_FORMAT = 22,               // handle, column count, format text, 0
    VESK_EV_ADD_ROW = 23,              // handle, record id, one text per column, NULL
    VESK_EV_UPDATE_ROW = 24,           // as 23
    VESK_EV_DELETE_ROW = 25,           // as 23
    VESK_EV_SYNCHRONIZED = 26,         // handle, 0
    VESK_EV_CONNECTED = 27,            // handle, 0
    VESK_EV_DISCONNECTED = 28,         // handle, 0
    VESK_EV_REPL_BEGIN = 29,           // handle, 0
    VESK_EV_REPL_END = 30,             // handle, 0
    VESK_EV_LOGIN_OK = 35,             // login name, 0
    VESK_EV_LOGIN_FAILED = 36,         // reason, 0
    VESK_EV_TIME_SYNCH = 37,           // SYSTEMTIME*, 0
    VESK_EV_BEGIN_TRANS = 40,          // 0, arg
    VESK_EV_COMMIT = 41,               // 0, arg
    VESK_EV_ROLLBACK = 42,             // 0, arg
};

// A calendar time as the time event and veskStringToDateTime give it.
typedef struct SYSTEMTIME {
    uint16_t wYear;
    uint16_t wMonth;
    uint16_t wDayOfWeek;
    uint16_t wDay;
    uint16_t wHour;
    uint16_t wMinute;
    uint16_t wSecond;
    uint16_t wMilliseconds;
} SYSTEMTIME;

// The table scheme: records the host reads in place; field order and widths are fixed.
typedef struct DSColumnDef {
    char name[64];  // column name, cut to 63 characters
    char type[32];  // type text: letter, size and, for decimals, "." and the scale
} DSColumnDef;
typedef struct DSTable {
    char name[64];          // table name, cut to 63 characters
    uint32_t columnsCount;
    DSColumnDef* columns;   // columnsCount records
} DSTable;
typedef struct TableScheme {
    uint32_t version;
    uint32_t tablesCount;
    DSTable** tables;  // tablesCount tables
} TableScheme;

// The message scheme: records the host reads in place; field order and widths are fixed.
typedef struct MsgFieldDef {
    char name[64];  // field name, cut to 63 characters
    char type[32];  // type text: letter, size and, for decimals, "." and the scale
} MsgFieldDef;
typedef struct MsgDef {
    char name[64];         // message name, cut to 63 characters
    uint32_t fieldsCount;
    uint16_t typeId;       // the message code on the wire
    MsgFieldDef* fields;   // fieldsCount records, in the order of the message's body
} MsgDef;
typedef struct MsgScheme {
    uint32_t version;
    uint32_t messagesCount;
    MsgDef** messages;  // messagesCount messages
} MsgScheme;

#ifdef __cplusplus
static_assert(sizeof(DSColumnDef) == 96, "DSColumnDef is 96 bytes: hosts read it in place");
static_assert(sizeof(MsgFieldDef) == 96, "MsgFieldDef is 96 bytes: hosts read it in place");
static_assert(offsetof(MsgDef, fieldsCount) == 64 && offsetof(MsgDef, typeId) == 68 &&
                  offsetof(MsgDef, fields) == 72,
              "MsgDef: name, fields count, type id, fields");
static_assert(offsetof(MsgScheme, messages) == 8, "MsgScheme: version, count, messages");
static_assert(sizeof(SYSTEMTIME) == 16, "SYSTEMTIME is eight 16-bit words");
#define VESK_EXPORT extern "C" __attribute__((visibility("default")))
#else
#define VESK_EXPORT __attribute__((visibility("default")))
#endif

// Start-up and registration --------------------------------------------------------------------

// Waits for a running close, reads [Online] ServiceName (default "online") and ALWAYSSENDTIME from
// the INI file, opens the messaging library on it with a 500 ms ping. Bit 0 of flags: deliver
// UTF-16 column values as UTF-16 text. Returns bit 0 of flags.
VESK_EXPORT int veskSetIniPathEx(const char* path, uint32_t flags);
VESK_EXPORT int veskSetIniPath(const char* path);
// Logs in. 1 logged in, 0 not (the reason printed).
VESK_EXPORT int veskIdentify(const char* name, const char* password, const char* extra);
// Waits for a running close and sets the library opened: idle calls probe the data server.
VESK_EXPORT int veskOpen(void);
// Clears the opened and connected state and closes the messaging library.
VESK_EXPORT int veskClose(void);
// The same on a thread of its own: an opaque non-null value naming that thread, or NULL when a
// close is still running.
VESK_EXPORT void* veskCloseAsynch(void);
// Makes a new callback object current for every later event and registers the dispatcher under
// the service name. Returns the messaging library's registration result.
VESK_EXPORT int veskRegisterCallback(VESK_CALLBACK callback);
// The same with the host's window (a window handle of the window layer, platform/window) as the
// callback: each event is sent to it as the message, the event in wparam and the data words in
// lparam; the window's thread must serve its messages. Events after the window is gone are
// dropped.
VESK_EXPORT int veskRegisterWnd(uint32_t window, uint32_t message);
// Makes a new callback object current without registering: the host then calls
// veskManualProcessMsg for every record and idle call it receives. Returns the object.
VESK_EXPORT void* veskManualRegisterCallback(VESK_CALLBACK callback);
VESK_EXPORT void* veskManualRegisterWnd(uint32_t window, uint32_t message);
// The dispatcher: a record (or NULL for an idle call) and the second argument. Always 0xA205B064.
VESK_EXPORT uint32_t veskManualProcessMsg(CommServMsg* msg, uintptr_t arg);
// Prints through the messaging library's print route.
VESK_EXPORT int veskPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Reads "DDMMYYYY" or "DDMMYYYYhhmmss" into *time (zero for anything else).
VESK_EXPORT void veskStringToDateTime(const char* text, SYSTEMTIME* time);
// The last error of the library, or NULL. The text stays valid until the same thread calls it
// again.
VESK_EXPORT const char* veskGetReplyError(void);

// Table scheme ---------------------------------------------------------------------------------

// Asks ".ds" for the scheme and waits: the scheme (the caller's until veskCloseScheme) or NULL.
VESK_EXPORT TableScheme* veskOpenScheme(void);
// Asks without waiting; the answer raises VESK_EV_SCHEME. Non-zero when the request went out.
VESK_EXPORT int veskOpenSchemeAsynch(void);
VESK_EXPORT void veskCloseScheme(TableScheme* scheme);
// The index-th table or column, NULL outside the count.
VESK_EXPORT DSTable* veskGetTable(TableScheme* scheme, int32_t index);
VESK_EXPORT DSColumnDef* veskTableGetColumn(DSTable* table, int32_t index);

// Table subscriptions --------------------------------------------------------------------------

// A new closed connection bound to the current callback.
VESK_EXPORT VESK_HANDLE veskGetNextConnectionID(void);
// Opens a new connection on table: type 0 snapshot and live changes, else snapshot only. fields:
// column names separated by ',' or ';'; key: the index's columns; min, max: the key range (NULL
// for an open end); sort: passed to the data server. table, fields and key must not be NULL.
VESK_EXPORT VESK_HANDLE veskOpenConnection(int32_t type, const char* table, const char* fields,
                                           const char* key, const char* min, const char* max,
                                           int32_t sort);
VESK_EXPORT VESK_HANDLE veskOpenConnectionWithOrderBy(int32_t type, const char* table,
                                                      const char* fields, const char* key,
                                                      const char* min, const char* max,
                                                      const char* orderBy, int32_t sort);
// (Re)opens the given connection; returns it, or NULL for a NULL handle.
VESK_EXPORT VESK_HANDLE veskOpenConnectionEx(int32_t type, const char* table, const char* fields,
                                             const char* key, const char* min, const char* max,
                                             int32_t sort, VESK_HANDLE handle);
// The same with the order-by text and the handle's own value as the connection id on the wire.
VESK_EXPORT VESK_HANDLE veskOpenConnectionExWithOrderBy(int32_t type, const char* table,
                                                        const char* fields, const char* key,
                                                        const char* min, const char* max,
                                                        const char* orderBy, int32_t sort,
                                                        VESK_HANDLE handle);
// Closes and deletes the connection (also from inside its own events); unknown handles are
// ignored. Returns 0.
VESK_EXPORT int veskCloseConnection(VESK_HANDLE handle);

// Message scheme and transaction messages ------------------------------------------------------

// Asks the central node ("ROOT.master") for the message scheme and waits: the scheme (the
// caller's until veskCloseMsgScheme) or NULL. Each scheme read also sets the type ids of the
// reply and of the two quote messages that later sends use.
VESK_EXPORT MsgScheme* veskOpenMsgScheme(void);
// Asks without waiting; the answer raises VESK_EV_MSG_SCHEME. Non-zero when the request went out.
VESK_EXPORT int veskOpenMsgSchemeAsynch(void);
VESK_EXPORT void veskCloseMsgScheme(MsgScheme* scheme);
// The index-th message or field, NULL outside the count.
VESK_EXPORT MsgDef* veskGetMsg(MsgScheme* scheme, int32_t index);
VESK_EXPORT MsgFieldDef* veskGetMsgField(MsgDef* message, int32_t index);
// The first message or field of that name (case-sensitive), or NULL.
VESK_EXPORT MsgDef* veskFindMsg(MsgScheme* scheme, const char* name);
VESK_EXPORT MsgFieldDef* veskFindMsgField(MsgDef* message, const char* name);
// Opens the signing object: keySource is a certificate file (".cer") or the crypto kit's key
// path. From then on every message is signed and goes to "ROOT.check". 1 open, 0 not.
VESK_EXPORT int veskInitCryptoSign(const char* keySource, const char* certId,
                                   const char* fromAddress);
// Closes the signing object. Always 1.
VESK_EXPORT int veskCloseCryptoSign(void);
// Sends the message named msgName of the scheme to "ROOT.master" and waits for the reply.
// fieldNames and values are comma-separated lists in the same order (a backslash in values takes
// the next character literally); fields not named get their type's empty value. 1 when the
// reply was read (veskGetReplyName, veskGetReplyValue), else 0.
VESK_EXPORT int veskSendMsg(MsgScheme* scheme, const char* msgName, const char* fieldNames,
                            const char* values);
// The same posted to address without waiting (no reply record). 1 posted, 0 not.
VESK_EXPORT int veskPostMsg(MsgScheme* scheme, const char* msgName, const char* fieldNames,
                            const char* values, const char* address);
// The name and the value texts of the last reply; valid until the next veskSendMsg or
// veskPostMsg. NULL when there is no reply (or, for a value, no such field).
VESK_EXPORT const char* veskGetReplyName(void);
VESK_EXPORT const char* veskGetReplyValue(const char* fieldName);
