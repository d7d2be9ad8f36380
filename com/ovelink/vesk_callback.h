// The module's callback of the client library and the process-wide connection pointer. The
// library raises every event on its own threads; the callback carries it, with its data words
// registered under a token for the time of the call, into the apartment of the object it
// belongs to and waits there: subscription events (20 to 30) to the Online that holds the
// subscription, every other event to the Connection. Safe from any thread.
#pragma once

#include <cstdint>

#include "com/ovelink/connection_signing.h"

class CConnection;

// Makes connection the one the callback reaches (Open, before registering the callback).
void vesk_callback_set_connection(CConnection* connection);
// Forgets connection if it is the current one (its destructor): once this returns, no callback
// reaches it.
void vesk_callback_clear_connection(CConnection* connection);

// The process's Connection as the crypto test and the message objects read it, from any
// apartment: open is false without a Connection or while it is not open; signing is null
// without a Connection, else its signing object, kept alive by the reference.
struct ConnectionView {
    bool open = false;
    SigningRef signing;
};
ConnectionView current_connection();

// The callback registered with the library. Without a connection it does nothing; subscription
// events only while the connection is open, and only for a handle in the subscription map.
int32_t OnVeskCallback(int32_t event, const uintptr_t* data);
