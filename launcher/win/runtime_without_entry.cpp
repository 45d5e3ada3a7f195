// Stand-in for a runtime library that lacks Py_Main, for tests: it loads but exports only another name.
extern "C" __declspec(dllexport) int Py_Initialize() { return 0; }
