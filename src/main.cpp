#include <string>
#include <vector>

#include "base/logger.hpp"
#include "base/memory_policy.hpp"
#include "cmd/client/client.hpp"
#include "cmd/client/client_run.hpp"
#include "cmd/server/server.hpp"
#include "cmd/server/server_run.hpp"
#include "cmds/cmmand.hpp"
#include "cmds/errors.hpp"
#include "tunnel/dead_path.hpp"
#include "version/version.hpp"

namespace {

constexpr int kUsageErrorStatus = 2;

}  // namespace

int main(int argc, char** argv) {
  using namespace burrow;
  ReturnLargeBlocksToSystem();
  log::SetLevel(log::Level::Trace);
  tunnel::LoadDeadPathTimeout();
  cmds::SetProgramName("burrow");
  // Explicit calls: static registrars in static libraries would be dropped
  // by the linker. The order is the order of the command list.
  cmd::client::Register(cmd::client::Run);
  cmd::server::Register(cmd::server::Run);
  version::Register();

  const Error err = cmds::Parse(std::vector<std::string>(argv, argv + argc));
  // Help and option errors have been printed already. An option error is a
  // failure: status 2, the usual one for a command line that is refused.
  if (!err || cmds::IsHelpRequested(err)) return 0;
  if (cmds::IsSubCommandParseError(err)) return kUsageErrorStatus;
  log::Fatal(err.Text());
}
