// The online subscription protocol: message codes and bodies between a client and the data
// server's service address, and the error texts a client receives. On the wire: do not change.
//
// Bodies, by layout code (common/layout.h; integers little-endian, "c" a text and a 0 byte):
//   OPEN        client -> ds, waits  "41ccccc4"  connection id, mode (2: snapshot only), table,
//                                    field list, index field list, lower bound, upper bound,
//                                    options (bit 0: descending snapshot); more is ignored.
//                                    Lists: names separated by ',' or ';', blanks and tabs around
//                                    them skipped. Bounds: one text per index column, in index
//                                    order, separated by the byte 0x01; "" for an open end.
//                answer: empty, or the reply error "ds is in 'long' transaction"
//   CLOSE       client -> ds         "4"         connection id
//   SCHEME      client -> ds, waits  (none)      answer: "44" structure version, table count;
//                                                per table "c4" name, column count; per column
//                                                "cc" name, type text
//   BEGIN       ds -> client         "44c"       connection id, column count, the type texts of
//                                                the selected columns joined by ","
//   ADDROW, UPDATEROW, DELETEROW     "44" value* connection id, record id, one value per selected
//                                                column in the field list's order:
//                  a: "1"   c, w: "c"   i, u: "1", "2" or "4" by the length   o: "o"
//                  d, s: the (digits + 1) / 2 bytes as stored   t: "2111111" (year, month, day,
//                  hour, minute, second, hundredths)
//   SYNCHRONIZED, REPLBEGIN, REPLEND "4"         connection id
//   ERROR       ds -> client         "4c"        connection id, error text; the connection is gone
//   BEGINTRANS, COMMIT, ROLLBACK     (none)      to every address that ever opened a connection
//   ALERT       ds -> "ROOT.master"  "c1c"       "online", level, text
// Every record the data server sends a client has priority 8 and the ordinary class.
#pragma once

#include <cstdint>

inline constexpr uint16_t LIBMSG_ONLINESRV_OPEN = 0x8601;
inline constexpr uint16_t LIBMSG_ONLINESRV_CLOSE = 0x8602;
inline constexpr uint16_t LIBMSG_ONLINESRV_SCHEME = 0x8603;
inline constexpr uint16_t LIBMSG_ONLINESRV_BEGIN = 0x860A;
inline constexpr uint16_t LIBMSG_ONLINESRV_ADDROW = 0x860B;
inline constexpr uint16_t LIBMSG_ONLINESRV_UPDATEROW = 0x860C;
inline constexpr uint16_t LIBMSG_ONLINESRV_DELETEROW = 0x860D;
inline constexpr uint16_t LIBMSG_ONLINESRV_SYNCHRONIZED = 0x8615;
inline constexpr uint16_t LIBMSG_ONLINESRV_ERROR = 0x8616;
inline constexpr uint16_t LIBMSG_ONLINESRV_REPLBEGIN = 0x8617;
inline constexpr uint16_t LIBMSG_ONLINESRV_REPLEND = 0x8618;
inline constexpr uint16_t LIBMSG_ONLINESRV_BEGINTRANS = 0x861E;
inline constexpr uint16_t LIBMSG_ONLINESRV_COMMIT = 0x861F;
inline constexpr uint16_t LIBMSG_ONLINESRV_ROLLBACK = 0x8620;
inline constexpr uint16_t LIBMSG_ALERT = 0x8340;

// Mode of OPEN: the connection ends after its snapshot.
inline constexpr uint32_t ONLINE_MODE_SNAPSHOT_ONLY = 2;
// Option bit of OPEN: the snapshot in descending index order.
inline constexpr uint32_t ONLINE_OPTION_DESCENDING = 1;
// Separator of the values of a bound.
inline constexpr char ONLINE_BOUND_SEPARATOR = '\x01';
// Priority of every record to a client, and of the alert.
inline constexpr uint8_t ONLINE_PRIORITY = 8;
inline constexpr uint8_t ONLINE_ALERT_PRIORITY = 14;

// The answer to OPEN while the replication client holds its long transaction.
inline constexpr const char* ONLINE_LONG_TRANS_ERROR = "ds is in 'long' transaction";
