// The root of the platform's class tree: every object that lists, streams and
// owners may free through a base pointer derives from TObject. Class
// references (TClass) describe a class by name, parent and factory for the
// code that creates objects by class or walks a class's ancestry.
#pragma once

#include "QuorbExport.h"

#include <string>
#include <typeinfo>

QUORB_BEGIN_API
namespace platform {

class TObject {
public:
  TObject() = default;
  TObject(const TObject&) = default;
  TObject& operator=(const TObject&) = default;
  virtual ~TObject() = default;
};

struct TClassRec;
using TClass = const TClassRec*;

// A class reference. ClassParent is the reference of the nearest ancestor
// that has one (null at the top); Type identifies the C++ class of an
// instance; NewInstance makes a default-initialised instance without any
// further set-up, or is null for a class that cannot be instantiated.
struct TClassRec {
  const char* ClassName;
  TClass ClassParent;
  const std::type_info* Type;
  TObject* (*NewInstance)();
};

// The reference record of class T:
//   constinit const TClassRec TFooClass = ClassRecOf<TFoo>("TFoo", &TBarClass);
template <class T>
constexpr TClassRec ClassRecOf(const char* className, TClass parent) {
  return {className, parent, &typeid(T), []() -> TObject* { return new T(); }};
}

// True when object is exactly of the class (not of a descendant).
inline bool IsExactly(const TObject& object, TClass cls) { return cls && *cls->Type == typeid(object); }

// The name of object's exact C++ class without namespaces ("TStringList").
std::string ClassNameOf(const TObject& object);

}  // namespace platform
QUORB_END_API
