// What the shared framework library exports. It is built with hidden
// visibility; every public header wraps its declarations in
// QUORB_BEGIN_API / QUORB_END_API, so tools, tests and plugins see one copy
// of each class and of the process state behind it. Code in a source file
// outside these brackets stays private to the library.
#pragma once

#define QUORB_BEGIN_API _Pragma("GCC visibility push(default)")
#define QUORB_END_API _Pragma("GCC visibility pop")
