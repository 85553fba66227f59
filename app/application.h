// SPDX-License-Identifier: MIT
#pragma once

// The desktop application lives in a module of its own (tolvane-application.so), so the
// command-line modes never load Qt Widgets, the desktop backends or the speech engine.

// In the `tolvane` executable: loads the module found next to the executable (build
// tree) or in its installed folder, and runs the application on the main thread until it
// quits. Returns the exit status; 1 with a message on stderr when the module is missing.
int runApplication(int argc, char** argv);

// Exported by the module: runs the desktop application; returns the exit status.
extern "C" int tolvaneRunApplication(int argc, char** argv);

// The module's entry point, looked up by name.
inline constexpr char kApplicationEntryPoint[] = "tolvaneRunApplication";
