// The exchange's central node as the system's stand-in plays it: "ROOT.master" answers the
// message scheme request (0x8350) with the transaction messages and the reply, and every
// transaction message, packed or as XML text, with a MsgReply; "ROOT.check" reads the signed
// envelopes (0x8400 memory image, 0x8401 XML text) with the crypto library's packet reader and
// answers them alike, and answers the crypto test (0x8402) with the text "OK". Every record that
// arrives is checked and kept with its verdict. The signatures' form is read, not their keys:
// the automation module's signatures are placeholders. Safe from any thread (one lock).
//
// The reply (MsgReply, "14tcc42"): severity 0 accepted, 1 refused; id the record's number from 1;
// the time of the answer; text the message's name; description the verdict; code page 1251;
// reply_num the record's number modulo 65536.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/carrow/carrow.h"

// A record as the central node received it.
struct CentralRecord {
    std::string to;  // "ROOT.master" or "ROOT.check"
    std::string from;
    uint8_t msg_class = 0;
    uint16_t code = 0;
    uint8_t priority = 0;
    bool waits = false;  // the sender waits for the answer
    std::string body;
    std::string name;     // the message's structure, "" when the code names none
    bool accepted = false;
    std::string verdict;  // "accepted", or "refused: " and why
};

// What a record is answered with, when a test plays the node otherwise.
using CentralSchemeComposer = std::function<void(CommServMsg* reply)>;
using CentralReplyComposer = std::function<void(const CommServMsg* request, CommServMsg* reply)>;

class CentralRole {
  public:
    // True for the records the role answers at "ROOT.master": the scheme request and the codes
    // of the transaction messages, packed or as text. A host with other duties there (the
    // upstream tool) passes it only these.
    static bool Claims(const CommServMsg& msg);

    // Checks msg, which arrived at the service "check" or the other one ("master"), keeps it,
    // and answers it in reply when the sender waits (reply non-null). Returns the kept record.
    CentralRecord Handle(const char* service, const CommServMsg& msg, CommServMsg* reply);

    // From now on the scheme request, or every other waiting record, is answered by compose
    // instead (null: the role's own answer again). Records are still checked and kept.
    void SetScheme(CentralSchemeComposer compose);
    void SetReply(CentralReplyComposer compose);

    std::vector<CentralRecord> records();

  private:
    std::mutex lock_;
    CentralSchemeComposer scheme_;
    CentralReplyComposer reply_;
    std::vector<CentralRecord> records_;
};

// The role's message scheme: version 1, MsgReply (type id 0xFF00) and the seven transaction
// messages under their packed codes, every field with its typespec, from the message
// descriptions.
void central_compose_scheme(CommServMsg* reply);
