// The root of the platform's class tree: every object that lists, streams and
// owners may free through a base pointer derives from TObject.
#pragma once

class TObject {
public:
  TObject() = default;
  TObject(const TObject&) = default;
  TObject& operator=(const TObject&) = default;
  virtual ~TObject() = default;
};
