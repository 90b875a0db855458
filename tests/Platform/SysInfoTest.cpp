/*
 * Checks the platform layer's system queries against the operating system's own answers: the host
 * name, the effective user, a tick count on the boot clock, module paths from /proc and dlopen,
 * dotted IPv4 recognition, host name resolution and the online processor count. Each test stands
 * alone and shares no state with the others, so they run in any order.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>

#include "SysInfo.h"

using namespace platform;

TEST(SysInfoTest, ComputerNameIsTheHostNameUpToTheFirstDot) {
  char host[256] = {};
  // Passing one byte less than the buffer keeps its zero-initialised last byte as a terminator,
  // because gethostname need not terminate a name it truncates.
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  const std::string name = GetComputerName();
  EXPECT_FALSE(name.empty());
  EXPECT_EQ(name.find('.'), std::string::npos);
  // The expected value is the system host name cut at its first dot, so a host "h.x.y" must give
  // "h"; a name without a dot is compared whole, since find returns npos and substr then takes
  // everything.
  EXPECT_EQ(std::string(host).substr(0, std::string(host).find('.')), name);
}

TEST(SysInfoTest, UserNameIsTheEffectiveUsersLogin) {
  const struct passwd* pw = getpwuid(geteuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(GetUserName(), pw->pw_name);
}

TEST(SysInfoTest, TickCountFollowsTheBootClock) {
  struct timespec ts;
  ASSERT_EQ(clock_gettime(CLOCK_BOOTTIME, &ts), 0);
  // Milliseconds of CLOCK_BOOTTIME are cut to 32 bits the same way a tick count wraps, so the
  // unsigned differences below stay correct even across the wrap at 2^32 ms.
  const auto before = static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000);
  const uint32_t t1 = GetTickCount();
  Sleep(30);
  const uint32_t t2 = GetTickCount();
  // The tick count read just after `before` must lie no more than one second beyond it on the same
  // clock.
  EXPECT_LE(static_cast<uint32_t>(t1 - before), 1000u);
  // Sleep takes milliseconds; at least 30 of them must have passed between the two readings.
  EXPECT_GE(static_cast<uint32_t>(t2 - t1), 30u);
}

TEST(SysInfoTest, ModuleFileNames) {
  // A null handle stands for the running executable, whose path the /proc/self/exe link gives.
  EXPECT_EQ(GetModuleFileName(nullptr), std::filesystem::read_symlink("/proc/self/exe").string());
  // A shared library is loaded here only to have a real module handle other than the executable's.
  void* lib = dlopen("libz.so.1", RTLD_NOW);
  ASSERT_NE(lib, nullptr);
  const std::string path = GetModuleFileName(lib);
  EXPECT_NE(path.find("libz.so"), std::string::npos) << path;
  // The path given for a loaded library must be absolute.
  EXPECT_EQ(path[0], '/');
  dlclose(lib);
}

TEST(SysInfoTest, DottedAddresses) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},  {"0.0.0.0", true},    {"255.255.255.255", true}, {"10.01.1.1", true},
      {"256.0.0.1", false}, {"1.2.3", false},     {"1.2.3.4.5", false},      {"1.2.3.", false},
      {".1.2.3", false},    {"1..2.3", false},    {"1.2.3.4 ", false},       {"1234.1.1.1", false},
      {"a.b.c.d", false},   {"localhost", false}, {"", false},
  };
  for (const auto& [text, ip] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(IsIP(text), ip);
  }
}

TEST(SysInfoTest, HostNamesResolveToDottedAddresses) {
  // A dotted address resolves to itself without a lookup, and an empty name gives an empty result.
  EXPECT_EQ(ResolveHost("127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(ResolveHost(""), "");
  // A bare system without a hosts file (a fresh container) resolves no names.
  const std::string local = ResolveHost("localhost");
  if (local.empty()) GTEST_SKIP() << "this system resolves no host names";
  EXPECT_EQ(local, "127.0.0.1");
  // A hosts file may name localhost and not this computer: then its name
  // resolves to nothing, never to something that is no address.
  const std::string own = ResolveHost(GetComputerName());
  EXPECT_TRUE(own.empty() || IsIP(own)) << own;
}

TEST(SysInfoTest, OnlineProcessorsAreAtLeastOneAndNoMoreThanTheMachineHas) {
  const int32_t count = GetOnlineProcessorCount();
  EXPECT_GE(count, 1);
  // hardware_concurrency may report 0 when it cannot tell, hence the floor of 1 on the upper
  // limit.
  EXPECT_LE(static_cast<unsigned>(count), std::max(1u, std::thread::hardware_concurrency()));
}
