#pragma once
#include <string>

// The program part of a command line: the text between a leading pair of
// double quotes, else the text before the first blank, else the whole
// (trimmed) text. False when the command is empty or its opening quote is
// never closed (or closes on nothing).
bool GetCommandProgram(const std::string& command, std::string& program);
