// Interface identities of the configuration repository's services.
#pragma once

#include "QbBase.h"

#include "ComBase.h"

QUORB_BEGIN_API

// The repository's lock service and the class that provides it.
inline constexpr GUID IID_IQbComLocks = {0xD3CDE403, 0x4967, 0x11D1, {0xBB, 0x67, 0x00, 0x20, 0xAF, 0xF9, 0x25, 0x37}};
inline constexpr GUID CLSID_QbComLocks = {0xD3CDE404, 0x4967, 0x11D1, {0xBB, 0x67, 0x00, 0x20, 0xAF, 0xF9, 0x25, 0x37}};
// The repository's storage and the class that provides it.
inline constexpr GUID IID_IQbComStorage = {0x6F6DC081, 0x1FF4, 0x11D1, {0x8D, 0x57, 0xB4, 0xB1, 0x2E, 0x3D, 0x80, 0x1B}};
inline constexpr GUID CLSID_QbComStorage = {0x6F6DC082, 0x1FF4, 0x11D1, {0x8D, 0x57, 0xB4, 0xB1, 0x2E, 0x3D, 0x80, 0x1B}};

// Their operations arrive with the repository; until then they are plain
// interfaces known by identity.
class IQbComLocks : public IUnknown {
public:
  static constexpr GUID Iid = IID_IQbComLocks;
};
class IQbComStorage : public IUnknown {
public:
  static constexpr GUID Iid = IID_IQbComStorage;
};

QUORB_END_API
