#pragma once
// Splitting of a task's command line into the program and its arguments.
//
// Command lines are written the way the web application and the task table
// have always written them: one text in which blanks separate arguments and
// double quotes group them. The rules are those of the Windows C runtime, so
// that the same command line means the same arguments on either platform:
//
//  - The program (first token) ends at the next double quote when it begins
//    with one, otherwise at the first blank; backslashes and quotes inside it
//    are taken literally.
//  - Later arguments are separated by runs of blanks (space, tab) outside
//    double quotes. A double quote opens or closes a quoted part and is
//    removed; inside a quoted part two double quotes in a row give one
//    literal double quote.
//  - Backslashes are literal unless they come directly before a double
//    quote: then 2n backslashes give n backslashes and the quote keeps its
//    meaning, 2n+1 backslashes give n backslashes and a literal quote.
//  - Blanks before the program are skipped. A quoted part that is never
//    closed runs to the end of the text.

#include <string>
#include <string_view>
#include <vector>

// The arguments of `commandLine`, program first; empty when the text holds
// nothing but blanks.
std::vector<std::string> SplitCommandLine(std::string_view commandLine);
