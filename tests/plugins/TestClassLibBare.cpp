// A library that exports neither DllGetClassObject nor DllCanUnloadNow.
extern "C" __attribute__((visibility("default"))) int TestClassLibBareMarker() { return 1; }
