// SPDX-License-Identifier: MIT
#pragma once

#include <QStringList>

#include <optional>

// The account commands of the command line: --signin, --pair, --whoami, --new-code and
// --signout, recognised only as the first argument after the program path.
//
// `args` is the full argument list, program path first. Returns absent when the list
// does not name an account command (the caller goes on with its other modes); otherwise
// runs the command to its end, printing only to standard output, and returns its exit
// status: 0 success, 1 a failed request, save or file write, 2 not signed in or a
// missing argument. Blocks the calling thread meanwhile; needs no event loop.
std::optional<int> runAccountCommand(const QStringList& args);
