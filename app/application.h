// SPDX-License-Identifier: MIT
#pragma once

// Runs the desktop application on the main thread until it quits; returns the exit
// status.
int runApplication(int argc, char** argv);
