// Moving a test binary's run into private namespaces: the test entries of suites that start
// programs on fixed ports or stop programs by name.
#pragma once

namespace zt::test {

// As root, runs this binary again under unshare in new pid namespace (and network namespace, with
// `network`), with `marker` set in its environment, and never returns; returns when it is already
// inside (the marker is set), when it cannot enter them, or when gtest only lists the tests.
void reenterInNamespaces(int argc, char** argv, const char* marker, bool network);

}  // namespace zt::test
