// Every line lodrin (and lodrin-flash, which sends with the same code) writes for a person
// has one form, made here: "lodrin: <path>: <reason>" for an error, "lodrin: warning: ..."
// and "lodrin: hint: ..." after the manner of err(3) and warn(3), with paths quoted onto
// one line and sizes and durations read alike.
#pragma once

#include <cstdint>
#include <string>

namespace lodrin {

// What every line starts with, the progress display's included: the program's name and ": ".
std::string message_prefix();

// Names the program for message_prefix; "lodrin" unless a program says otherwise.
void name_the_program(const char* name);

// "Too few arguments. Please call lodrin <arguments>\n": the usage message, in the fixed
// words lodrin has always used, for every program of the family.
std::string usage_line(const std::string& arguments);

// "lodrin: <shown path>: <reason>\n".
std::string error_line(const std::string& path, const std::string& reason);

// "lodrin: warning: <text>\n".
std::string warning_line(const std::string& text);

// "lodrin: hint: <text>\n".
std::string hint_line(const std::string& text);

// `text` itself when every byte prints, else a shell-style $'...' quoting of it, with
// control characters, quotes and backslashes escaped, so that one message stays one line.
std::string shown(const std::string& text);

// "512 B", "1.5 KiB", "12.0 MiB".
std::string format_size(double bytes);

// "0:07", "12:34", "1:02:03".
std::string format_duration(std::uint64_t seconds);

}  // namespace lodrin
