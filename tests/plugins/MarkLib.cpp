// A library that only leaves a mark: loading it creates the file that
// QUORB_TEST_MARK names, so that a test sees whether anything ever loaded it.
#include <cstdio>
#include <cstdlib>

namespace {

struct TMark {
  TMark() {
    if (const char* mark = std::getenv("QUORB_TEST_MARK"))
      if (std::FILE* file = std::fopen(mark, "w")) std::fclose(file);
  }
};
const TMark gMark;

}  // namespace
