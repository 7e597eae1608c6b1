// A shared library that is not a filter: it lacks the entry point.
extern "C" int SomethingElse(int x) { return x + 1; }
