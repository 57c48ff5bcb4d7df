// A client's text as the server prints it inside its own lines: no byte of it can end a line or start one.
#pragma once
#include <cstddef>

// Each text byte at most 4 printed bytes, and the NUL.
constexpr size_t kPrintedTextSize = 4 * 256 + 1;

// Writes text into printed (kPrintedTextSize bytes) with its control bytes (0x01..0x1F, 0x7F) as C escapes
// ("\n", "\t", "\r", or "\x1b" and the like) and the backslash as "\\"; other bytes, UTF-8 included, stay.
// Returns printed. text holds at most 256 bytes before its NUL; more are left out.
const char* printedText(char* printed, const char* text);
