#pragma once

// What `kestrune` does with its arguments before it loads any library but the C one: it
// answers --help and --version itself, starts the tray panel when there are no arguments,
// and hands everything else to the command program. No Qt here.

// Check mode switches, in order of precedence.
inline constexpr const char* kModeKeychain = "--selftest-keychain";
inline constexpr const char* kModeMakeEnvelope = "--make-envelope";
inline constexpr const char* kModeOpenEnvelope = "--open-envelope";
inline constexpr const char* kModeSelfTest = "--selftest";
inline constexpr const char* kModeStorage = "--selftest-storage";
inline constexpr const char* kModes[] = {kModeKeychain, kModeMakeEnvelope, kModeOpenEnvelope, kModeSelfTest,
                                         kModeStorage};

// The text of `kestrune --help`, UTF-8.
extern const char kUsageText[];

enum class FrontAction { Command, Panel, Help, Version };

// The same choice the command program makes from the same arguments (program path
// included): a check mode switch anywhere wins and is the command program's; then
// --help, -h or --version before "--", or the lone word "help"; no argument at all
// is the panel.
FrontAction frontAction(int argc, const char* const* argv);
