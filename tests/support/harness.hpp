// Everything a test needs from the shared harness, in one include. The loopback
// HTTP server is left out (it brings cpp-httplib, seconds of compile time per
// file): a test that serves HTTP includes "support/loopback_server.hpp" itself.
#pragma once

#include "support/binary.hpp"
#include "support/binary_process.hpp"
#include "support/fake_cli.hpp"
#include "support/fake_clock.hpp"
#include "support/git_repo.hpp"
#include "support/sshd.hpp"
#include "support/temp_home.hpp"
