#include "kestrova/app/manage_services.hpp"

#include <climits>
#include <memory>
#include <utility>

#include "kestrova/fleet/dashboard.hpp"
#include "kestrova/fleet/fleet.hpp"
#include "kestrova/handoff/resume.hpp"
#include "kestrova/hosts/roster.hpp"
#include "kestrova/manage/updates.hpp"

namespace kestrova::app {

namespace {

// The fleet's loopback server behind the command line's view of it.
class FleetDashboard : public manage::DashboardServer {
 public:
  explicit FleetDashboard(std::unique_ptr<fleet::DashboardServer> server)
      : server_(std::move(server)) {}
  int port() const override { return server_->server_port(); }
  void serve_forever() override { server_->serve_forever(); }
  void shutdown() override { server_->shutdown(); }

 private:
  std::unique_ptr<fleet::DashboardServer> server_;
};

}  // namespace

manage::Services manage_services() {
  manage::Services s;
  s.describe_agents = [](bool probe_hosts) {
    return hosts::describe_agents({.probe_hosts = probe_hosts});
  };
  s.resume = [](const manage::ResumeRequest& r) {
    handoff::ResumeArgs args;
    args.to = r.to;
    args.cwd = r.cwd;
    args.print_prompt = r.print_prompt;
    if (r.ask) {
      args.ask = [ask = r.ask](const std::string& question) { return ask(question); };
    }
    args.out = [out = r.out](const std::string& line) { out(line); };
    return handoff::run(args);
  };
  s.build_fleet_snapshot = [](const std::string& owner, std::int64_t limit) {
    return fleet::build_fleet_snapshot(owner, limit);
  };
  s.create_dashboard = [](const std::string& owner, std::int64_t port, std::int64_t limit) {
    // Any port above the range is refused by the bind check as out of range.
    const int bounded = port > 65535 ? 65536 : static_cast<int>(port);
    return std::unique_ptr<manage::DashboardServer>(
        std::make_unique<FleetDashboard>(fleet::create_server(owner, bounded, limit)));
  };
  return s;
}

void install_update_notice() {
  fleet::set_update_notice([] { return manage::update_notice(); });
}

}  // namespace kestrova::app
