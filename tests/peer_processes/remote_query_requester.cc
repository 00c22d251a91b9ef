// A requester of remote queries in a process of its own, for the tests across processes: it
// opens an instance in a scratch directory, connects to one peer's sync WebSockets on loopback,
// sends it each statement as a remote query and prints each response as one JSON line, then
// closes.
//
//   zelto_remote_query_requester --connect ws://127.0.0.1:PORT [--app-id ID] STATEMENT...
//
// The requester holds the offline playground's identity of the wildcard app (a server-side
// peer), or with --app-id that of the application ID (a peer like the one it asks, which the
// serving peer refuses).
// Each line is {"rows": [...]} or {"code": "p", "message": "..."}. Exit status 0 when every
// statement was answered, 1 when one was not, 2 on a usage error.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "core/two_instances_test_support.h"
#include "types/value/value_json.h"

namespace {

using namespace zelto;
using namespace zelto::core::two_instances;
namespace rq = zelto::peer::remote_query;

struct Options {
  std::string connect;
  std::optional<std::string> app_id;
  std::vector<std::string> statements;
};

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    const bool has_value = i + 1 < argc;
    if (flag == "--connect" && has_value) {
      o.connect = argv[++i];
    } else if (flag == "--app-id" && has_value) {
      o.app_id = argv[++i];
    } else {
      o.statements.push_back(flag);
    }
  }
  if (o.connect.empty() || o.statements.empty()) return std::nullopt;
  return o;
}

std::string line_of(const rq::ServiceResponse& response) {
  types::Value::Object out;
  if (const auto* ok = response.succeeded()) {
    types::Value::Array rows;
    for (const auto& row : ok->items) rows.push_back(types::Value::object(row));
    out.insert_or_assign("rows", types::Value(std::move(rows)));
  } else if (const auto* failed = response.failed()) {
    out.insert_or_assign("code", types::Value(std::string(rq::ServiceError::code_of(failed->kind()))));
    out.insert_or_assign("message", types::Value(failed->message()));
  } else {
    out.insert_or_assign("code", types::Value(std::string("NoOp")));
  }
  return types::to_json_string(types::Value::object(std::move(out)));
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse(argc, argv);
  if (!options) {
    std::fprintf(stderr, "usage: zelto_remote_query_requester --connect ws://127.0.0.1:PORT [--app-id ID] STATEMENT...\n");
    return 2;
  }
  NetnsInstance requester("remote-query-requester", std::nullopt, [&](core::ZeltoConfig& config) {
    if (!options->app_id) {
      wiring::as_server_side(config);
      return;
    }
    config.database_id.text = *options->app_id;
    config.connect.mode = core::ZeltoConfigConnect::LumePeersOnly{};
  });
  requester.start_sync(wiring::websocket_transports(0, options->connect));
  auto peer = requester.run(wiring::connected_peer(requester.core(), std::chrono::seconds(60)), std::chrono::seconds(90));
  if (!peer) {
    std::fprintf(stderr, "not connected to %s\n", options->connect.c_str());
    return 1;
  }
  int status = 0;
  for (const auto& statement : options->statements) {
    auto response =
        requester.run(wiring::ask_peer(requester.core(), *peer, rq::write_request(wiring::remote_request(statement))));
    if (!response) {
      std::printf("no answer: %s\n", response.error().c_str());
      status = 1;
      continue;
    }
    std::printf("%s\n", line_of(*response).c_str());
  }
  std::fflush(stdout);
  return status;
}
