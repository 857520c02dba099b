// Everything a test needs from the shared harness, in one include.
#pragma once

#include "support/binary.hpp"
#include "support/binary_process.hpp"
#include "support/fake_cli.hpp"
#include "support/fake_clock.hpp"
#include "support/git_repo.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_home.hpp"
