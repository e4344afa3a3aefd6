#include <string_view>

// The loading code built natively has no debug channel; tests that want the lines set a sink.
void SystemDebugLine(std::string_view) { }
