// The upstream tool's service: the data server's service classes running the replication engine
// as master over the in-memory store, so that the engine's replication server answers REPLS_START
// from the tool's own tables. On top it loads or generates the tables at the start, publishes
// live changes (script lines or random changes at a rate, and publications given as text
// commands), and records the notifications and alerts it receives (upstream_record.h). It also
// plays the central node (tools/central/central_role.h): the records of the role at its own
// service, and a second service "check" of its login on an endpoint of its own.
// Threads as the data server's: Open and Close on the main thread, everything else on the
// messaging callback thread (the "check" service on its endpoint's callback thread).
#pragma once

#include <cstdint>
#include <deque>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/msg_holder.h"
#include "platform/carrow/endpoint.h"
#include "server/ds/qservice.h"
#include "tools/central/central_role.h"
#include "tools/upstream/upstream_change.h"
#include "tools/upstream/upstream_settings.h"

class UpstreamService : public QService {
  public:
    explicit UpstreamService(upstream_settings settings);

    // The default service name: with the login ROOT the tool is "ROOT.master", where data
    // servers also send their alerts.
    const char* GetServiceName() override { return "master"; }
    // QService::Open (engine as master, tables open), then the record file, the export file,
    // the generated rows and the script. A failure is printed and ends the start (exit code 13).
    bool Open() override;
    void Close() override;
    // Answers the central node's records (CentralRole::Claims). Learns the requester of each
    // REPLS_START as an address to publish to and logs the request; answers it itself while it
    // is to be busy or claims another version, and holds it while requests are to be held or
    // delayed (answered by the engine when due, in the order they came).
    bool PreFilter(CommServMsg* msg, CommServMsg* reply) override;
    // Records notifications and alerts.
    void OnCoreMsg(COREMSG* msg) override;
    // The data server's message path; each idle call also publishes what has become due.
    uint32_t OnMessage(CommServMsg* msg, CommServMsg* reply) override;
    // The tool's commands (see upstream --help) from the console or the admin group, then the
    // frame's.
    char* ExecCommand(const char* text, const char* sender) override;

  private:
    bool Fail(const std::string& text);
    // The "check" service: signed messages and the crypto test.
    bool OpenCheck();
    static uint32_t CheckCallback(CommServMsg* msg, CommServMsg* reply);
    void Central(const char* service, CommServMsg* msg, CommServMsg* reply);
    void AddTarget(const std::string& address);
    std::vector<std::string> Targets() const;
    // One publication: the next script line, or random changes. False when nothing is left.
    bool PublishNext();
    // Publishes what the rate makes due (everything without a rate) once there are targets.
    void PublishDue();
    std::string Status();
    // Answers a REPLS_START with code and, unless empty, the u32 value; false when it is not
    // answered here.
    bool AnswerHere(CommServMsg* msg);
    void Answer(const char* to, uint16_t code, const uint32_t* value);
    // Keeps the request for the engine to answer later.
    void Hold(const CommServMsg* msg);
    // Hands the held requests that are due to the engine.
    void AnswerHeld();

    upstream_settings settings_;
    std::vector<std::string> targets_;  // in order of arrival, no repeats
    std::set<std::string> known_;
    std::vector<upstream_publication> script_;
    size_t script_next_ = 0;
    std::mt19937 rng_;
    // Publications made since the rate started, and its start.
    uint64_t published_ = 0;
    int64_t rate_start_ms_ = -1;
    // Requests held for a later answer, in order of arrival.
    struct HeldRequest {
        CoreMsg request;
        int64_t arrived_ms;
        int64_t due_ms;
        bool until_next;  // held until another request comes
    };
    std::deque<HeldRequest> held_;
    CentralRole central_;
    carrow::Endpoint check_;
};
