#include "kestrova/app/manage_services.hpp"

#include <climits>
#include <memory>
#include <utility>

#include "kestrova/bridge/remote_queue.hpp"
#include "kestrova/fleet/dashboard.hpp"
#include "kestrova/fleet/fleet.hpp"
#include "kestrova/handoff/background.hpp"
#include "kestrova/handoff/resume.hpp"
#include "kestrova/hosts/agent_registration.hpp"
#include "kestrova/hosts/onboarding.hpp"
#include "kestrova/hosts/roster.hpp"
#include "kestrova/manage/updates.hpp"

namespace kestrova::app {

namespace {

using json::Json;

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

bridge::WorkerOptions worker_options(const manage::WorkerRequest& r) {
  bridge::WorkerOptions o;
  o.worker_id = r.worker_id;
  o.allowed_repos = r.allowed_repos;
  o.stale_seconds = r.stale_seconds;
  o.poll_seconds = r.poll_seconds;
  if (r.allow_orchestrator) o.allow_orchestrator = *r.allow_orchestrator;
  return o;
}

Json optional_text(const std::optional<std::string>& v) {
  return v ? Json(*v) : Json(nullptr);
}

}  // namespace

manage::Services manage_services() {
  manage::Services s;
  s.setup = [](const manage::SetupRequest& r) {
    hosts::SetupOptions o;
    o.mode = r.mode;
    o.cli_names = r.cli_names;
    o.dry_run = r.dry_run;
    o.force = r.force;
    o.install_hooks = r.install_hooks;
    o.discover = r.discover;
    return hosts::setup(o);
  };
  s.doctor = [](bool probe_hosts) {
    hosts::DoctorOptions o;
    o.probe_hosts = probe_hosts;
    return hosts::doctor(o);
  };
  s.is_frozen_binary = [] { return hosts::is_frozen_binary(); };
  s.queue.ensure_remote_dirs = [] { bridge::RemoteQueue().ensure_remote_dirs(); };
  s.queue.submit_job = [](const manage::SubmitRequest& r) {
    bridge::SubmitRequest q;
    q.repo_path = r.repo_path;
    q.prompt = r.prompt;
    q.task_file = optional_text(r.task_file);
    q.agent = optional_text(r.agent);
    q.branch = optional_text(r.branch);
    q.role = optional_text(r.role);
    q.execution_mode = r.execution_mode;
    q.timeout_seconds = r.timeout_seconds;
    q.commit = r.commit;
    return bridge::RemoteQueue().submit_job(q);
  };
  s.queue.get_status = [](const std::string& job_id) {
    std::optional<Json> status = bridge::RemoteQueue().get_status(Json(job_id));
    return status ? *status : Json(nullptr);
  };
  s.queue.list_all_jobs = [] { return Json(bridge::RemoteQueue().list_all_jobs()); };
  s.queue.run_worker_once = [](const manage::WorkerRequest& r) {
    std::optional<Json> done = bridge::run_worker_once(bridge::RemoteQueue(), worker_options(r));
    return done ? *done : Json(nullptr);
  };
  s.queue.run_worker_loop = [](const manage::WorkerRequest& r) {
    bridge::run_worker_loop(bridge::RemoteQueue(), worker_options(r), r.stop);
  };
  s.register_agent = [](const manage::RegisterRequest& r) {
    hosts::RegisterOptions o;  // the plain runner, PATH lookup and user home
    static_cast<hosts::RegisterRequest&>(o) = r;
    return hosts::register_agent(o);
  };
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
    // `kestrova fleet` prints one snapshot and ends: no refresh it starts is
    // seen, so its seats say what is known now instead of "checking…".
    handoff::set_short_lived(true);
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
