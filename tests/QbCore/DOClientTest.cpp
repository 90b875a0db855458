#include <gtest/gtest.h>

#include "DOClient.h"

namespace {

constexpr GUID kInterface = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
constexpr GUID kOther = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x56}};
constexpr GUID kProxy = {0xAAAAAAAA, 0xBBBB, 0xCCCC, {0xDD, 0xDD, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0x01}};
constexpr GUID kLaterProxy = {0xAAAAAAAA, 0xBBBB, 0xCCCC, {0xDD, 0xDD, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0x02}};

TEST(InterfaceProxyRepositoryTest, OneEntryPerInterfaceTheLastRegistrationWins) {
  TInterfaceProxyRepository repository;
  EXPECT_EQ(repository.GetInterfaceEntry(kInterface), -1);
  EXPECT_EQ(repository.GetProxyCLSID(kInterface), GUID_NULL);

  EXPECT_EQ(repository.ProvideInterfaceEntry(kOther), 0);
  EXPECT_EQ(repository.GetProxyCLSID(kOther), GUID_NULL);
  repository.RegisterProxyObject(kInterface, kProxy);
  repository.RegisterProxyObject(kInterface, kLaterProxy);
  EXPECT_EQ(repository.ProvideInterfaceEntry(kOther), 0);
  ASSERT_EQ(repository.Entries().size(), 2u);
  EXPECT_EQ(repository.GetInterfaceEntry(kInterface), 1);
  EXPECT_EQ(repository.GetProxyCLSID(kInterface), kLaterProxy);
}

}  // namespace
