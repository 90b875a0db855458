// qbrepo's commands, its batches and the work of its main: everything that
// needs the repository, the object manager or the standard streams.
#pragma once

namespace qbrepo {

// The whole program after the units have started; what it raises
// tool::Run maps to the exit codes.
int Main(int argc, char** argv);

}  // namespace qbrepo
