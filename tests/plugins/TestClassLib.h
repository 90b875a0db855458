// What the test class library serves: the storage class, whose objects answer
// ITestGreeting; every other class is not available. Its exports let a test
// see how many of its objects live.
#pragma once

#include "QbBase.h"

#include <cstdint>
#include <string>

#include "ComBase.h"

inline constexpr GUID IID_ITestGreeting = {0x5B0E4A21, 0x7C3D, 0x4E8F, {0x9A, 0x11, 0x2C, 0x6D, 0x8E, 0x40, 0x13, 0x57}};

class ITestGreeting : public IUnknown {
public:
  static constexpr GUID Iid = IID_ITestGreeting;
  virtual HRESULT Greet(std::string* text) = 0;
};

// The text Greet gives.
inline constexpr const char* TestGreetingText = "Dobrý den";

// Exported by the library: the number of its objects alive (factories
// included) plus the server locks held.
using TTestClassLibUsers = int32_t (*)();
inline constexpr const char* TestClassLibUsersName = "TestClassLibUsers";
