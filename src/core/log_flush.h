#pragma once
// Log lines (core/log.h) are written by a writer thread in batches, a few milliseconds
// after the call, in the order of the calls. FlushLog writes every pending line of both
// streams before it returns; it also runs at exit, and must be called before _Exit or exec.

namespace norvane {

void FlushLog();

}  // namespace norvane
