// The module's blocking send to the central node: CommServSendMsg on a worker thread of its own
// while the calling thread keeps dispatching its apartment's calls (a pumped worker call), so a
// client's single-threaded apartment stays responsive. The crypto test and the message objects'
// sends share it. Any thread; the records belong to the caller and must outlive the call.
#pragma once

#include <string>

#include "platform/carrow/carrow.h"

// Sends request and waits for the answer in reply. Non-zero when a reply record arrived. 0 when
// none did: *error then holds the reason, the reply's error text (empty when it has none) or
// why the send thread could not start; the call never spins.
int SendPumped(CommServMsg* request, CommServMsg* reply, std::string* error);
