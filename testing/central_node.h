// Test helper: the exchange's central node on a test site, played in the test process by two
// Carrow endpoints logged in as ROOT, "ROOT.master" and "ROOT.check", whose records go to the
// central role that the upstream tool plays on a real site (tools/central/central_role.h). A test
// may answer in its own way (role().SetScheme, SetReply). One instance at a time; its callbacks
// run on the endpoints' threads. Test programs that use it link the `central` library.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/carrow/carrow.h"
#include "platform/carrow/endpoint.h"
#include "testing/carrow_site.h"
#include "tools/central/central_role.h"

namespace carrow_testing {

class CentralNode {
  public:
    explicit CentralNode(const std::string& ini) {
        instance() = this;
        for (const char* service : {"master", "check"}) {
            auto endpoint = std::make_unique<carrow::Endpoint>();
            ok_ = endpoint->open(ini) &&
                  endpoint->identify("ROOT", Site::password("ROOT").c_str(), "") &&
                  endpoint->register_callback(service, service[0] == 'm' ? &master : &check) &&
                  ok_;
            endpoints_.push_back(std::move(endpoint));
        }
    }
    ~CentralNode() {
        for (auto& e : endpoints_)
            e->close();
        instance() = nullptr;
    }
    CentralNode(const CentralNode&) = delete;
    CentralNode& operator=(const CentralNode&) = delete;

    bool ok() const { return ok_; }
    CentralRole& role() { return role_; }
    std::vector<CentralRecord> records() { return role_.records(); }

  private:
    static CentralNode*& instance() {
        static CentralNode* central = nullptr;
        return central;
    }
    static uint32_t master(CommServMsg* msg, CommServMsg* reply) { return take("master", msg, reply); }
    static uint32_t check(CommServMsg* msg, CommServMsg* reply) { return take("check", msg, reply); }
    static uint32_t take(const char* service, CommServMsg* msg, CommServMsg* reply) {
        CentralNode* self = instance();
        // Idle calls and the endpoints' own notifications are nobody's records.
        if (msg != nullptr && self != nullptr && msg->msgClass != COMMSERV_CLASS_SYSTEM)
            self->role_.Handle(service, *msg, reply);
        return COMMSERV_HANDLED;
    }

    CentralRole role_;
    std::vector<std::unique_ptr<carrow::Endpoint>> endpoints_;
    bool ok_ = true;
};

}  // namespace carrow_testing
