#include <dlfcn.h>
#include <gtest/gtest.h>

#include "QbUnits.h"
#include "uError.h"

namespace {

// A plugin gets no copy of the framework's state: it sees the units that the
// program started and the program's own trace list.
TEST(PluginStateTest, PluginSharesTheProgramsProcessState) {
  void* plugin = dlopen(QUORB_TEST_PLUGIN, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(plugin, nullptr) << dlerror();
  auto seesStartedUnits = reinterpret_cast<bool (*)()>(dlsym(plugin, "QbPluginSeesStartedUnits"));
  auto traceList = reinterpret_cast<const void* (*)()>(dlsym(plugin, "QbPluginTraceList"));
  ASSERT_NE(seesStartedUnits, nullptr);
  ASSERT_NE(traceList, nullptr);
  ASSERT_TRUE(QbUnitsInitialized());
  EXPECT_TRUE(seesStartedUnits());
  ASSERT_NE(QbError::GetTraceList(), nullptr);
  EXPECT_EQ(traceList(), QbError::GetTraceList());
  dlclose(plugin);
}

}  // namespace
