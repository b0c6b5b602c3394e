// The program's display name and version, and the version switch.
#pragma once

class Tsys_app {
  public:
    static constexpr const char* name = "Zeltra Process Monitor";
    static constexpr const char* version = "12.0.1";

    // True (after printing the version) when the first argument is one of the version switches.
    static bool CheckVersionArg(int argc, const char* const* argv);
};
