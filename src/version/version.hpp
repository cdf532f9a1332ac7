#pragma once

#include <memory>
#include <string>

#include "cmds/cmmand.hpp"

namespace burrow::version {

// The seven lines `burrow version` prints.
std::string VersionText();

// Creates the "version" command without registering it.
std::shared_ptr<cmds::Command> NewVersionCommand();

// Appends the "version" command to the command list.
void Register();

}  // namespace burrow::version
