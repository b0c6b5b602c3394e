// For suites linked with netns_main.cpp, whose run moves into private pid and network namespaces
// when it can.
#pragma once

namespace zt::test {

// True when this run has a network namespace of its own with loopback up: fixed ports are free.
bool privateNetwork();

}  // namespace zt::test
