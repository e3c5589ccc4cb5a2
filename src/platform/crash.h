// Fatal errors the process cannot survive (a bad access, an illegal instruction, an abort): one
// handler reports them before the process ends the way it would have without one.
#pragma once

#include <string>

namespace ovelis::platform {

// `onFatal` gets a line naming the fault ("signal SIGSEGV: segmentation violation") and the stack
// of the faulting thread, once per fault, on that thread; when it returns the process ends as it
// would have. Installed once; later calls change nothing. A stack overflow is reported too.
using FatalHandler = void (*)(const char* what, const std::string& stack);
void InstallFatalHandler(FatalHandler onFatal);

// The calling thread's stack, one frame a line ("  binary(name+0x12) [0x...]", names demangled),
// without the `skip` innermost frames (CaptureStack itself is one).
std::string CaptureStack(int skip);

// Ends the process at once with an abort that no fatal handler reports again.
[[noreturn]] void AbortUnhandled();

}  // namespace ovelis::platform
