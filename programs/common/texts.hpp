#pragma once
// Display texts of register codes for the programs' screens and event lines.

#include <string>

#include <vantrel/defs.hpp>

namespace vantrel::programs {

// The code's text from the encoding's STR table. A code the table has no text for (detection codes
// 8 to 13 and 15, for example) shows as its value in hex ("0x8"), so that a monitor keeps running
// and the line still says what the chip reported.
std::string display_text(const Encoding& encoding, int code);

// Texts of the probe status (detection, class), connection check and class result registers.
std::string detection_text(const DefinitionsSet& defs, int code);
std::string class_status_text(const DefinitionsSet& defs, int code);
std::string connection_check_text(const DefinitionsSet& defs, int code);
std::string class_result_text(const DefinitionsSet& defs, int code);

}  // namespace vantrel::programs
