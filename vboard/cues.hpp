#pragma once
// Cues: scenario events that wait for a test rather than for a time. A test that needs a fault after
// a program has reached some state waits for that state, then gives the cue by creating a file of
// the cue's name in the directory VANTREL_VBOARD_CUES names; the event runs its "at" seconds later.
// No time on a busy machine is then too early or too late.

#include <string>
#include <string_view>

namespace vantrel::vboard {

inline constexpr const char* kCueDirectoryVariable = "VANTREL_VBOARD_CUES";

// Whether the cue was given. Without VANTREL_VBOARD_CUES no cue is ever given.
bool cue_given(const std::string& name);

// A cue name: 1 to 64 letters, digits, '_' or '-', so it is a plain file name everywhere.
bool valid_cue_name(std::string_view name);

// How often (board seconds) pending cues are looked for: often enough for any test, rare enough
// that a poll loop does not spend its time asking the file system.
inline constexpr double kCueCheckInterval = 0.01;

}  // namespace vantrel::vboard
