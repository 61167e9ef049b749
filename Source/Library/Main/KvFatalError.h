// The engine's stop for conditions it cannot survive.
#pragma once

[[noreturn]] void ExitOnFatalError(const char* message);  // the message and "\n" to the log, exit code -1
